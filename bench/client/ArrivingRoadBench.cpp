// A photo from the start of its upload to relayd (a raw upload, standing in for the phone's
// tap) to the clipboard PNG, by the real client (libcurl, libvips, our encoder): converted
// while it downloads beside converted once its reply is whole, alternating in one run, one
// room each. Also "last byte": when the image reply's last byte arrived, to when the PNG was
// ready. The same for the photo sealed as the phone page seals it (opened record by record
// as it arrives, beside opened once whole). bench/client/arriving_road.py runs it on plain and
// tc-shaped loopback.
//
// usage: fp_arriving_road_bench [runs (5)] [PHOTO]
// Without PHOTO: a 4000x3000 JPEG with EXIF orientation 6, made here.

#include "bench/Timing.h"
#include "client/RelayClient.h"
#include "client/net/CurlHttpSession.h"
#include "client/net/RunLoop.h"
#include "client/seal/Seal.h"
#include "image/Vips.h"
#include "relayd/testing/RelaydProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernpaste::bench::median;
using fernpaste::bench::msBetween;

using namespace fernpaste;
using Clock = std::chrono::steady_clock;

// A phone-like photo: smooth light with sensor noise, stored sideways.
std::string makePhoto() {
    constexpr int kWidth = 4000;
    constexpr int kHeight = 3000;
    // The first factor is a size_t, so the whole product is computed in that type: 36,000,000
    // bytes.
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    // A fixed seed gives the same photo on each run, so that results can be compared.
    std::mt19937 random{42};
    const auto noise = [&] { return static_cast<int>(random() % 40); };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t at = (std::size_t(y) * kWidth + std::size_t(x)) * 3;
            // The sum must stay within a byte: x * 200 / 4000 ends at 199 and the noise at 39, so
            // red and green reach 238 at most and blue 174 + 39 = 213. Larger factors would wrap
            // round and leave hard edges in the smooth light.
            rgb[at] = static_cast<std::uint8_t>(x * 200 / kWidth + noise());
            rgb[at + 1] = static_cast<std::uint8_t>(y * 200 / kHeight + noise());
            rgb[at + 2] = static_cast<std::uint8_t>((x + y) * 100 / kWidth + noise());
        }
    }
    // libvips has to be started before its first call below. Each failure here returns an empty
    // string, which main turns into exit code 2.
    if (!image::startVips()) {
        return {};
    }
    const image::VipsImagePtr raw{vips_image_new_from_memory_copy(rgb.data(), rgb.size(), kWidth,
                                                                  kHeight, 3, VIPS_FORMAT_UCHAR)};
    raw->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* turned = nullptr;
    // The orientation is set on a copy with a header of its own, as libvips images may be shared
    // and their metadata should not change under other users.
    if (vips_copy(raw.get(), &turned, nullptr) != 0) {
        return {};
    }
    const image::VipsImagePtr photo{turned};
    // Orientation 6 asks the viewer for a quarter turn clockwise: 4000x3000 as stored, 3000x4000
    // upright. The pixels themselves stay as they are.
    vips_image_set_int(photo.get(), VIPS_META_ORIENTATION, 6);
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_image_write_to_buffer(photo.get(), ".jpg[Q=88]", &buffer, &length, nullptr) != 0) {
        return {};
    }
    // The encoder's buffer belongs to the caller and is freed through GPtr. The returned string
    // copies the bytes before that happens.
    const image::GPtr<char> owned{static_cast<char*>(buffer)};
    return {owned.get(), length};
}

// The real session, noting when an image reply's last byte is in.
class Stamping final : public net::HttpSession {
public:
    Stamping(std::unique_ptr<net::HttpSession> inner, std::atomic<Clock::rep>& lastByte)
        : inner_(std::move(inner)), lastByte_(lastByte) {}

