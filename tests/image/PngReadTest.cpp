// Our own PNG read against libvips' (libpng) on the same bytes: the same pixels and profile
// where it reads, and the same answer as libvips' road wherever it leaves the file to it.

#include "image/PngRead.h"

#include "image/ByteBuffer.h"
#include "image/ClipboardPNG.h"
#include "image/Vips.h"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <zlib.h>

namespace fernpaste::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The channel count runs from 1 to 4: grey, grey with alpha, RGB, RGBA. It also serves as bytes
// per pixel, as samples are eight bits here.
struct Shape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
};

// Smooth ramps with noise on top, so that every filter has something to predict.
Bytes samples(Shape shape, std::uint32_t seed) {
    // A fixed seed gives the same pixels on each run. The engine's output is set by the C++
    // standard, and taking a remainder avoids distributions, whose results may differ between
    // libraries.
    std::mt19937 random{seed};
    Bytes pixels(std::size_t{shape.width} * shape.height * shape.channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::size_t x = i / shape.channels % shape.width;
        const std::size_t y = i / shape.channels / shape.width;
        // The sum passes 255 and wraps in the cast. The channel term sets neighbouring bytes 70
        // apart, so a reader that steps by the wrong pixel width shows up.
        pixels[i] =
            static_cast<std::uint8_t>(x * 3 + y * 5 + i % shape.channels * 70 + random() % 24);
    }
    return pixels;
}

// Picks whichever of left, above and upper left is nearest to a + b - c, with ties going in that
// order. For a = 10, b = 20, c = 15 the estimate is 15, so c wins. The arithmetic stays in int,
// since the estimate can leave the byte range.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Each row filtered by `filterOf(y)`, as the format defines the five filters.
Bytes filteredRows(const Bytes& pixels, Shape shape, int (*filterOf)(std::uint32_t, Shape)) {
    const std::size_t rowBytes = std::size_t{shape.width} * shape.channels;
    Bytes out;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        const int filter = filterOf(y, shape);
        // The filter number goes ahead of its row, so each row takes rowBytes + 1 bytes in the
        // output.
        out.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const std::size_t at = y * rowBytes + i;
            // Left, above and upper left are taken from the original pixels, not the filtered
            // ones, because that is what a decoder has rebuilt by then. Neighbours outside the
            // image count as zero.
            const int a = i >= shape.channels ? pixels[at - shape.channels] : 0;
            const int b = y > 0 ? pixels[at - rowBytes] : 0;
            const int c = y > 0 && i >= shape.channels ? pixels[at - rowBytes - shape.channels] : 0;
            // Indexed by filter number: none, sub, up, average, Paeth. The average is formed in
            // int so its sum does not wrap. The cast below takes the difference modulo 256: a
            // pixel of 5 with a prediction of 250 is stored as 11.
            const std::array<int, 5> predicted{0, a, b, (a + b) / 2, paeth(a, b, c)};
            out.push_back(static_cast<std::uint8_t>(
                pixels[at] - predicted.at(static_cast<std::size_t>(filter % 5))));
        }
    }
    return out;
}

