// The largest image over a 2 Mbit/s link: run inside tests/integration/shaped-loopback, so
// the relay and libcurl talk over a loopback shaped by tc. Such a reply takes far longer than
// any total limit on a request would allow; it must still arrive, in one download.

#include "tests/integration/LiveRelay.h"

#include <cstdlib>

namespace fernpaste::testing {
namespace {

// The shaping is what the test is about: refuse to pass on an unshaped loopback.
bool loopbackShaped() {
    return std::getenv("FERNPASTE_SHAPED_LOOPBACK") != nullptr;
}

TEST_F(LiveRelay, LargestImageArrivesInOneDownloadOverASlowLink) {
    ASSERT_TRUE(loopbackShaped()) << "run through tests/integration/shaped-loopback";
    make({.interval = 2s});
    const std::string code = pair();
    constexpr std::size_t kBytes = 8'388'608; // the largest image; ~11.2 MB of base64
    const auto begun = std::chrono::steady_clock::now();
    relay.setImage(code, kBytes, "image/jpeg");
    ASSERT_TRUE(waitFor([&] { return !images.empty(); }, Seconds{240.0}))
        << "image downloads started: " << relay.stat("image");
    const Seconds took = images[0].when - begun;
    std::cout << "12 MiB reply at 2 Mbit/s: " << took.count() << " s\n";
    EXPECT_EQ(images[0].png.size(), kBytes);
    EXPECT_EQ(relay.stat("image"), 1u);
    // The premise: the link really was slower than a 30-s total limit allows.
    EXPECT_GT(took.count(), 30.0);
}

} // namespace
} // namespace fernpaste::testing
