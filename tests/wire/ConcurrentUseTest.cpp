// The decoders and Uuid::random run on several network threads at once; nothing may be shared
// between calls. Meant for the ThreadSanitizer build.

#include "client/wire/Base64.h"
#include "client/wire/RelayImage.h"
#include "client/wire/Uuid.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fernpaste {
namespace {

TEST(WireConcurrency, DecodersAndUuidsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Both vectors get their full size before a thread starts, and a thread writes only to the
    // elements at its own index. No outer vector reallocates under a running thread, so the test
    // adds no race of its own.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<int> decoded(kThreads, 0);
    {
        // A jthread joins in its destructor, so the end of this inner scope waits for the threads,
        // and the reads below come after their last writes.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &ids, &decoded] {
                const auto index = static_cast<std::size_t>(t);
                for (int round = 0; round < kRounds; ++round) {
                    // The in-place decoder works in the caller's buffer, so each round builds its
                    // own. The round number in `at` exposes a result mixed up with another call's.
                    std::string body =
                        R"({"image":{"mime":"image/png","data":"Zm9v","size":1.0,"at":)" +
                        std::to_string(round) + "}}";
                    const auto latest = decodeLatestResponseInPlace(body);
                    if (latest && latest->image && latest->image->at == round &&
                        wire::decodeBase64(*latest->image->data) ==
                            std::vector<std::uint8_t>{'f', 'o', 'o'}) {
                        ++decoded[index];
                    }
                    ids[index].push_back(Uuid::random().toString());
                }
            });
        }
    }
    // One set for the four threads also catches an id repeated between two of them: 4 times 200
    // must leave 800.
    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(decoded[static_cast<std::size_t>(t)], kRounds);
        distinct.insert(ids[static_cast<std::size_t>(t)].begin(),
                        ids[static_cast<std::size_t>(t)].end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
}

} // namespace
} // namespace fernpaste