Bytes zlibOf(const Bytes& raw) {
    // Room for the worst case; compress2 then replaces `size` with the length it really wrote, and
    // the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Holds neither length nor CRC. pngFile works both out, so a test can change a chunk and still get
// a well-formed one.
struct Chunk {
    std::string type;
    Bytes data;
};

Bytes pngFile(const std::vector<Chunk>& chunks) {
    Bytes png{137, 80, 78, 71, 13, 10, 26, 10};
    for (const Chunk& chunk : chunks) {
        put32(png, static_cast<std::uint32_t>(chunk.data.size()));
        // Taken after the length field, since a chunk's CRC covers its type and data but not its
        // length.
        const std::size_t start = png.size();
        png.insert(png.end(), chunk.type.begin(), chunk.type.end());
        png.insert(png.end(), chunk.data.begin(), chunk.data.end());
        put32(png, static_cast<std::uint32_t>(
                       crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
    }
    return png;
}

Chunk ihdr(Shape shape, std::uint8_t interlace = 0) {
    // Indexed by channel count, and slot 0 is a filler. Two channels map to type 4 and three to
    // type 2, so the types do not rise with the count.
    static constexpr std::array<std::uint8_t, 5> kColourType{0, 0, 4, 2, 6};
    Bytes data;
    put32(data, shape.width);
    put32(data, shape.height);
    // Bit depth 8, the colour type, then the one compression method and filter method PNG defines,
    // and the interlace flag.
    data.insert(data.end(), {8, kColourType.at(shape.channels), 0, 0, interlace});
    return {"IHDR", data};
}

// IHDR, the zlib stream cut into IDAT chunks of `idatBytes`, IEND.
std::vector<Chunk> plainChunks(Shape shape, const Bytes& stream, std::size_t idatBytes = 4000) {
    std::vector<Chunk> chunks{ihdr(shape)};
    // A stream of 9000 bytes gives chunks of 4000, 4000 and 1000. The cuts ignore the zlib
    // structure, so a reader has to join the chunks before it can make sense of them.
    for (std::size_t at = 0; at < stream.size(); at += idatBytes) {
        const auto end =
            stream.begin() + static_cast<long>(std::min(stream.size(), at + idatBytes));
        chunks.push_back({"IDAT", Bytes(stream.begin() + static_cast<long>(at), end)});
    }
    chunks.push_back({"IEND", {}});
    return chunks;
}

// For three channels the rows run 3, 4, 0, 1, 2 and round again. Over channel counts 1 to 4, each
// filter but "none" gets a turn on the first row, where nothing lies above.
int everyFilterInTurn(std::uint32_t y, Shape shape) {
    // The first row starts on a different filter for each channel count.
    return static_cast<int>((y + shape.channels) % 5);
}

Bytes vipsPixels(const Bytes& png) {
    const VipsImagePtr image{vips_image_new_from_buffer(png.data(), png.size(), "", nullptr)};
    // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. The
    // failure is recorded and an empty result keeps the null image from being used.
    EXPECT_NE(image, nullptr);
    if (!image) {
        return {};
    }
    size_t size = 0;
    // The buffer from libvips belongs to the caller; the owner holds it while the bytes are copied
    // into the result.
    const GPtr<std::uint8_t> memory{
        static_cast<std::uint8_t*>(vips_image_write_to_memory(image.get(), &size))};
    return {memory.get(), memory.get() + size};
}

// Our road's pixels, unfiltered in place as the converter does it; nothing where it leaves
// the file to libvips.
std::optional<Bytes> plainPixels(const Bytes& bytes) {
    // Both steps may decline: readPlainPng on the file's structure, inflateRows on the stream.
    // Either way the caller sees nullopt, so a test cannot tell which one it was.
    const std::optional<PlainPng> png = readPlainPng(bytes);
    if (!png) {
        return std::nullopt;
    }
    std::optional<ByteBuffer> rows = inflateRows(*png);
    if (!rows) {
        return std::nullopt;
    }
    const std::size_t rowBytes = png->rowBytes();
    // Room for one filtered row with its filter byte, used again for each row.
    Bytes filtered(rowBytes + 1);
    for (std::uint32_t y = 0; y < png->height; ++y) {
        // The row is copied out first because its source and its target overlap. With 9 bytes a
        // row, row 2 is read from 20 and written to 18 through 26, short of row 3's source at 30,
        // so no unread row is overwritten.
        std::copy_n(rows->data() + (rowBytes + 1) * y, rowBytes + 1, filtered.begin());
        // The row above is passed in its finished place, already unfiltered, as the predictions
        // need. The first row has none and passes null.
        unfilterRow(filtered.data(), y > 0 ? rows->data() + rowBytes * (y - 1) : nullptr, rowBytes,
                    png->channels, rows->data() + rowBytes * y);
    }
    // Dropping the filter bytes leaves the pixels shorter than the buffer, so its last `height`
    // bytes are left out.
    return Bytes(rows->data(), rows->data() + rowBytes * png->height);
}

// The format is a file suffix, with saver options in brackets where needed, such as
// ".png[interlace]". If saving fails, buffer and length keep their null and zero and the result is
// empty.
Bytes save(VipsImage* image, const std::string& format) {
    void* buffer = nullptr;
    size_t length = 0;
    EXPECT_EQ(vips_image_write_to_buffer(image, format.c_str(), &buffer, &length, nullptr), 0);
    const GPtr<std::uint8_t> owned{static_cast<std::uint8_t*>(buffer)};
    return {owned.get(), owned.get() + length};
}

VipsImagePtr vipsImage(const Bytes& pixels, Shape shape) {
    // The copying variant matters: tests pass temporaries as `pixels`, and the image outlives
    // them.
    VipsImage* image = vips_image_new_from_memory_copy(
        pixels.data(), pixels.size(), static_cast<int>(shape.width), static_cast<int>(shape.height),
        static_cast<int>(shape.channels), VIPS_FORMAT_UCHAR);
    // Raw memory says nothing about colour, so the meaning is set by hand. Savers and colour
    // transforms go by it.
    image->Type = shape.channels >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    return VipsImagePtr{image};
}

class PngRead : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, since the tests call libvips directly.
    static void SetUpTestSuite() { ASSERT_TRUE(startVips()); }
};

TEST_F(PngRead, ReadsWhatLibvipsReadsForEveryColourTypeAndFilter) {
    for (std::uint32_t channels = 1; channels <= 4; ++channels) {
        // Odd widths, and a row narrower than most vector registers.
        for (const Shape shape : {Shape{61, 37, channels}, Shape{3, 9, channels}}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << shape.width << " wide");
            // The known pixels are the yardstick for both readers, so a mistake they shared would
            // still be caught.
            const Bytes pixels = samples(shape, channels);
            const std::vector<std::pair<std::string, Bytes>> files{
                {"ours, all five filters",
                 pngFile(
                     plainChunks(shape, zlibOf(filteredRows(pixels, shape, everyFilterInTurn))))},
                {"libpng's adaptive filters",
                 save(vipsImage(pixels, shape).get(), ".png[filter=248]")},
            };
            for (const auto& [name, bytes] : files) {
                SCOPED_TRACE(name);
                const std::optional<Bytes> ours = plainPixels(bytes);
                // ASSERT stops here on failure, because the next line dereferences the optional.
                ASSERT_TRUE(ours.has_value());
                EXPECT_EQ(*ours, pixels);
                EXPECT_EQ(vipsPixels(bytes), pixels);
                // The last leg goes through the whole conversion and lets libvips decode the PNG
                // that comes out.
                const Conversion conversion = clipboardPNG(bytes);
                ASSERT_EQ(conversion.outcome, Conversion::Outcome::png);
                EXPECT_EQ(vipsPixels(conversion.png), pixels);
            }
        }
    }
}

TEST_F(PngRead, KeepsTheProfileLibvipsKeeps) {
    const Shape shape{16, 8, 3};
    const VipsImagePtr plain = vipsImage(samples(shape, 5), shape);
    VipsImage* wide = nullptr;
    // Converting from sRGB to P3 leaves the P3 profile attached to the image, and saving it then
    // puts that profile into the PNG.
    ASSERT_EQ(vips_icc_transform(plain.get(), &wide, "p3", "input_profile", "srgb", nullptr), 0);
    // The temporary owner releases the transformed image at the end of this statement, by which
    // time the file's bytes have been copied out.
    const Bytes bytes = save(VipsImagePtr{wide}.get(), ".png");
    const std::optional<PlainPng> png = readPlainPng(bytes);
    ASSERT_TRUE(png.has_value());
    // Without a profile here, the comparison below would have nothing to show.
    ASSERT_FALSE(png->iccProfile.empty());

    const VipsImagePtr read{vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)};
    ASSERT_NE(read, nullptr);
    const void* profile = nullptr;
    size_t length = 0;
    ASSERT_EQ(vips_image_get_blob(read.get(), VIPS_META_ICC_NAME, &profile, &length), 0);
    // The blob still belongs to `read`, so it is copied into Bytes for the comparison while that
    // image is alive.
    const auto* data = static_cast<const std::uint8_t*>(profile);
    EXPECT_EQ(png->iccProfile, Bytes(data, data + length));
}

