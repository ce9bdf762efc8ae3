// Throughput of the wire layer, each figure next to a peer measured in the same run:
//   - the event-stream parser on a realistic stream, against a parser that searches its buffer
//     from the start and erases each block (the plain reading of the algorithm);
//   - a 16 MiB block without an end in 4 KiB chunks, against the same rescanning peer;
//   - the 12 MiB latest-image reply, decoded with and without the copy;
//   - strict base64 of that reply's data, against a per-character table decoder.
// Prints the peer/ours ratios after the table, then the memory one such reply takes to decode.

#include "client/wire/Base64.h"
#include "client/wire/RelayImage.h"
#include "client/wire/SSEParser.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fernpaste {
namespace {

// The peer: search from the start of the buffer on every call, erase each block from the front.
class RescanningParser {
public:
    std::size_t append(std::string_view chunk) {
        buffer_.append(chunk);
        std::size_t blocks = 0;
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            const std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            if (block.find("event: image") != std::string::npos) {
                const auto data = block.find("data: ");
                if (data != std::string::npos && decodeRelayImage(block.substr(data + 6))) {
                    ++blocks;
                }
            }
        }
        return blocks;
    }

private:
    std::string buffer_;
};

std::string realisticStream() {
    std::string stream;
    std::int64_t at = 1'765'900'000'000;
    for (int i = 0; i < 4000; ++i) {
        if (i % 4 == 0) {
            stream += ": keep-alive\n\n";
        }
        at += 1733;
        stream += "event: image\ndata: {\"mime\":\"image/jpeg\",\"size\":" +
                  std::to_string(2'000'000 + i * 17) + ",\"at\":" + std::to_string(at) +
                  ",\"hostedStatus\":\"pending\",\"hostedUrl\":null,\"hostedError\":null}\n\n";
    }
    return stream;
}

std::string endlessBlock() {
    std::string block = "event: image\n";
    const std::string line = "data: " + std::string(1017, 'x') + "\n";
    while (block.size() + line.size() < 16 * 1024 * 1024) {
        block += line;
    }
    return block;
}

std::string latestReply() {
    constexpr std::size_t kBodyBytes = 12'582'912;
    const std::string head = R"({"image":{"mime":"image/jpeg","size":9400000,"at":1765900000123,)"
                             R"("hostedStatus":"pending","data":")";
    const std::string tail = "\"}}";
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(7);
    std::string data((kBodyBytes - head.size() - tail.size()) / 4 * 4, 'A');
    for (char& c : data) {
        c = kAlphabet[random() % 64];
    }
    return head + data + tail;
}

std::int64_t bytesFor(const benchmark::State& state, const std::string& input) {
    return state.iterations() * static_cast<std::int64_t>(input.size());
}

template <typename Parser> void feed(benchmark::State& state, const std::string& stream) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Parser parser;
        std::size_t records = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto result = parser.append(std::string_view(stream).substr(at, chunk));
            if constexpr (std::is_same_v<Parser, SSEParser>) {
                records += result.size();
            } else {
                records += result;
            }
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(bytesFor(state, stream));
}

// The simple decoder most code bases carry: one table, one character at a time.
std::optional<std::vector<std::uint8_t>> simpleBase64(std::string_view text) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        }
        return t;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) {
            return std::nullopt;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// Peak resident memory of the process in KiB (Linux), and a reset of that peak.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

// Collects each run's CPU time (the machine is shared, wall time is noisy) so that the ratios can
// be printed after the console table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {} // plain text: the figures go into notes
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace
} // namespace fernpaste

int main(int argc, char** argv) {
    using namespace fernpaste;
    benchmark::Initialize(&argc, argv);

    const std::string stream = realisticStream();
    const std::string block = endlessBlock();
    const std::string reply = latestReply();
    const std::string base64Data = decodeLatestResponse(reply)->image->data.value();

    const std::vector<std::int64_t> chunkSizes = {256, 1460, 16384};
    for (const auto size : chunkSizes) {
        benchmark::RegisterBenchmark("stream/ours", [&](benchmark::State& s) {
            feed<SSEParser>(s, stream);
        })->Arg(size);
        benchmark::RegisterBenchmark("stream/rescanning", [&](benchmark::State& s) {
            feed<RescanningParser>(s, stream);
        })->Arg(size);
    }
    benchmark::RegisterBenchmark("endless_block/ours",
                                 [&](benchmark::State& s) { feed<SSEParser>(s, block); })
        ->Arg(4096)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("endless_block/rescanning",
                                 [&](benchmark::State& s) { feed<RescanningParser>(s, block); })
        ->Arg(4096)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);

    // The body as the download leaves it: reserved with room for the padding. Decoding leaves
    // the text as it is, so one body serves every iteration.
    std::string body;
    body.reserve(reply.size() + kJsonPadding);
    body = reply;
    benchmark::RegisterBenchmark("latest_reply/in_place", [&](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(decodeLatestResponseInPlace(body));
        }
        s.SetBytesProcessed(bytesFor(s, reply));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("latest_reply/copying", [&](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(decodeLatestResponse(reply));
        }
        s.SetBytesProcessed(bytesFor(s, reply));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("base64/strict", [&](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(wire::decodeBase64(base64Data));
        }
        s.SetBytesProcessed(bytesFor(s, base64Data));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("base64/simple_per_char", [&](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(simpleBase64(base64Data));
        }
        s.SetBytesProcessed(bytesFor(s, base64Data));
    })->Unit(benchmark::kMillisecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto ratio = [&](const std::string& peer, const std::string& ours) {
        const auto p = reporter.seconds.find(peer);
        const auto o = reporter.seconds.find(ours);
        if (p != reporter.seconds.end() && o != reporter.seconds.end() && o->second > 0) {
            std::printf("%-40s %-28s %8.1fx\n", peer.c_str(), ("vs " + ours).c_str(),
                        p->second / o->second);
        }
    };
    std::printf("\nCPU time ratios (peer / ours; above 1 means ours is faster)\n");
    for (const auto size : chunkSizes) {
        const std::string arg = "/" + std::to_string(size);
        ratio("stream/rescanning" + arg, "stream/ours" + arg);
    }
    ratio("endless_block/rescanning/4096/iterations:1", "endless_block/ours/4096");
    ratio("latest_reply/copying", "latest_reply/in_place");
    ratio("base64/simple_per_char", "base64/strict");

    // What one 12 MiB reply costs in memory on top of its body: the decoded record, then the
    // image bytes.
    if (resetPeakResident()) {
        const long before = peakResidentKiB();
        std::optional<std::vector<std::uint8_t>> image;
        {
            const auto latest = decodeLatestResponseInPlace(body);
            image = wire::decodeBase64(latest->image->data.value());
        }
        std::printf("\npeak memory growth, one %zu-byte reply decoded and its %zu image bytes: "
                    "%ld KiB\n",
                    body.size(), image ? image->size() : 0, peakResidentKiB() - before);
    }
    benchmark::Shutdown();
    return 0;
}
