// Upload through one relayd, event on a stream held by another, both on one Redis; beside
// the same with one relayd in memory. Prints p50 and p99 of upload-to-event with N streams
// open. Usage: relayd_fanout_bench [--streams N] [--samples M]
#include "relayd/testing/ImageBytes.h"
#include "relayd/testing/RedisServerProcess.h"
#include "relayd/testing/RelaydProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace fernpaste::relayd;
using Clock = std::chrono::steady_clock;

// measure opens one event stream per room, uploads an image to the rooms in turn, and times each
// sample from just before the upload until the event shows on that room's socket. Rooms and
// uploads go through one relay and the streams hang on another; passing the same relay twice gives
// the baseline. main runs both set-ups one after the other, prints their percentiles and the
// difference, and exits with 1 if any sample was lost.
int openStream(int port, const std::string& code) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot connect a stream");
    }
    const std::string request =
        "GET /api/room/" + code + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("cannot open a stream");
    }
    // One at a time, each answered before the next: keyless lookups at once from one client
    // are capped, and a refused stream would count as lost events.
    std::string head;
    char c = 0;
    // Reading byte by byte stops exactly behind the blank line, so events that follow the head at
    // once stay in the socket for drain. The five seconds apply to each byte, not to the whole
    // head.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &c, 1, 0) != 1) {
            throw std::runtime_error("a stream was not answered");
        }
        head += c;
    }
    if (!head.starts_with("HTTP/1.1 200")) {
        throw std::runtime_error("a stream was refused: " + head.substr(0, head.find('\r')));
    }
    return fd;
}

// Reads what is there without waiting.
std::string drain(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Covers an empty socket, a closed connection and an error alike; the caller gets what had
        // arrived until then.
        if (n <= 0) {
            return got;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// The text is collected across reads, because an event may arrive cut in two, such as "event: im"
// and "age". poll returns as soon as data is there, so its 50 ms only bounds how late the deadline
// is noticed and does not blur the latency.
bool awaitEvent(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        got += drain(fd);
        if (got.find("event: image") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Percentiles are in milliseconds and cover delivered events only. A refused upload and a missing
// event both add to lost.
struct Figures {
    double p50 = 0;
    double p99 = 0;
    int lost = 0;
};

// Streams on `listen`, uploads through `upload`.
Figures measure(RelaydProcess& upload, RelaydProcess& listen, int streams, int samples) {
    std::vector<std::string> codes;
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
        codes.push_back(upload.createRoom());
        // The room was created on the upload relay, so with two relays the listening one can know
        // it only through the shared Redis.
        fds.push_back(openStream(listen.port(), codes.back()));
    }
    ::usleep(300000); // every subscription settled
    // Whatever the streams sent on opening is thrown away, so that it is not taken for a result.
    for (const int fd : fds) {
        drain(fd);
    }
    std::vector<double> millis;
    Figures figures;
    for (int k = 0; k < samples; ++k) {
        // Rooms take turns: with 1000 streams and 300 samples the first 300 get one upload each;
        // with 100 streams, sample 250 goes to room 50.
        const auto i = static_cast<std::size_t>(k % streams);
        // An event that came after its two-second limit may still lie here and would end this
        // sample too early.
        drain(fds[i]);
        const auto start = Clock::now();
        // The upload returns before the stream is looked at, so a sample is never shorter than the
        // upload's own round trip.
        const int status = upload.upload(codes[i], pngBytes("bench")).status;
        if (status != 201) {
            std::fprintf(stderr, "upload %d answered %d\n", k, status);
            ++figures.lost;
            continue;
        }
        if (!awaitEvent(fds[i], std::chrono::seconds(2))) {
            std::fprintf(stderr, "upload %d: no event within 2 s\n", k);
            ++figures.lost;
            continue;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    std::sort(millis.begin(), millis.end());
    if (!millis.empty()) {
        figures.p50 = millis[millis.size() / 2];
        // For 300 delivered events these are the sorted entries 150 and 297, counted from 0.
        figures.p99 = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    }
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    int streams = 1000;
    int samples = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--streams") {
            streams = std::stoi(argv[i + 1]);
        } else if (name == "--samples") {
            samples = std::stoi(argv[i + 1]);
        }
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Every stream holds a descriptor in this process, so the soft limit goes up to the hard one.
    // This has to happen before the relays start, as a child takes over the limits in force at its
    // creation.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files); // the relays inherit it

    // Each stream has a room of its own, so the room limit follows the stream count with 100 to
    // spare: 1100 for 1000 streams.
    const std::vector<std::string> open = {"--session-rate",       "0",
                                           "--upload-rate",        "0",
                                           "--miss-rate",          "0",
                                           "--client-rooms",       "0",
                                           "--client-streams",     "0",
                                           "--client-connections", "0",
                                           "--max-rooms",          std::to_string(streams + 100),
                                           "--client-stored",      "0"};

    Figures single;
    {
        RelaydProcess relay(open);
        single = measure(relay, relay, streams, samples);
    }
    Figures shared;
    {
        // Declared before the relays and therefore destroyed after them, so Redis outlasts both of
        // its users.
        RedisServerProcess redis;
        auto args = open;
        args.insert(args.end(), {"--redis", redis.url()});
        RelaydProcess a(args);
        RelaydProcess b(args);
        shared = measure(a, b, streams, samples);
    }
    std::printf("upload -> event, %d streams open, %d uploads\n", streams, samples);
    std::printf("  one relayd, in memory:      p50 %.2f ms  p99 %.2f ms  lost %d\n", single.p50,
                single.p99, single.lost);
    std::printf("  A -> B through Redis:       p50 %.2f ms  p99 %.2f ms  lost %d\n", shared.p50,
                shared.p99, shared.lost);
    std::printf("  extra for crossing instances: p50 +%.2f ms  p99 +%.2f ms\n",
                shared.p50 - single.p50, shared.p99 - single.p99);
    return single.lost == 0 && shared.lost == 0 ? 0 : 1;
}
