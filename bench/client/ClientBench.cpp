// Latency from an upload accepted by relayd to onImage, with the event stream and with polling
// alone, beside the plain HTTP fetch of the same image as the floor; and the CPU time of an
// idle paired client, with the stream (10 s polls) beside polling alone (2 s polls).
// Conversion is left out: the client gets the bytes as they arrived.
//
// usage: fp_client_bench [uploads (100)] [idle seconds (60)]

#include "client/RelayClient.h"
#include "client/net/RunLoop.h"
#include "relayd/testing/ImageBytes.h"
#include "relayd/testing/RelaydProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace fernpaste;
using Clock = std::chrono::steady_clock;

// The program's own timing, with and without the event stream.
const RelayClient::Options kStream{};
const RelayClient::Options kPollingOnly{.eventsEnabled = false};

// User and system time of the whole process, all its threads included. relayd runs as a process of
// its own and so stays out of it.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes the nearest measured value and doesn't interpolate. For 100 values p = 0.99 gives 0.99 *
// 99 + 0.5 = 98.51, so index 98, the second largest. The list must not be empty, since size() - 1
// would wrap round.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A paired client on a loop of its own. The callbacks hold this, so a Rig must stay where it was
// made. The constructor returns only once a room code is there, and otherwise ends the process
// after 10 s.
struct Rig {
    Rig(relayd::RelaydProcess& relayd, const RelayClient::Options& options) : relay(relayd) {
        RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
        // Hands the downloaded bytes on as the result. The span doesn't own them, hence the copy,
        // which is all that is left of conversion in the measured time.
        configuration.convert = [](std::span<const std::uint8_t> bytes) {
            return image::Conversion::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        };
        client = std::make_unique<RelayClient>(relay.origin(), std::move(configuration), options);
        client->onSession = [this](const std::string& c) { code = c; };
        client->onImage = [this](const RelayImage&, const std::vector<std::uint8_t>&) {
            delivered = Clock::now();
            ++images;
            return true;
        };
        client->start();
        if (!loop.runUntil([this] { return !code.empty(); }, Seconds{10.0})) {
            std::fprintf(stderr, "no pairing\n");
            std::exit(1);
        }
    }

    relayd::RelaydProcess& relay;
    // Declared before the client, and so destroyed after it: the client was configured with this
    // loop and must not outlive it.
    net::RunLoop loop;
    std::unique_ptr<RelayClient> client;
    std::string code;
    Clock::time_point delivered;
    int images = 0;
};

