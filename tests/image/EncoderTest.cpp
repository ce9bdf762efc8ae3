/*
 * Round-trip tests for the Deflate coder, the PNG writer and the placing of rows by orientation.
 * Generators seeded by the caller make byte strings or pixels, the code under test compresses or
 * turns them, and the readers in the test namespace decode the result for comparison with the
 * input. Size limits and chunk lists are checked besides, since a correct round trip says nothing
 * about them. The expected result of turning comes from a slow per-pixel model instead of the code
 * under test. One test caps the address space of its process, so it does its work in a child.
 */
#include "image/ByteBuffer.h"
#include "image/Deflate.h"
#include "image/Orientation.h"
#include "image/PngWriter.h"
#include "tests/image/PngReader.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/resource.h>

namespace fernpaste::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low eight bits of each output of the generator, whose sequence the standard fixes, so
// a seed names the same bytes in every build.
Bytes randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random{seed};
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Flat stretches, repeating pixels of three and four bytes, and noise between them: every
// path of the run finder and the literal coder.
Bytes structuredBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random{seed};
    Bytes bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const auto kind = random() % 4;
        // A stretch of a single value runs to 700 bytes, the other kinds to 40; the added 1 keeps
        // a stretch from being empty.
        const std::size_t length = 1 + random() % (kind == 0 ? 700 : 40);
        const std::uint8_t value = static_cast<std::uint8_t>(random() % 3);
        // The second condition cuts the last stretch short, so the result has exactly the
        // requested size.
        for (std::size_t i = 0; i < length && bytes.size() < size; ++i) {
            switch (kind) {
            case 0:
                bytes.push_back(value);
                break;
            case 1:
                // With value 1 this gives 200, 1, 1, 200, 1, 1: a repeat at distance three. The
                // next case counts 0, 1, 2, 3 for a repeat at distance four.
                bytes.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 200 : value));
                break;
            case 2:
                bytes.push_back(static_cast<std::uint8_t>(i % 4));
                break;
            default:
                bytes.push_back(static_cast<std::uint8_t>(random() % 7));
                break;
            }
        }
    }
    return bytes;
}

// Rows of a text-like screen after filtering: zeros with short strokes of a few kinds at
// random places, which LZ77 copies from far back.
Bytes screenBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random{seed};
    Bytes bytes(size, 0);
    const std::array<Bytes, 3> strokes{Bytes{30, 30, 38, 30, 30, 38}, Bytes{226, 226, 218},
                                       Bytes{86, 58, 32, 86, 58, 32, 1}};
    // The longest stroke has 7 bytes, so the bound of 8 keeps each copy inside the buffer. Steps
    // are multiples of three, from 3 to 270, so all strokes start at the same phase of a
    // three-byte pixel; after a step of 3 a stroke overwrites the tail of the one before.
    for (std::size_t at = random() % 64; at + 8 < size; at += 3 * (1 + random() % 90)) {
        const Bytes& stroke = strokes[random() % strokes.size()];
        std::copy(stroke.begin(), stroke.end(), bytes.begin() + static_cast<long>(at));
    }
    return bytes;
}

// Compresses each piece by its own call into its own buffer and joins the outputs into one stream.
// A sync flush ends a piece on a byte boundary without closing the stream, which is why plain
// concatenation works; only the last piece may be marked final, or a decoder would stop early.
Bytes deflatePieces(const Bytes& data, std::size_t pieces, unsigned distance,
                    const DeflateOptions& options) {
    Bytes stream;
    // Rounds up so that no extra piece is left over: 7 bytes in 3 pieces give a step of 3 and
    // pieces of 3, 3 and 1. Short input may give fewer pieces than asked for, as one byte does.
    const std::size_t step = (data.size() + pieces - 1) / std::max<std::size_t>(pieces, 1);
    std::size_t begin = 0;
    // The body runs before the test, so empty input still yields one final piece and thus a
    // complete stream.
    do {
        const std::size_t end = std::min(data.size(), begin + std::max<std::size_t>(step, 1));
        const std::span<const std::uint8_t> piece{data.data() + begin, end - begin};
        ByteBuffer out{deflateBound(piece.size(), options)};
        const std::size_t written = deflateRuns(
            piece, distance, end == data.size() ? DeflateEnd::final : DeflateEnd::syncFlush,
            out.data(), options);
        // The buffer was sized by this same bound, so both calls need the same options. A fatal
        // assertion cannot be used here, because it needs a function returning void.
        EXPECT_LE(written, deflateBound(piece.size(), options));
        stream.insert(stream.end(), out.data(), out.data() + written);
        begin = end;
    } while (begin < data.size());
    return stream;
}

