// What sealing costs on the desktop's side: a photo uploaded to relayd on loopback and taken
// to clipboard PNG by the real client (libcurl, libvips, our encoder), plain beside sealed,
// alternating in one run; and opening alone. Sealing happens in the phone's browser and is
// timed there (bench/seal/seal_bench.mjs; bench/seal/seal_cost.py adds it up).
//
// usage: fp_sealed_road_bench PHOTO [runs (9)]
// Prints "plain_ms", "sealed_ms" (upload start to onImage, medians) and "open_ms".

#include "bench/Timing.h"
#include "client/RelayClient.h"
#include "client/net/RunLoop.h"
#include "client/seal/Open.h"
#include "client/seal/Seal.h"
#include "relayd/testing/RelaydProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernpaste::bench::median;
using fernpaste::bench::msBetween;

using namespace fernpaste;
using Clock = std::chrono::steady_clock;

// Gives the same key on each call: byte i is i * 7 + 3, so it starts 3, 10, 17. The client and the
// sealing in main must hold equal keys, or the sealed uploads would not open.
seal::RoomKey benchKey() {
    seal::RoomKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return key;
}

} // namespace

// Returns 2 for bad arguments or a photo that is empty or cannot be read, and 1 when a later step
// fails. The figures are printed only after every run has succeeded.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO [runs]\n", argv[0]);
        return 2;
    }
    // Opened at its end, so tellg() is the size. A file that did not open gives -1, which is
    // clamped to 0 and turned away as an empty photo below.
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::string photo(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(photo.data(), static_cast<std::streamsize>(photo.size()));
    // atoi gives 0 for text that is no number, and the check below refuses that.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    if (photo.empty() || runs < 1) {
        std::fprintf(stderr, "no photo, or no runs\n");
        return 2;
    }
    relayd::RelaydProcess relay({"--session-rate", "0", "--upload-rate", "0", "--miss-rate", "0"});

    net::RunLoop loop;
    RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
    const seal::RoomKey key = benchKey();
    // Left unset, this would fall back to a fresh key for the room, and the photo sealed below
    // could not be opened with it.
    configuration.makeRoomKey = [key] { return std::optional<seal::RoomKey>(key); };
    RelayClient client(relay.origin(), std::move(configuration));
    std::string code;
    int images = 0;
    Clock::time_point delivered;
    client.onSession = [&](const std::string& c) { code = c; };
    // The time is taken before the count goes up, since the count is what ends the wait in the
    // timed loop.
    client.onImage = [&](const RelayImage&, const std::vector<std::uint8_t>&) {
        delivered = Clock::now();
        ++images;
        return true;
    };
    client.start();
    if (!loop.runUntil([&] { return !code.empty(); }, Seconds{10.0})) {
        std::fprintf(stderr, "no pairing\n");
        return 1;
    }
    // The client reports its session before it connects the event stream and sends its first poll.
    // Turning the loop for two more seconds keeps that start-up out of the first timing.
    loop.runFor(Seconds{2.0});

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(photo.data()),
                                              photo.size());
    // Sealing takes the room's code as well as the key, so it has to wait for the pairing. It is
    // done once, outside the timings.
    const auto sealedBytes =
        seal::sealImage({.bytes = bytes, .mediaType = "image/jpeg", .code = code, .salt = {}}, key);
    if (!sealedBytes) {
        std::fprintf(stderr, "cannot seal\n");
        return 1;
    }
    const std::string sealed(sealedBytes->begin(), sealedBytes->end());

    std::vector<double> plainMs;
    std::vector<double> sealedMs;
    // Even passes are plain and odd ones sealed: 9 runs make 18 uploads, 9 of each, and a slow
    // drift of the machine falls on both alike.
    for (int i = 0; i < 2 * runs; ++i) {
        const bool sealedRun = i % 2 == 1;
        const int before = images;
        Clock::time_point start = Clock::now();
        // The upload waits for its reply, so it has its own thread while this one turns the loop
        // that the client needs to fetch the image.
        std::thread phone([&] {
            const auto reply =
                relay.upload(code, sealedRun ? sealed : photo,
                             sealedRun ? "application/vnd.fernpaste.sealed" : "image/jpeg");
            if (reply.status != 201) {
                std::fprintf(stderr, "upload refused: %d\n", reply.status);
                std::exit(1);
            }
        });
        const bool got = loop.runUntil([&] { return images > before; }, Seconds{60.0});
        // Joined before any return: the thread uses this pass's locals by reference, and
        // destroying a joinable std::thread ends the program.
        phone.join();
        if (!got) {
            std::fprintf(stderr, "image %d not delivered\n", i);
            return 1;
        }
        (sealedRun ? sealedMs : plainMs).push_back(msBetween(start, delivered));
        loop.runFor(Seconds{0.3});
    }

    std::vector<double> openMs;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // Opens the same sealed bytes each time, with no network or image conversion in the
        // figure. The limit equals defaults::kMaxImageBytes.
        const auto opened = seal::openSealed(*sealedBytes, key, code, 8'388'608);
        openMs.push_back(msBetween(start, Clock::now()));
        if (!opened.opened) {
            std::fprintf(stderr, "does not open\n");
            return 1;
        }
    }
    std::printf("photo_bytes %zu\n", photo.size());
    std::printf("plain_ms %.1f\n", median(plainMs));
    std::printf("sealed_ms %.1f\n", median(sealedMs));
    std::printf("open_ms %.2f\n", median(openMs));
    return 0;
}