// Uploads from another thread while the client's loop runs; milliseconds to onImage.
std::vector<double> latencies(relayd::RelaydProcess& relay, const RelayClient::Options& options,
                              int uploads, double spread, std::mt19937& rng) {
    Rig rig(relay, options);
    rig.loop.runFor(Seconds{3.0}); // stream open and polling settled
    std::vector<double> out;
    // Uploads must fall at different points of the poll period, or each would meet the same delay.
    // With a spread equal to the 2 s period a polling client waits about 1 s on average.
    std::uniform_real_distribution<double> wait(0.0, spread);
    for (int i = 0; i < uploads; ++i) {
        rig.loop.runFor(Seconds{wait(rng)});
        std::atomic<bool> accepted{false};
        // Not atomic: the phone thread writes it and this thread reads it only after the join.
        Clock::time_point acceptedAt;
        // Counted before the upload starts, as the image may arrive before the loop below is
        // entered.
        const int before = rig.images;
        std::thread phone([&] {
            // The number makes each image differ from the one before it. The padding matches that
            // in plainFetch, so both move the same amount of data.
            const auto reply =
                relay.upload(rig.code, relayd::pngBytes("image " + std::to_string(i) +
                                                        std::string(50'000, 'x')));
            // Read as soon as the reply is in, so that the status check and any printing stay out
            // of the latency.
            acceptedAt = Clock::now();
            accepted = reply.status == 201;
            if (!accepted) {
                std::fprintf(stderr, "upload refused: %d\n", reply.status);
            }
        });
        const bool got = rig.loop.runUntil([&] { return rig.images > before; }, Seconds{30.0});
        phone.join();
        // One lost upload ends the whole benchmark, since leaving it out would make the
        // percentiles look better than they are. A refused upload also ends here, once the 30 s
        // wait is over.
        if (!got || !accepted) {
            std::fprintf(stderr, "upload %d not delivered\n", i);
            std::exit(1);
        }
        out.push_back(
            std::chrono::duration<double, std::milli>(rig.delivered - acceptedAt).count());
    }
    return out;
}

// The floor: fetching the latest image by a plain blocking request right after the upload.
std::vector<double> plainFetch(relayd::RelaydProcess& relay, int uploads) {
    // A room without a client, so nothing else fetches the image while it is timed.
    const std::string code = relay.createRoom();
    std::vector<double> out;
    for (int i = 0; i < uploads; ++i) {
        relay.upload(code,
                     relayd::pngBytes("image " + std::to_string(i) + std::string(50'000, 'x')));
        // The clock starts after the upload has returned, so only the fetch is measured.
        const auto start = Clock::now();
        const auto reply = relay.get("/api/room/" + code + "/latest");
        if (reply.status != 200) {
            std::fprintf(stderr, "plain fetch gave %d\n", reply.status);
            std::exit(1);
        }
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
}

double idleCpu(relayd::RelaydProcess& relay, const RelayClient::Options& options, double seconds) {
    // Pairing and the first 3 s lie before the first reading, so start-up work isn't counted as
    // idle time.
    Rig rig(relay, options);
    rig.loop.runFor(Seconds{3.0});
    const double before = cpuSeconds();
    rig.loop.runFor(Seconds{seconds});
    return cpuSeconds() - before;
}

// The last column shows how many times slower than the bare fetch the median is; the floor's own
// row therefore prints 1.0x.
void row(const char* name, const std::vector<double>& ms, double floorMedian) {
    const double median = percentile(ms, 0.5);
    std::printf("%-34s median %8.2f ms  p99 %8.2f ms  median/plain fetch %7.1fx\n", name, median,
                percentile(ms, 0.99), median / floorMedian);
}

} // namespace

int main(int argc, char** argv) {
    const int uploads = argc > 1 ? std::atoi(argv[1]) : 100;
    const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (uploads < 1 || idleSeconds <= 0) {
        std::fprintf(stderr, "usage: %s [uploads] [idle seconds]\n", argv[0]);
        return 2;
    }
    relayd::RelaydProcess relay({"--session-rate", "0", "--upload-rate", "0", "--miss-rate", "0"});
    // Passed by reference, so the polling run continues the sequence of waits where the stream run
    // left it.
    std::mt19937 rng(7);

    std::printf("upload accepted -> onImage, %d uploads of 50 kB, conversion excluded\n", uploads);
    // Measured first, because every row divides by its median.
    const auto floor = plainFetch(relay, uploads);
    const double floorMedian = percentile(floor, 0.5);
    row("plain fetch of the image (floor)", floor, floorMedian);
    row("client, event stream connected", latencies(relay, kStream, uploads, 0.2, rng),
        floorMedian);
    row("client, polling every 2 s", latencies(relay, kPollingOnly, uploads, 2.0, rng),
        floorMedian);

    std::printf("\nCPU time of an idle paired client over %.0f s (relayd not counted)\n",
                idleSeconds);
    const double withStream = idleCpu(relay, kStream, idleSeconds);
    const double polling = idleCpu(relay, kPollingOnly, idleSeconds);
    // CPU seconds as a share of the time waited: 0.012 s over 60 s prints as 12.0 ms and 0.0200%.
    std::printf("%-34s %8.1f ms  (%.4f%% of one core)\n", "stream + 10 s polls", withStream * 1e3,
                100.0 * withStream / idleSeconds);
    std::printf("%-34s %8.1f ms  (%.4f%% of one core)\n", "polls every 2 s", polling * 1e3,
                100.0 * polling / idleSeconds);
    std::printf("%-34s %8.2fx\n", "stream / polling alone", withStream / polling);
    return 0;
}