TEST(Deflate, PiecesInflateBackToTheInput) {
    struct Case {
        std::string name;
        Bytes data;
    };
    // No size here other than zero is a multiple of three, so where the input splits into three
    // pieces the last one is shorter than the others.
    const std::vector<Case> cases{
        {"empty", {}},
        {"one byte", {42}},
        {"seven zeros", Bytes(7, 0)},
        {"zeros", Bytes(300'001, 0)},
        {"random", randomBytes(200'003, 1)},
        {"structured", structuredBytes(1'300'000, 2)},
        {"structured, short", structuredBytes(200'000, 7)},
        {"one value", Bytes(70'000, 9)},
        {"screen", screenBytes(400'000, 3)},
    };
    for (const Case& c : cases) {
        for (unsigned distance = 1; distance <= 4; ++distance) {
            for (const std::size_t pieces : {std::size_t{1}, std::size_t{3}}) {
                for (const DeflateOptions options :
                     {DeflateOptions{}, DeflateOptions{1000, 3}, DeflateOptions{70'000, 8},
                      DeflateOptions{1000, 3, Matching::lz77, 4},
                      DeflateOptions{70'000, 8, Matching::lz77, 9}}) {
                    // LZ77 meets all its paths in the shorter inputs, and is slow on noise.
                    if (options.matching == Matching::lz77 && c.data.size() > 500'000) {
                        // Drops only the structured input of 1,300,000 bytes; its sibling of
                        // 200,000 bytes brings the same kind of data to LZ77.
                        continue;
                    }
                    SCOPED_TRACE(c.name + " distance " + std::to_string(distance) + " pieces " +
                                 std::to_string(pieces) + " block " +
                                 std::to_string(options.blockBytes) +
                                 (options.matching == Matching::lz77 ? " lz77" : " runs"));
                    const Bytes stream = deflatePieces(c.data, pieces, distance, options);
                    const auto inflated = test::inflateStream(stream, test::Framing::raw);
                    // Must be fatal, since the next line dereferences the optional. A mere
                    // difference in content lets the remaining combinations run.
                    ASSERT_TRUE(inflated.has_value());
                    EXPECT_EQ(*inflated, c.data);
                }
            }
        }
    }
}

TEST(Deflate, RunsShrinkFlatDataAndNoiseStaysNearItsSize) {
    const Bytes zeros(1'000'000, 0);
    const Bytes noise = randomBytes(1'000'000, 3);
    const Bytes zeroStream = deflatePieces(zeros, 1, 3, {});
    const Bytes noiseStream = deflatePieces(noise, 1, 3, {});
    // One million zeros must fit in fewer than 10,000 bytes. The noise may reach 1,001,064: a
    // stored block holds at most 65,535 bytes, so 16 of them with about five bytes of header each
    // stay well below that.
    EXPECT_LT(zeroStream.size(), zeros.size() / 100);
    // Incompressible blocks fall back to stored ones: a few bytes per 64 KiB on top.
    EXPECT_LE(noiseStream.size(), noise.size() + noise.size() / 1000 + 64);
}

TEST(Deflate, MatchesShrinkScreensAndAreChosenOnlyForThem) {
    const Bytes screen = screenBytes(1'000'000, 4);
    const Bytes noise = randomBytes(1'000'000, 5);
    EXPECT_EQ(chooseMatching(screen, 3), Matching::lz77);
    EXPECT_EQ(chooseMatching(noise, 3), Matching::runs);
    // The two extremes: a short flat input goes to LZ77, while an empty one, with nothing to
    // match, goes to runs.
    EXPECT_EQ(chooseMatching(Bytes(300, 0), 3), Matching::lz77);
    EXPECT_EQ(chooseMatching({}, 3), Matching::runs);
    DeflateOptions lz77;
    lz77.matching = Matching::lz77;
    const Bytes withRuns = deflatePieces(screen, 1, 3, {});
    const Bytes withMatches = deflatePieces(screen, 1, 3, lz77);
    // Asks for less than three quarters of the size in whole numbers: against 40,000 bytes from
    // runs, matches must stay below 30,000. It compares the two methods only as long as default
    // options select runs.
    EXPECT_LT(withMatches.size() * 4, withRuns.size() * 3);
}

struct Image {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t channels;
    Bytes pixels;
    // Passes on a pointer into pixels, so the image must outlive the raster and its pixels must
    // not be resized meanwhile. Rows are packed, with a stride of width times channels and no
    // padding.
    Raster raster() const {
        return {pixels.data(), width, height, channels, std::size_t{width} * channels};
    }
};

enum class Pixels { structured, noisy, screen };

// A flat background with panels and strokes of "text": what screenshots hold.
Bytes screenPixels(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                   std::uint32_t seed) {
    std::mt19937 engine{seed};
    // The engine's result type may be wider than 32 bits; the cast brings it to the type of the
    // coordinates.
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    Bytes pixels(std::size_t{width} * height * channels, 246);
    // Clips at the right and bottom edges, so callers may pass rectangles that reach past the
    // image. Channels differ by 7 to make pixels coloured: value 20 becomes 20, 27, 34, 41, and a
    // large value wraps past 255.
    const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                          std::uint8_t value) {
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    pixels[(std::size_t{y} * width + x) * channels + c] =
                        static_cast<std::uint8_t>(value + 7 * c);
                }
            }
        }
    };
    for (int panel = 0; panel < 4; ++panel) {
        // The remainders need a width and height above zero.
        fill(random() % width, random() % height, 50 + random() % 300, 10 + random() % 60,
             static_cast<std::uint8_t>(random()));
    }
    // Strokes begin up to 2 rows below the line and are at most 10 high, so they cover no more
    // than 12 of its 14 rows and never touch the next line. They are 2 pixels wide and at least 3
    // apart, which leaves a gap between neighbours. Drawn after the panels, they lie on top of
    // them.
    for (std::uint32_t line = 2; line < height; line += 14) {
        for (std::uint32_t x = random() % 9; x + 2 < width; x += 3 + random() % 5) {
            fill(x, line + random() % 3, 2, 3 + random() % 8, 20);
        }
    }
    return pixels;
}

Image makeImage(std::uint32_t width, std::uint32_t height, std::uint32_t channels, Pixels kind,
                std::uint32_t seed) {
    Image image{width, height, channels, {}};
    const std::size_t size = std::size_t{width} * height * channels;
    // Noisy and structured pixels are one run of bytes that ignores row ends; only the screen kind
    // needs the dimensions.
    image.pixels = kind == Pixels::noisy        ? randomBytes(size, seed)
                   : kind == Pixels::structured ? structuredBytes(size, seed)
                                                : screenPixels(width, height, channels, seed);
    return image;
}

TEST(PngWriter, DecodesBackToTheSamePixels) {
    struct Case {
        std::uint32_t width, height, channels;
        Pixels pixels;
        std::size_t pieceBytes;
        unsigned threads;
    };
    const auto noisy = Pixels::noisy;
    const auto structured = Pixels::structured;
    const auto screen = Pixels::screen;
    // Piece sizes are chosen against the row size. The 777-pixel screen has rows of 2,331 bytes,
    // more than its pieces of 2,000; 333 * 2 + 1 is exactly one row with the filter byte PNG puts
    // before it; 100,000 holds some 16 rows of 6,001 bytes.
    const std::vector<Case> cases{
        {1, 1, 1, noisy, 1 << 20, 0},
        {1, 1, 4, noisy, 1 << 20, 0},
        {1, 37, 3, structured, 1, 2},
        {17, 1, 2, noisy, 1 << 20, 0},
        {33, 29, 3, noisy, 64, 4},
        {301, 211, 4, structured, 5000, 2},
        {1001, 180, 3, structured, 100'000, 0},
        {640, 480, 3, noisy, 1 << 20, 2},
        {255, 100, 1, structured, 4096, 3},
        // Screens take LZ77; pieces of parts of rows, of single rows and of many.
        {4000, 60, 3, screen, 1 << 20, 0},
        {1500, 200, 4, screen, 100'000, 2},
        {777, 90, 3, screen, 2000, 3},
        {333, 50, 2, screen, 333 * 2 + 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.channels) + " pieces of " + std::to_string(c.pieceBytes));
        // The width doubles as the seed.
        const Image image = makeImage(c.width, c.height, c.channels, c.pixels, c.width);
        const Bytes png = writePng(image.raster(), 1, {}, {c.pieceBytes, c.threads});
        const auto decoded = test::readPng(png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->channels, c.channels);
        EXPECT_TRUE(decoded->pixels == image.pixels);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Caps this process's address space a few mebibytes above what it maps now: a new thread's
// stack (8 MiB) no longer fits, small allocations still do.
bool leaveNoRoomForThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            // The kernel reports this value in kB. Parsing skips the blanks after the label and
            // stops at the unit: 20,000 kB become 20,480,000 bytes, and the limit lands 4,194,304
            // above that.
            const rlim_t mapped = std::stoull(line.substr(7)) * 1024;
            // Only the soft limit is lowered. Where the hard limit is already finite, an
            // unprivileged process may not raise it, the call fails and the caller sees false.
            const rlimit limit{mapped + (4u << 20), RLIM_INFINITY};
            return ::setrlimit(RLIMIT_AS, &limit) == 0;
        }
    }
    // Reached when the status file cannot be opened or has no such line, as on systems without
    // Linux's procfs.
    return false;
}

// Helpers only share the work: when none can start, this thread does all of it.
TEST(PngWriter, WritesAllWhenNoHelperThreadCanStart) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' runtimes map more than an address-space cap allows";
    }
    // Built before the cap, so its 180,000 bytes are already mapped when the room is measured.
    const Image image = makeImage(200, 300, 3, Pixels::structured, 200);
    // Runs the block in a child process, which keeps the cap away from the other tests.
    EXPECT_EXIT(
        {
            bool whole = false;
            try {
                if (leaveNoRoomForThreads()) {
                    const auto decoded = test::readPng(writePng(image.raster(), 1, {}, {2000, 4}));
                    whole = decoded && decoded->pixels == image.pixels;
                }
            } catch (...) {
            }
            std::_Exit(whole ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The upright image by the EXIF rule, pixel by pixel.
Image turned(const Image& stored, int orientation) {
    // Orientations 5 to 8 exchange the axes, so the shown image takes its width from the stored
    // height.
    const bool swap = orientation >= 5;
    Image shown{swap ? stored.height : stored.width, swap ? stored.width : stored.height,
                stored.channels, Bytes(stored.pixels.size())};
    const std::uint32_t w = stored.width;
    const std::uint32_t h = stored.height;
    for (std::uint32_t y = 0; y < shown.height; ++y) {
        for (std::uint32_t x = 0; x < shown.width; ++x) {
            // Maps a shown pixel to its stored source, indexed by orientation; entry 0 repeats
            // entry 1. For a stored image of 37 by 23 and orientation 6, shown (0, 0) reads stored
            // (0, 22), the bottom left corner. Entries not selected may wrap below zero, which is
            // defined for unsigned values and harmless as they are not used.
            const std::uint32_t table[9][2] = {
                {x, y},         {x, y}, {w - 1 - x, y}, {w - 1 - x, h - 1 - y},
                {x, h - 1 - y}, {y, x}, {y, h - 1 - x}, {w - 1 - y, h - 1 - x},
                {w - 1 - y, x}};
            const auto [sx, sy] = table[orientation];
            for (std::uint32_t c = 0; c < stored.channels; ++c) {
                shown.pixels[(std::size_t{y} * shown.width + x) * shown.channels + c] =
                    stored.pixels[(std::size_t{sy} * w + sx) * stored.channels + c];
            }
        }
    }
    return shown;
}

TEST(PngWriter, TurnsRowsUprightByEveryOrientation) {
    for (std::uint32_t channels = 1; channels <= 4; ++channels) {
        // Unequal sides reveal a missed exchange of width and height, and noise makes a misplaced
        // pixel very likely to show.
        const Image image = makeImage(37, 23, channels, Pixels::noisy, channels);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " orientation " +
                         std::to_string(orientation));
            // Pieces of a few rows: every piece gathers its own rows and the one above.
            const Bytes png = writePng(image.raster(), orientation, {}, {200, 2});
            const auto decoded = test::readPng(png);
            ASSERT_TRUE(decoded.has_value());
            const Image expected = turned(image, orientation);
            EXPECT_EQ(decoded->width, expected.width);
            EXPECT_EQ(decoded->height, expected.height);
            EXPECT_TRUE(decoded->pixels == expected.pixels);
        }
    }
}

TEST(Orientation, PlacesDecodedStripsUpright) {
    for (std::uint32_t channels = 1; channels <= 4; ++channels) {
        const Image image = makeImage(29, 17, channels, Pixels::noisy, 10 + channels);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " orientation " +
                         std::to_string(orientation));
            const Image expected = turned(image, orientation);
            // Turning only moves pixels, so the size is the same for every orientation.
            Bytes upright(image.pixels.size());
            // Strips of uneven heights, as a decoder hands them over.
            const Raster shape = image.raster();
            // Heights run 1, 3, 5, 2, 4, 6, and the last is cut to the 2 rows left of 17. The
            // order in the step matters: first must advance by the height just used before height
            // changes.
            for (std::uint32_t first = 0, height = 1; first < image.height;
                 first += height, height = height % 5 + 2) {
                const std::uint32_t count = std::min(height, image.height - first);
                // The source pointer starts at the strip's own first row, while first and the
                // shape of the whole image tell where that strip belongs.
                placeStoredRows(image.pixels.data() + shape.stride * first, shape.stride, first,
                                count, shape, orientation, upright.data());
            }
            EXPECT_TRUE(upright == expected.pixels);
        }
    }
}

TEST(PngWriter, WritesOnlyHeaderProfilePixelsAndEnd) {
    const Image image = makeImage(64, 40, 3, Pixels::structured, 5);
    const Bytes profile = randomBytes(700, 6);
    const Bytes png = writePng(image.raster(), 1, profile, {1024, 2});
    const auto decoded = test::readPng(png);
    ASSERT_TRUE(decoded.has_value());
    // Header, profile, at least one data chunk and the end make four; the fatal check also guards
    // the indexing below.
    ASSERT_GE(decoded->chunks.size(), 4u);
    EXPECT_EQ(decoded->chunks[0].type, "IHDR");
    EXPECT_EQ(decoded->chunks[1].type, "iCCP");
    for (std::size_t i = 2; i + 1 < decoded->chunks.size(); ++i) {
        EXPECT_EQ(decoded->chunks[i].type, "IDAT");
    }
    EXPECT_EQ(decoded->chunks.back().type, "IEND");

    const Bytes& iccp = decoded->chunks[1].data;
    const std::string name{"ICC Profile"};
    // The name takes bytes 0 to 10, its terminator byte 11 and the compression method byte 12, so
    // the compressed profile starts at byte 13 and must not be empty.
    ASSERT_GT(iccp.size(), name.size() + 2);
    EXPECT_EQ(std::string(iccp.begin(), iccp.begin() + static_cast<long>(name.size())), name);
    EXPECT_EQ(iccp[name.size()], 0);     // end of the name
    EXPECT_EQ(iccp[name.size() + 1], 0); // deflate
    // The profile is a zlib stream with its own header and checksum, unlike the raw Deflate
    // streams tested above.
    const auto inflated = test::inflateStream(
        std::span<const std::uint8_t>(iccp).subspan(name.size() + 2), test::Framing::zlib);
    ASSERT_TRUE(inflated.has_value());
    EXPECT_EQ(*inflated, profile);

    // An empty profile must leave the chunk out altogether, not write an empty one.
    const Bytes plain = writePng(image.raster(), 1, {}, {});
    const auto withoutProfile = test::readPng(plain);
    ASSERT_TRUE(withoutProfile.has_value());
    for (const auto& chunk : withoutProfile->chunks) {
        EXPECT_NE(chunk.type, "iCCP");
    }
}

} // namespace
} // namespace fernpaste::image