    std::shared_ptr<net::HttpTask> dataTask(net::HttpRequest request,
                                            std::function<void(net::HttpResult)> done) override {
        if (!isImage(request)) {
            return inner_->dataTask(std::move(request), std::move(done));
        }
        // The stamp comes before the hand-over, so whatever the client does inside done,
        // conversion included, counts as time after the last byte.
        return inner_->dataTask(std::move(request),
                                [this, done = std::move(done)](net::HttpResult result) {
                                    stamp();
                                    done(std::move(result));
                                });
    }
    std::shared_ptr<net::HttpTask> streamTask(net::HttpRequest request,
                                              net::StreamHandlers handlers) override {
        if (isImage(request)) {
            // The client's handler is moved into the new lambda before the lambda takes its place.
            // Only the completion is wrapped; the other handlers pass through unchanged, so pieces
            // of the reply reach the client as they would without this class.
            handlers.onComplete =
                [this, done = std::move(handlers.onComplete)](std::optional<std::string> error) {
                    stamp();
                    done(std::move(error));
                };
        }
        return inner_->streamTask(std::move(request), std::move(handlers));
    }
    void invalidateAndCancel() override { inner_->invalidateAndCancel(); }

private:
    static bool isImage(const net::HttpRequest& request) {
        return request.url.ends_with("/latest");
    }
    // Kept as a bare tick count, which fits an atomic; main builds the time point again from the
    // same clock's duration.
    void stamp() { lastByte_ = Clock::now().time_since_epoch().count(); }

    std::unique_ptr<net::HttpSession> inner_;
    std::atomic<Clock::rep>& lastByte_;
};

// One way of delivering the photo, with its own client, room and results. The client's callbacks
// keep references to it, so it must not move while the client lives; the atomic member also rules
// out copying. The initializers in main follow the order of the fields.
struct Road {
    const char* name;
    bool arriving;
    bool sealed;
    std::unique_ptr<RelayClient> client;
    std::string code;
    int images = 0;
    Clock::time_point ready;
    std::atomic<Clock::rep> lastByte{0};
    std::vector<double> total;
    std::vector<double> afterLastByte;
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string photo;
    if (argc > 2) {
        // Opened at the end, so that tellg gives the size. If the file can't be opened tellg gives
        // -1, which is raised to 0, and the empty photo is refused below.
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        photo.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
        in.seekg(0);
        in.read(photo.data(), static_cast<std::streamsize>(photo.size()));
    } else {
        photo = makePhoto();
    }
    // A refused upload must fail with its status, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // atoi gives 0 for text that is no number, so a mistyped run count ends here too.
    if (photo.empty() || runs < 1) {
        std::fprintf(stderr, "no photo, or no runs\n");
        return 2;
    }
    relayd::RelaydProcess relay({"--session-rate", "0", "--upload-rate", "0", "--miss-rate", "0"});
    net::RunLoop loop;
    Road roads[4] = {{"arriving", true, false, {}, {}, 0, {}, {}, {}, {}},
                     {"whole", false, false, {}, {}, 0, {}, {}, {}, {}},
                     {"sealed arriving", true, true, {}, {}, 0, {}, {}, {}, {}},
                     {"sealed whole", false, true, {}, {}, 0, {}, {}, {}, {}}};
    seal::RoomKey key;
    std::mt19937 random{7};
    std::generate(key.begin(), key.end(), [&] { return static_cast<std::uint8_t>(random()); });
    for (Road& road : roads) {
        RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
        configuration.makeSession = [&road](const net::SessionOptions& options) {
            return std::make_unique<Stamping>(net::makeCurlSession(options), road.lastByte);
        };
        if (!road.arriving) {
            configuration.convertArriving = nullptr; // the road before
        }
        // Each client gets the key that the upload loop seals with; with a key of its own it could
        // not open the photo.
        configuration.makeRoomKey = [key] { return std::optional<seal::RoomKey>(key); };
        road.client = std::make_unique<RelayClient>(relay.origin(), std::move(configuration));
        road.client->onSession = [&road](const std::string& code) { road.code = code; };
        road.client->onImage = [&road](const RelayImage&, const std::vector<std::uint8_t>& png) {
            road.ready = Clock::now();
            // An empty PNG doesn't count as an image, so the wait in the upload loop goes on and
            // ends in "not delivered" rather than in a time for nothing.
            road.images += png.empty() ? 0 : 1;
            return true;
        };
        road.client->start();
        // The code arrives through onSession while the loop runs. Without it there is no room to
        // upload to, so each client must be paired before the next is made.
        if (!loop.runUntil([&] { return !road.code.empty(); }, Seconds{10.0})) {
            std::fprintf(stderr, "no pairing\n");
            return 1;
        }
    }
    loop.runFor(Seconds{2.0});

