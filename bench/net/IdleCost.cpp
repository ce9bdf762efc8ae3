// What waiting costs: CPU time and thread wake-ups of the main loop and of a libcurl session
// holding an open, silent event stream, next to a peer measured in the same run: a loop that
// checks for work every millisecond. Usage: net_idle_bench [seconds per case, default 2]

#include "client/net/CurlHttpSession.h"
#include "client/net/RunLoop.h"
#include "tests/net/ScriptedServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace fernpaste {
namespace {

// Each case is a wait of the same length, run through measure, which reads the CPU time and
// context switches of the whole process before and after it and turns the difference into rates
// per second. The cases follow one another in one process, so whatever other threads are alive
// during a case count towards it. The polling case comes last, and its rates are divided by those
// of the run loop and the stream.
struct Usage {
    double cpuSeconds = 0;
    long switches = 0; // voluntary and involuntary, summed over every thread
};

// The two figures have different sources: getrusage covers the whole process, ended threads
// included, while /proc/self/task lists only threads that are alive at this moment.
Usage usageNow() {
    Usage usage;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The text fits both the voluntary_ctxt_switches and the nonvoluntary_ctxt_switches
            // line, so one test sums the two. strtol skips the tab after the colon.
            if (line.find("ctxt_switches:") != std::string::npos) {
                usage.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    return usage;
}

struct Figure {
    double cpuMsPerSecond;
    double wakeUpsPerSecond;
};

// The wait must last about as long as seconds says, since the division uses that number and not a
// measured time. Over 2 s, 0.01 s of CPU gives 5 ms/s and 4000 switches give 2000 per second.
Figure measure(double seconds, const std::function<void()>& wait) {
    const Usage before = usageNow();
    wait();
    const Usage after = usageNow();
    return {(after.cpuSeconds - before.cpuSeconds) * 1000.0 / seconds,
            static_cast<double>(after.switches - before.switches) / seconds};
}

void print(const char* name, const Figure& figure) {
    std::printf("%-44s %10.3f %12.1f\n", name, figure.cpuMsPerSecond, figure.wakeUpsPerSecond);
}

// The lower bound avoids a division by zero when our side showed no cost at all; the ratio is then
// merely huge.
double ratio(double peer, double ours) {
    return peer / std::max(ours, 1e-9);
}

} // namespace
} // namespace fernpaste

int main(int argc, char** argv) {
    using namespace fernpaste;
    // Text that is no number reads as 0 and is raised to half a second.
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
    const auto span = std::chrono::duration<double>(seconds);

    std::printf("%-44s %10s %12s\n", "case", "cpu ms/s", "wake-ups/s");

    // Nothing at all: the floor of what the measurement itself sees.
    const Figure floor = measure(seconds, [&] { std::this_thread::sleep_for(span); });
    print("sleeping thread (floor)", floor);

    net::RunLoop loop;
    const auto far = loop.after(Seconds{3600.0}, [] {});
    const Figure runLoop = measure(seconds, [&] { loop.runFor(span); });
    print("RunLoop, next timer an hour away", runLoop);

    // The server answers with the head alone and then keeps the connection open, so the client has
    // a live stream on which nothing arrives.
    test::ScriptedServer peer([](test::Connection& connection) {
        connection.readHead();
        connection.send(test::responseHead(200, "Content-Type: text/event-stream\r\n"));
        connection.waitForClose(Seconds{3600.0});
    });
    net::SessionOptions options;
    options.idleTimeout = Seconds{60.0};
    options.totalTimeout = Seconds::zero();
    Figure stream{};
    {
        const auto session = net::makeCurlSession(options);
        std::promise<void> open;
        net::StreamHandlers handlers;
        handlers.onResponse = [&open](const net::HttpResponse&) {
            open.set_value();
            return true;
        };
        net::HttpRequest request;
        request.url = peer.url("/events");
        session->streamTask(request, std::move(handlers));
        // Measuring starts only after the response has arrived, which keeps connecting and the
        // request out of the figure. The promise can be fulfilled once, so the handler counts on a
        // single response.
        open.get_future().wait();
        stream = measure(seconds, [&] { std::this_thread::sleep_for(span); });
    }
    print("libcurl session, open silent stream", stream);

    // Measured while the poller runs: a finished thread's switches leave /proc with it.
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Figure polling = measure(seconds, [&] { std::this_thread::sleep_for(span); });
    // Stopped only after measure has taken its second reading, so that the poller is still listed
    // then.
    stop = true;
    poller.join();
    print("peer: a thread checking every 1 ms", polling);

    std::printf("\nwake-ups, peer/ours: RunLoop %.0fx, stream %.0fx\n",
                ratio(polling.wakeUpsPerSecond, runLoop.wakeUpsPerSecond),
                ratio(polling.wakeUpsPerSecond, stream.wakeUpsPerSecond));
    std::printf("cpu, peer/ours: RunLoop %.0fx, stream %.0fx\n",
                ratio(polling.cpuMsPerSecond, runLoop.cpuMsPerSecond),
                ratio(polling.cpuMsPerSecond, stream.cpuMsPerSecond));
    return 0;
}
