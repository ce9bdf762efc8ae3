// The roads to a fast PNG encoder, side by side on one decoded image: our Huffman-and-runs
// deflate against libdeflate and zlib at their fastest settings, on the same filtered rows,
// with memory already touched (the coder alone), then the whole writer on one and all cores.
//
//   fp_image_encoder_roads IMAGE [RUNS]     (medians of RUNS, default 5)
//   e.g. fp_image_bench --fixtures /tmp/fx && fp_image_encoder_roads /tmp/fx/photo12-o6.jpg

#include "bench/Timing.h"
#include "image/ByteBuffer.h"
#include "image/Decode.h"
#include "image/Deflate.h"
#include "image/PngWriter.h"
#include "image/RowFilter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <libdeflate.h>
#include <vector>
#include <zlib.h>

using namespace fernpaste::image;

namespace {

using fernpaste::bench::median;

// Median seconds of `runs` calls; the call returns the compressed size.
std::pair<double, std::size_t> measure(int runs, const std::function<std::size_t()>& road) {
    // The first call isn't timed: it touches the output pages, so that page faults don't count
    // against whichever road uses them first. The size comes from the last call. runs must be at
    // least 1, or median would get an empty list.
    std::vector<double> seconds;
    std::size_t size = road(); // warms the memory
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        size = road();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return {median(seconds), size};
}

// Compresses everything in one call. 15 window bits ask for a zlib header and checksum around the
// data, as PNG needs them, and 8 is zlib's default memory level. With Z_FINISH a single call
// completes the stream only if out has room for all of it. Both lengths must fit zlib's 32-bit
// counters.
std::size_t zlibDeflate(const ByteBuffer& in, ByteBuffer& out, int level, int strategy) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy);
    // zlib only reads the input, but its field is not const unless built so.
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.capacity());
    deflate(&stream, Z_FINISH);
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE [RUNS]\n", argv[0]);
        return 2;
    }
    // At least one run, also when the argument is no number and atoi gives 0.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::ifstream file{argv[1], std::ios::binary};
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    std::optional<PreparedImage> prepared = PreparedImage::open(bytes);
    if (!prepared) {
        std::fprintf(stderr, "not an acceptable image\n");
        return 1;
    }
    // Decoded once and shared by all roads, so decoding is in none of the times.
    ByteBuffer pixels{prepared->byteSize()};
    RowFeed feed;
    if (!prepared->render(pixels.data(), &feed)) {
        return 1;
    }
    const Raster raster = prepared->upright(pixels.data());
    const std::size_t rowBytes = raster.stride;

    // The rows as the writer filters them ("up" or "average" per row) and "up" alone.
    ByteBuffer adaptive{(rowBytes + 1) * raster.height};
    // One byte more per row, for the filter type that PNG puts before each row: a row of 4096 RGB
    // pixels takes 12,289 bytes.
    ByteBuffer up{(rowBytes + 1) * raster.height};
    ByteBuffer scratch{rowBytes};
    for (std::uint32_t y = 0; y < raster.height; ++y) {
        const std::uint8_t* row = raster.pixels + rowBytes * y;
        // The first row has nothing above it. For "up" the missing row counts as zeros, so its
        // bytes are stored unchanged.
        const std::uint8_t* above = y > 0 ? row - rowBytes : nullptr;
        filterRow(row, above, rowBytes, raster.channels, scratch.data(),
                  adaptive.data() + (rowBytes + 1) * y);
        std::uint8_t* out = up.data() + (rowBytes + 1) * y;
        // 2 is the PNG filter type "up".
        out[0] = 2;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // The difference wraps modulo 256, as PNG defines it: 3 under 250 gives -247, stored
            // as 9, and a decoder gets 9 + 250 = 259, so 3 again.
            out[1 + i] = static_cast<std::uint8_t>(row[i] - (above != nullptr ? above[i] : 0));
        }
    }
    // The rows were written straight through data(), so the sizes are set by hand before the roads
    // read them.
    adaptive.setSize(adaptive.capacity());
    up.setSize(up.capacity());
    // One buffer for all the coders, so they write to the same warmed memory. It is sized from the
    // adaptive rows, which are as many bytes as the "up" rows.
    ByteBuffer out{deflateBound(adaptive.size()) + adaptive.size() / 8};
    // Level 1 is libdeflate's fastest that still compresses. It is allocated once, outside the
    // timed calls.
    libdeflate_compressor* fastest = libdeflate_alloc_compressor(1);

    std::printf("%s: %ux%u, %u channels, %zu bytes of filtered rows; medians of %d runs\n", argv[1],
                raster.width, raster.height, raster.channels, adaptive.size(), runs);
    std::printf("%-44s %9s %8s %12s\n", "road (one core unless said)", "seconds", "ratio", "bytes");
    struct Road {
        const char* name;
        std::function<std::size_t()> run;
    };
    // The order matters: the first road is the one the ratios are taken against. The lambdas hold
    // references to the buffers above, so these must outlive the list.
    const std::vector<Road> roads{
        {"ours: Huffman + runs, adaptive rows",
         [&] {
             return deflateRuns(adaptive.bytes(), raster.channels, DeflateEnd::final, out.data());
         }},
        {"ours: LZ77 for screens, adaptive rows",
         [&] {
             DeflateOptions options;
             options.matching = Matching::lz77;
             return deflateRuns(adaptive.bytes(), raster.channels, DeflateEnd::final, out.data(),
                                options);
         }},
        {"ours: LZ77 for screens, up rows",
         [&] {
             DeflateOptions options;
             options.matching = Matching::lz77;
             return deflateRuns(up.bytes(), raster.channels, DeflateEnd::final, out.data(),
                                options);
         }},
        {"ours: Huffman + runs, up rows",
         [&] { return deflateRuns(up.bytes(), raster.channels, DeflateEnd::final, out.data()); }},
        {"libdeflate level 1, up rows",
         [&] {
             // libdeflate returns 0 when the result doesn't fit, which would show in the bytes
             // column.
             return libdeflate_zlib_compress(fastest, up.data(), up.size(), out.data(),
                                             out.capacity());
         }},
        {"zlib level 1, up rows", [&] { return zlibDeflate(up, out, 1, Z_DEFAULT_STRATEGY); }},
        {"zlib level 6, adaptive rows",
         [&] { return zlibDeflate(adaptive, out, 6, Z_DEFAULT_STRATEGY); }},
        {"zlib Huffman only, up rows", [&] { return zlibDeflate(up, out, 1, Z_HUFFMAN_ONLY); }},
        {"zlib RLE, up rows", [&] { return zlibDeflate(up, out, 1, Z_RLE); }},
        {"ours: whole PNG writer, one thread",
         [&] {
             // Starts from the raster and not from filtered rows, so filtering and making the
             // output file are part of this time, unlike in the coder-only roads.
             return writePng(raster, 1, {}, {1 << 20, 1}).size();
         }},
        {"ours: whole PNG writer, all cores",
         [&] {
             return writePng(raster, 1, {}, {1 << 20, 0}).size();
         }},
    };
    double ours = 0;
    for (const Road& road : roads) {
        const auto [seconds, size] = measure(runs, road.run);
        // Zero stands for "not measured yet", so the first road sets the base and prints 1.0x. A
        // later road at 0.10 s against 0.05 s prints 2.0x, which means slower.
        if (ours == 0) {
            ours = seconds;
        }
        std::printf("%-44s %9.4f %7.1fx %12zu\n", road.name, seconds, seconds / ours, size);
    }
    // Only after the last road, as the libdeflate lambda still uses it.
    libdeflate_free_compressor(fastest);
    return 0;
}