    // The roads take turns, so a slow spell of the machine or link falls on all four and not on
    // one. With 5 runs that makes 20 uploads, and i = 6 goes to roads[2].
    for (int i = 0; i < 4 * runs; ++i) {
        Road& road = roads[i % 4];
        const int before = road.images;
        // The page seals at the choice, before the tap: not part of the road timed here.
        std::string payload = photo;
        if (road.sealed) {
            // Each sealed upload gets a fresh salt, drawn from the same seeded sequence as the
            // key.
            seal::Salt salt{};
            std::generate(salt.begin(), salt.end(),
                          [&] { return static_cast<std::uint8_t>(random()); });
            const auto sealed = seal::sealImage(
                {.bytes = {reinterpret_cast<const std::uint8_t*>(photo.data()), photo.size()},
                 .mediaType = "image/jpeg",
                 .code = road.code,
                 .salt = salt},
                key);
            if (!sealed) {
                std::fprintf(stderr, "sealing failed\n");
                return 1;
            }
            payload.assign(sealed->begin(), sealed->end());
        }
        // Taken before the thread exists, so starting it and sending the whole photo are part of
        // the total.
        const Clock::time_point start = Clock::now();
        // The upload blocks, and the client only makes progress while this thread runs its loop,
        // so the two need separate threads. The lambda refers to payload and road, which must
        // outlive it; the join below sees to that.
        std::thread phone([&] {
            const auto reply = relay.upload(road.code, payload,
                                            road.sealed ? std::string(seal::kSealedMediaType)
                                                        : std::string("image/jpeg"));
            // Ends the process at once; otherwise the loop would wait its full 300 s for an image
            // that can't come.
            if (reply.status != 201) {
                std::fprintf(stderr, "upload refused: %d\n", reply.status);
                std::exit(1);
            }
        });
        const bool got = loop.runUntil([&] { return road.images > before; }, Seconds{300.0});
        phone.join();
        if (!got) {
            std::fprintf(stderr, "image %d not delivered\n", i);
            return 1;
        }
        const Clock::time_point lastByte{Clock::duration{road.lastByte.load()}};
        road.total.push_back(msBetween(start, road.ready));
        road.afterLastByte.push_back(msBetween(lastByte, road.ready));
        // A short rest on the loop, outside the timed part, keeps what follows one delivery from
        // running into the next road's time.
        loop.runFor(Seconds{0.3});
    }
    // Only a label for the printed line; the measurement doesn't depend on it.
    const char* link = std::getenv("FERNPASTE_SHAPED_LOOPBACK");
    std::printf("link %s, photo %zu bytes, %d runs each (medians)\n",
                link != nullptr ? link : "loopback", photo.size(), runs);
    for (const Road& road : roads) {
        std::printf(
            "  %-15s upload start -> clipboard PNG %8.1f ms   last byte -> PNG ready %7.1f ms\n",
            road.name, median(road.total), median(road.afterLastByte));
    }
    // Pairs roads 0 with 1 and 2 with 3, arriving over whole. Below 1 the arriving road is faster:
    // 800 ms against 1000 ms prints 0.80.
    for (const int first : {0, 2}) {
        std::printf("  %s / %s: upload start -> PNG %.2f, last byte -> PNG %.2f\n",
                    roads[first].name, roads[first + 1].name,
                    median(roads[first].total) / median(roads[first + 1].total),
                    median(roads[first].afterLastByte) / median(roads[first + 1].afterLastByte));
    }
    // What sealing costs when both convert while downloading: above 1 the sealed road is slower.
    std::printf("  sealed arriving / arriving: upload start -> PNG %.2f, last byte -> PNG %.2f\n",
                median(roads[2].total) / median(roads[0].total),
                median(roads[2].afterLastByte) / median(roads[0].afterLastByte));
    return 0;
}