TEST_F(PngRead, DamageGetsTheAnswerLibvipsRoadMeans) {
    const Shape shape{40, 30, 3};
    const Bytes rows = filteredRows(samples(shape, 9), shape, everyFilterInTurn);
    const Bytes stream = zlibOf(rows);
    const Bytes good = pngFile(plainChunks(shape, stream));
    // Edits a fresh chunk list and then builds the file, so lengths and CRCs fit the edited chunks
    // and the edit is the sole damage.
    const auto changed = [&](auto&& change) {
        std::vector<Chunk> chunks = plainChunks(shape, stream);
        change(chunks);
        return pngFile(chunks);
    };
    Bytes badFilter = rows;
    // Each row takes 40 * 3 + 1 = 121 bytes, so index 847 is the filter byte of row 7. The defined
    // filters are 0 to 4, which makes 5 the first unknown one.
    badFilter.at((shape.width * 3 + 1) * 7) = 5;
    Bytes badCrc = good;
    // The signature takes 8 bytes, then the header chunk's length and type 4 each and its data 13,
    // so the CRC fills bytes 29 to 32 and this is its last.
    badCrc.at(32) ^= 1; // the header's CRC
    Bytes badAdler = stream;
    // A zlib stream ends with its four Adler-32 bytes, so the compressed data itself stays intact.
    badAdler.at(badAdler.size() - 1) ^= 1;
    using Outcome = Conversion::Outcome;
    const struct {
        std::string name;
        Bytes bytes;
        // What libvips' road answers (libpng checks CRCs there but not the Adler-32, reads no
        // further than the rows, and minds missing rows but not extra ones). It refuses
        // missing rows only nearly always: its decoding threads now and then lose the error.
        Outcome outcome;
        // Whether our reader takes it, rather than leaving it to libvips or refusing it.
        bool readHere;
    } cases[] = {
        {"bad CRC", badCrc, Outcome::notAnImage, false},
        {"bad Adler-32", pngFile(plainChunks(shape, badAdler)), Outcome::png, true},
        {"stream cut short", pngFile(plainChunks(shape, Bytes(stream.begin(), stream.end() - 40))),
         Outcome::notAnImage, false},
        {"fewer rows than the header says", changed([&](std::vector<Chunk>& chunks) {
             // The data still holds 30 rows, one fewer than this header promises.
             chunks[0] = ihdr({40, 31, 3});
         }),
         Outcome::notAnImage, false},
        {"more rows than the header says", changed([&](std::vector<Chunk>& chunks) {
             // Here one row is left over after the last one the header announces.
             chunks[0] = ihdr({40, 29, 3});
         }),
         Outcome::png, true},
        {"unknown filter", pngFile(plainChunks(shape, zlibOf(badFilter))), Outcome::notAnImage,
         false},
        {"no IEND", changed([](std::vector<Chunk>& chunks) { chunks.pop_back(); }), Outcome::png,
         false},
        {"file cut in half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
         Outcome::notAnImage, false},
        {"unknown critical chunk before the rows", changed([](std::vector<Chunk>& chunks) {
             // Goes right behind IHDR. The capital first letter marks a chunk as critical, meaning
             // a reader that does not know it may not skip it.
             chunks.insert(chunks.begin() + 1, Chunk{"ABCD", {1, 2}});
         }),
         Outcome::notAnImage, false},
    };
    // The undamaged file must be read here, or the cases that expect a refusal would prove
    // nothing.
    EXPECT_TRUE(plainPixels(good).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // plainPixels does not look at what unfilterRow returns, so for the unknown filter the
        // refusal has to come from readPlainPng or inflateRows.
        EXPECT_EQ(plainPixels(c.bytes).has_value(), c.readHere);
        EXPECT_EQ(clipboardPNG(c.bytes).outcome, c.outcome);
    }
}

TEST_F(PngRead, LeavesTheUnusualToLibvips) {
    const Shape shape{24, 16, 3};
    const Bytes pixels = samples(shape, 3);
    const VipsImagePtr image = vipsImage(pixels, shape);
    // Puts one extra chunk between IHDR and the image data, where tRNS has to stand. The rest of
    // the file is one our reader would take.
    const auto with = [&](Chunk chunk) {
        std::vector<Chunk> chunks =
            plainChunks(shape, zlibOf(filteredRows(pixels, shape, everyFilterInTurn)));
        chunks.insert(chunks.begin() + 1, std::move(chunk));
        return pngFile(chunks);
    };
    VipsImage* wide = nullptr;
    // With "shift" the values are scaled up to the 16-bit range; a plain cast would leave them
    // between 0 and 255, nearly black.
    ASSERT_EQ(vips_cast(image.get(), &wide, VIPS_FORMAT_USHORT, "shift", TRUE, nullptr), 0);
    const VipsImagePtr sixteen{wide};
    // Tells the saver that this is 16-bit RGB, so the PNG is written with that depth.
    sixteen->Type = VIPS_INTERPRETATION_RGB16;
    const struct {
        std::string name;
        Bytes bytes;
        // The shape after conversion, which may differ from the input: the quarter turn swaps
        // 24x16 to 16x24, and a width of 4100 comes down to 4096.
        Shape out;
    } cases[] = {
        {"interlaced", save(image.get(), ".png[interlace]"), {24, 16, 3}},
        {"sixteen bits", save(sixteen.get(), ".png"), {24, 16, 3}},
        // Pure white becomes transparent: libvips adds an alpha band.
        {"transparent colour", with({"tRNS", {0, 255, 0, 255, 0, 255}}), {24, 16, 4}},
        // EXIF orientation 6: libvips turns the image a quarter.
        {"EXIF orientation",
         with({"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3,
                        0,   0,   0, 1,  0, 6, 0, 0, 0, 0, 0,    0,    0, 0}}),
         {16, 24, 3}},
        {"side over the cap",
         save(vipsImage(Bytes(4100 * 2, 7), {4100, 2, 1}).get(), ".png"),
         {4096, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // readPlainPng itself must decline, before any pixel data is inflated.
        EXPECT_FALSE(readPlainPng(c.bytes).has_value());
        const Conversion conversion = clipboardPNG(c.bytes);
        // Declining must not cost the user the image: the conversion as a whole still yields a
        // PNG.
        ASSERT_EQ(conversion.outcome, Conversion::Outcome::png);
        const VipsImagePtr out{
            vips_image_new_from_buffer(conversion.png.data(), conversion.png.size(), "", nullptr)};
        ASSERT_NE(out, nullptr);
        // Size and band count are compared, not pixels. They are enough to show that the turn, the
        // added alpha and the cap took effect.
        EXPECT_EQ(out->Xsize, static_cast<int>(c.out.width));
        EXPECT_EQ(out->Ysize, static_cast<int>(c.out.height));
        EXPECT_EQ(out->Bands, static_cast<int>(c.out.channels));
    }
}

} // namespace
} // namespace fernpaste::image
