/*
 * Checks that clipboardPNG turns image bytes into an upright PNG of limited size, or refuses them.
 * Most tests make a picture in memory, encode it with save or makeHeicGrid, convert it, and decode
 * the result with readBack. The outcome is compared as Pixels with an independent decoder:
 * libvips, libvips' thumbnail or libheif. Further tests check metadata, damaged input, and input
 * that arrives through a BytePipe from another thread. Tests that use libvips need startVips
 * first, which the fixture calls for its suite.
 */
#include "image/ClipboardPNG.h"

#include "image/HeifGridLayout.h"
#include "image/Vips.h"
#include "tests/image/HeicGrid.h"
#include "tests/image/PngReader.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <zlib.h>

namespace fernpaste::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight-bit samples, interleaved by pixel and packed row after row with no padding. Equality
// covers the dimensions as well as the samples, so a turned picture cannot pass for the stored
// one.
struct Pixels {
    int width = 0;
    int height = 0;
    int bands = 0;
    Bytes data;
    bool operator==(const Pixels&) const = default;
};

// Every pixel differs from every other, so any turn or mirror shows.
VipsImagePtr distinctImage(int width, int height, int bands) {
    Bytes data(static_cast<std::size_t>(width * height * bands));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int b = 0; b < bands; ++b) {
                // Colour values wrap at 256 in the cast below. Alpha stays between 40 and 239, so
                // no pixel is fully clear or fully opaque and an alpha channel that was dropped or
                // flattened would show.
                const int value = b == 3 ? 40 + (x * 13 + y * 7) % 200 : (x * 37 + y * 91 + b * 60);
                data[static_cast<std::size_t>((y * width + x) * bands + b)] =
                    static_cast<std::uint8_t>(value);
            }
        }
    }
    // The copying variant is needed because data is gone when the function returns.
    VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height,
                                                       bands, VIPS_FORMAT_UCHAR);
    // Raw memory does not say what its bands mean: three or four are declared sRGB, fewer grey.
    image->Type = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    return VipsImagePtr{image};
}

VipsImagePtr noisyImage(int width, int height, std::uint32_t seed) {
    // A fixed seed gives the same picture on every run, and two calls with equal arguments give
    // equal images.
    std::mt19937 random{seed};
    Bytes data(static_cast<std::size_t>(width * height * 3));
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A ramp along the pixel index plus 0 to 31 of noise for each channel. Sums above 255
        // wrap, so 250 + 10 becomes 4.
        data[i] = static_cast<std::uint8_t>((i / 3 % 256) + random() % 32);
    }
    VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, 3,
                                                       VIPS_FORMAT_UCHAR);
    image->Type = VIPS_INTERPRETATION_sRGB;
    return VipsImagePtr{image};
}

VipsImagePtr withOrientation(VipsImage* image, int orientation) {
    // The tag is set on a copy, so one source image can be given several orientations in turn. The
    // pixels stay as stored; only the metadata says how to show them.
    VipsImage* copy = nullptr;
    EXPECT_EQ(vips_copy(image, &copy, nullptr), 0);
    vips_image_set_int(copy, VIPS_META_ORIENTATION, orientation);
    return VipsImagePtr{copy};
}

// The format is a libvips suffix, with saver options in brackets. A failed save is recorded as a
// test failure and gives empty bytes, so the caller carries on.
Bytes save(VipsImage* image, const std::string& format) {
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_image_write_to_buffer(image, format.c_str(), &buffer, &length, nullptr) != 0) {
        ADD_FAILURE() << "cannot save " << format << ": " << vips_error_buffer();
        // Cleared after it is reported, because libvips appends to this buffer and the old text
        // would turn up in later messages.
        vips_error_clear();
        return {};
    }
    // The saver allocates the buffer and leaves it to the caller, so owned holds it while the
    // bytes are copied out.
    const GPtr<std::uint8_t> owned{static_cast<std::uint8_t*>(buffer)};
    return {owned.get(), owned.get() + length};
}

Pixels pixelsOf(VipsImage* image) {
    size_t size = 0;
    // Writing to memory runs the whole libvips pipeline behind the image. For eight-bit images the
    // size is width x height x bands: 6 x 4 x 3 gives 72 bytes.
    const GPtr<std::uint8_t> memory{
        static_cast<std::uint8_t*>(vips_image_write_to_memory(image, &size))};
    return {image->Xsize, image->Ysize, image->Bands, Bytes(memory.get(), memory.get() + size)};
}

// What libvips itself decodes from the bytes, unturned, as eight-bit sRGB or grey.
Pixels vipsDecode(const Bytes& bytes) {
    // libvips keeps a pointer to these bytes and decodes lazily, so they have to outlive the
    // pixelsOf call below.
    VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    EXPECT_NE(raw, nullptr);
    VipsImagePtr image{raw};
    VipsImage* converted = nullptr;
    EXPECT_EQ(vips_colourspace(
                  image.get(), &converted,
                  image->Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr),
              0);
    return pixelsOf(VipsImagePtr{converted}.get());
}

Pixels thumbnailReference(const Bytes& bytes) {
    VipsImage* out = nullptr;
    // 4096 bounds both sides, since the height defaults to the width, and VIPS_SIZE_DOWN leaves
    // smaller pictures at their size. The thumbnail call also applies the orientation tag, so the
    // result is already upright. The cast only satisfies the C signature.
    EXPECT_EQ(vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out,
                                    4096, "size", VIPS_SIZE_DOWN, nullptr),
              0);
    return pixelsOf(VipsImagePtr{out}.get());
}

// An independent model of the EXIF orientations 1 to 8. For each pixel of the upright picture it
// works out which stored pixel belongs there. Orientations 5 to 8 exchange width and height.
Pixels turned(const Pixels& stored, int orientation) {
    const bool swap = orientation >= 5;
    Pixels shown{swap ? stored.height : stored.width, swap ? stored.width : stored.height,
                 stored.bands, Bytes(stored.data.size())};
    const int w = stored.width;
    const int h = stored.height;
    for (int y = 0; y < shown.height; ++y) {
        for (int x = 0; x < shown.width; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y, sy = x;
                break;
            case 6:
                // With a stored 6 x 4 picture the shown one is 4 x 6. Its top left takes stored
                // (0, 3), the bottom left, and its top right (3, 0) takes stored (0, 0): a quarter
                // turn clockwise.
                sx = y, sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break;
            case 8:
                // The opposite quarter turn: for the same 6 x 4 picture the shown top left takes
                // stored (5, 0), the top right.
                sx = w - 1 - y, sy = x;
                break;
            // Orientation 1 is stored upright already, so the coordinates stay equal.
            default:
                break;
            }
            for (int b = 0; b < stored.bands; ++b) {
                // The target index uses the shown width and the source index the stored one; they
                // differ when the sides are exchanged.
                shown.data[static_cast<std::size_t>((y * shown.width + x) * shown.bands + b)] =
                    stored.data[static_cast<std::size_t>((sy * w + sx) * stored.bands + b)];
            }
        }
    }
    return shown;
}

// Our PNG read back twice: by the tests' own reader and by libvips (libpng).
Pixels readBack(const Bytes& png) {
    const auto ours = test::readPng(png);
    EXPECT_TRUE(ours.has_value());
    // EXPECT does not end the function, so an unreadable PNG returns empty Pixels, which then fail
    // the caller's comparison.
    if (!ours) {
        return {};
    }
    const Pixels pixels{static_cast<int>(ours->width), static_cast<int>(ours->height),
                        static_cast<int>(ours->channels), ours->pixels};
    // Failing on warnings makes libvips refuse a PNG that libpng would otherwise read with a
    // complaint.
    VipsImage* raw = vips_image_new_from_buffer(png.data(), png.size(), "", "fail_on",
                                                VIPS_FAIL_ON_WARNING, nullptr);
    EXPECT_NE(raw, nullptr);
    if (raw != nullptr) {
        EXPECT_TRUE(pixelsOf(VipsImagePtr{raw}.get()) == pixels);
    }
    return pixels;
}

// Chunk types in the order they were read, repeats included; an unreadable PNG gives an empty
// list.
std::vector<std::string> chunkTypes(const Bytes& png) {
    const auto decoded = test::readPng(png);
    std::vector<std::string> types;
    if (decoded) {
        for (const auto& chunk : decoded->chunks) {
            types.push_back(chunk.type);
        }
    }
    return types;
}

// The PNG, when the conversion gave one.
std::optional<Bytes> pngOf(const Bytes& bytes) {
    Conversion conversion = clipboardPNG(bytes);
    if (conversion.outcome != Conversion::Outcome::png) {
        return std::nullopt;
    }
    return std::move(conversion.png);
}

class ClipboardPNG : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The image helpers call libvips directly, so it has
    // to be started by then.
    static void SetUpTestSuite() { ASSERT_TRUE(startVips()); }
};

TEST_F(ClipboardPNG, TurnsEveryOrientationUprightOnce) {
    // Sides of different length make a missed exchange of width and height visible.
    const VipsImagePtr image = distinctImage(6, 4, 3);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const Bytes jpeg = save(withOrientation(image.get(), orientation).get(), ".jpg[Q=100]");
        const auto png = pngOf(jpeg);
        ASSERT_TRUE(png.has_value());
        // The expectation starts from libvips' decoding of the same JPEG and not from the source
        // image, so coding loss is the same on both sides and the comparison can be exact.
        EXPECT_TRUE(readBack(*png) == turned(vipsDecode(jpeg), orientation));
    }
}

TEST_F(ClipboardPNG, CapsTheLongerSideAndKeepsTheAspect) {
    struct Case {
        int width, height, orientation;
        int expectedWidth, expectedHeight;
    };
    // The expected sides are rounded to the nearest pixel. 5000 x 100 shrinks by 4096 / 5000, so
    // 100 becomes 81.92 and then 82. With orientation 6 the same picture is shown as 82 x 4096.
    // For 9000 x 30, the short side becomes 13.65 and then 14. A side of exactly 4096 is left
    // alone and 4097 is already scaled.
    const std::vector<Case> cases{
        {300, 200, 1, 300, 200},  {4096, 10, 1, 4096, 10}, {5000, 100, 1, 4096, 82},
        {100, 4500, 1, 91, 4096}, {4097, 40, 1, 4096, 40}, {5000, 100, 6, 82, 4096},
        {9000, 30, 8, 14, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " orientation " +
                     std::to_string(c.orientation));
        const VipsImagePtr image = distinctImage(c.width, c.height, 3);
        // libvips keeps orientation in JPEG's EXIF, not in PNG.
        const Bytes input = save(withOrientation(image.get(), c.orientation).get(),
                                 c.orientation == 1 ? ".png" : ".jpg[Q=100]");
        const auto png = pngOf(input);
        ASSERT_TRUE(png.has_value());
        const Pixels out = readBack(*png);
        EXPECT_EQ(out.width, c.expectedWidth);
        EXPECT_EQ(out.height, c.expectedHeight);
        // Scaled exactly as libvips' thumbnail scales: no cheaper resampling.
        EXPECT_TRUE(out == thumbnailReference(input));
    }
}

TEST_F(ClipboardPNG, DecodesEachPhoneFormat) {
    const VipsImagePtr image = distinctImage(48, 32, 3);
    std::vector<std::string> formats{".jpg[Q=90]", ".png", ".webp[lossless]", ".gif", ".tif"};
    // The HEIC saver is an optional part of libvips, so the format is added when this build has
    // it.
    if (vips_type_find("VipsOperation", "heifsave_buffer") != 0) {
        formats.emplace_back(".heic[Q=80]");
    }
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const Bytes input = save(image.get(), format);
        const auto png = pngOf(input);
        ASSERT_TRUE(png.has_value());
        // Lossy formats are compared with libvips' reading of the same bytes, so equality holds
        // without a tolerance.
        EXPECT_TRUE(readBack(*png) == vipsDecode(input));
    }
}

// Stored quadrants of four colours, so a turn shows through lossy coding.
constexpr std::array<std::array<std::uint8_t, 3>, 4> kQuadrants{
    {{220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {240, 240, 240}}};

Bytes quadrants(std::uint32_t width, std::uint32_t height) {
    Bytes rgb(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Each division gives 0 for the first half and 1 for the second, so the index is twice
            // the row half plus the column half. At 1100 x 700, x = 549 still gives 0 and x = 550
            // gives 1; pixel (550, 350) takes colour 3.
            const auto& colour = kQuadrants[(y * 2 / height) * 2 + x * 2 / width];
            std::copy(colour.begin(), colour.end(),
                      rgb.begin() + static_cast<long>((std::size_t{y} * width + x) * 3));
        }
    }
    return rgb;
}

TEST_F(ClipboardPNG, TurnsHeicGridsAsIphonesWriteThemOnce) {
    // Grids of tiles cropped at the right and bottom, turned by `irot` and told again by
    // EXIF: the turn happens once.
    struct Case {
        int quarterTurns;
        int exifOrientation;
        // The stored quadrant (0 top left, 1 top right, 2 bottom left, 3 bottom right) seen at
        // each corner of the upright picture, in the same order.
        std::array<int, 4> seen;
    };
    // irot counts quarter turns anticlockwise, so 3 is one turn clockwise and agrees with EXIF 6:
    // the stored bottom left, 2, appears at the top left. Applying both would give a half turn.
    // The last case passes 0 for EXIF and expects the same picture as the first, so irot alone has
    // to do the turning.
    const std::vector<Case> cases{
        {3, 6, {2, 0, 3, 1}}, {1, 8, {1, 3, 0, 2}}, {2, 3, {3, 2, 1, 0}},
        {0, 0, {0, 1, 2, 3}}, {3, 0, {2, 0, 3, 1}},
    };
    // Tiles of 512 need three columns and two rows for 1100 x 700. The last column keeps 76 pixels
    // of its width and the last row 188 of its height.
    const std::uint32_t width = 1100;
    const std::uint32_t height = 700;
    const Bytes rgb = quadrants(width, height);
    for (const Case& c : cases) {
        SCOPED_TRACE("irot " + std::to_string(c.quarterTurns) + " EXIF " +
                     std::to_string(c.exifOrientation));
        const Bytes heic =
            test::makeHeicGrid(rgb, width, height, {512, c.quarterTurns, c.exifOrientation, 90});
        const Conversion conversion = clipboardPNG(heic);
        ASSERT_EQ(conversion.outcome, Conversion::Outcome::png);
        const Pixels out = readBack(conversion.png);
        // An odd number of quarter turns exchanges the sides.
        const bool swap = c.quarterTurns % 2 == 1;
        ASSERT_EQ(out.width, static_cast<int>(swap ? height : width));
        ASSERT_EQ(out.height, static_cast<int>(swap ? width : height));
        ASSERT_EQ(out.bands, 3);
        for (int corner = 0; corner < 4; ++corner) {
            // Sampling at one eighth and seven eighths keeps clear of the outer edges and of the
            // middle, where the colours meet. At a width of 700 that is x = 87 and x = 612.
            const int x = corner % 2 == 0 ? out.width / 8 : out.width * 7 / 8;
            const int y = corner < 2 ? out.height / 8 : out.height * 7 / 8;
            const auto at = static_cast<std::size_t>((y * out.width + x) * 3);
            const auto& expected =
                kQuadrants[static_cast<std::size_t>(c.seen[static_cast<std::size_t>(corner)])];
            for (std::size_t b = 0; b < 3; ++b) {
                // The tolerance takes up the loss of the HEVC coding and the colour conversion,
                // and is much smaller than the gaps between the four colours.
                EXPECT_NEAR(out.data[at + b], expected[b], 24) << "corner " << corner;
            }
        }
    }
}

// libheif's own decoding of the same file, turned as the file says.
Pixels libheifPixels(const Bytes& heic) {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    Pixels pixels;
    // The context reads straight from heic, which has to stay alive until the context is freed.
    // The first failing step ends the chain and leaves pixels at zero size, which the caller's
    // width check catches.
    if (heif_context_read_from_memory_without_copy(context, heic.data(), heic.size(), nullptr)
                .code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code == heif_error_Ok) {
        int stride = 0;
        const std::uint8_t* rows =
            heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        pixels.width = heif_image_get_width(image, heif_channel_interleaved);
        pixels.height = heif_image_get_height(image, heif_channel_interleaved);
        pixels.bands = 3;
        for (int y = 0; y < pixels.height; ++y) {
            // Rows lie stride bytes apart, which can be more than width x 3, so only the pixel
            // part of a row is copied.
            pixels.data.insert(pixels.data.end(), rows + static_cast<std::ptrdiff_t>(y) * stride,
                               rows + static_cast<std::ptrdiff_t>(y) * stride + pixels.width * 3);
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return pixels;
}

TEST_F(ClipboardPNG, DecodesHeicGridsAsLibheifDoes) {
    // Noise shows any tile placed, cut or converted otherwise; the two decoders may round a
    // channel differently by one.
    const std::uint32_t width = 1100;
    const std::uint32_t height = 700;
    std::mt19937 random{21};
    Bytes rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        // The ramp reaches 199 and the noise adds at most 47, so the sum stays at 246 or less and
        // never wraps.
        rgb[i] = static_cast<std::uint8_t>((i / 3 % 200) + random() % 48);
    }
    for (const int quarterTurns : {0, 1}) {
        SCOPED_TRACE("irot " + std::to_string(quarterTurns));
        // EXIF is passed as 0, so the turn comes from irot alone.
        const Bytes heic = test::makeHeicGrid(rgb, width, height, {512, quarterTurns, 0, 90});
        const Conversion conversion = clipboardPNG(heic);
        ASSERT_EQ(conversion.outcome, Conversion::Outcome::png);
        const Pixels ours = readBack(conversion.png);
        const Pixels theirs = libheifPixels(heic);
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        // Equal sizes are required before the loop, which indexes both buffers with one counter.
        ASSERT_EQ(ours.data.size(), theirs.data.size());
        int largest = 0;
        for (std::size_t i = 0; i < ours.data.size(); ++i) {
            // Keeps the worst difference and checks it once, instead of reporting every differing
            // sample of a large picture.
            largest = std::max(largest, std::abs(ours.data[i] - theirs.data[i]));
        }
        EXPECT_LE(largest, 1);
    }
}

TEST(HeifGridLayout, ReadsOnlyThePlainGrid) {
    const std::uint32_t width = 1100;
    const std::uint32_t height = 700;
    const Bytes heic = test::makeHeicGrid(quadrants(width, height), width, height, {512, 1, 8, 60});
    const std::optional<HeifGridLayout> layout = readHeifGridLayout(heic);
    ASSERT_TRUE(layout.has_value());
    // 700 / 512 rounds up to two rows and 1100 / 512 to three columns, hence six tiles.
    EXPECT_EQ(layout->rows, 2u);
    EXPECT_EQ(layout->columns, 3u);
    // Width and height are those of the stored picture: with one quarter turn the shown one is 700
    // x 1100, but the layout keeps 1100 x 700 and reports the turn separately.
    EXPECT_EQ(layout->width, width);
    EXPECT_EQ(layout->height, height);
    EXPECT_EQ(layout->quarterTurns, 1);
    EXPECT_EQ(layout->tiles.size(), 6u);

    const std::string_view mdat{"mdat"};
    // The position of the media box's type name, used below to choose a cut that falls before the
    // media data.
    const auto media = static_cast<std::size_t>(
        std::search(heic.begin(), heic.end(), mdat.begin(), mdat.end()) - heic.begin());
    const auto cut = [&](std::size_t size) {
        return Bytes(heic.begin(), heic.begin() + static_cast<long>(size));
    };
    // This suite does not use the fixture, and the first refused case needs libvips to save its
    // file.
    startVips();
    // The cases fail at different points: a valid HEIC without a grid, a file that stops before
    // its media box, a file that lacks its last ten bytes, and no bytes at all.
    const std::vector<std::pair<std::string, Bytes>> refused{
        {"one picture, no grid", save(noisyImage(64, 64, 3).get(), ".heic[Q=60]")},
        {"the metadata cut", cut(media / 2)},
        {"the last tile cut", cut(heic.size() - 10)},
        {"nothing", {}},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(readHeifGridLayout(bytes).has_value());
    }
}

TEST_F(ClipboardPNG, RefusesHeicGridsWithADamagedTile) {
    const std::uint32_t width = 1100;
    const std::uint32_t height = 700;
    const Bytes heic = test::makeHeicGrid(quadrants(width, height), width, height, {512, 0, 0, 90});
    // The undamaged file has to convert first, so that the refusals below are due to the damage.
    ASSERT_EQ(clipboardPNG(heic).outcome, Conversion::Outcome::png);
    // The media data holds the tiles in order, each a run of NAL units behind their lengths.
    const std::string_view mdat{"mdat"};
    const auto box = std::search(heic.begin(), heic.end(), mdat.begin(), mdat.end());
    ASSERT_NE(box, heic.end());
    // Adding 4 steps over the type name to the first byte of the box's content.
    const auto firstTile = static_cast<std::size_t>(box - heic.begin()) + 4;
    struct Case {
        const char* name;
        std::size_t at;
        Bytes bytes;
    };
    // The first case replaces the length in front of the first unit with 0x7FFFFFFF, far more than
    // the file holds. The second leaves that length intact and overwrites the 48 bytes behind it.
    const std::vector<Case> cases{
        {"a NAL unit longer than its tile", firstTile, {0x7F, 0xFF, 0xFF, 0xFF}},
        {"a slice header overwritten", firstTile + 4, Bytes(48, 0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case, so the damage does not add up.
        Bytes damaged = heic;
        std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + static_cast<long>(c.at));
        EXPECT_EQ(clipboardPNG(damaged).outcome, Conversion::Outcome::notAnImage);
    }
}

TEST_F(ClipboardPNG, ReencodesPngAndKeepsOnlyPixelChunks) {
    VipsImagePtr image = withOrientation(distinctImage(40, 30, 3).get(), 1);
    // libvips saves this field as a text chunk of the PNG, which gives the input something the
    // output must not carry.
    vips_image_set_string(image.get(), "png-comment-0-Author", "Fernpaste Test Person");
    const Bytes input = save(image.get(), ".png[compression=9]");
    const auto png = pngOf(input);
    ASSERT_TRUE(png.has_value());
    // Even a PNG that is already small and upright must not be passed through unchanged.
    EXPECT_NE(*png, input);
    EXPECT_TRUE(readBack(*png) == vipsDecode(input));
    const std::vector<std::string> types = chunkTypes(*png);
    for (const std::string& type : types) {
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    }
}

TEST_F(ClipboardPNG, DropsExifAndGps) {
    VipsImagePtr image = withOrientation(distinctImage(40, 30, 3).get(), 6);
    const std::string make = "FernpasteTestCamera";
    // libvips builds the JPEG's EXIF block from such fields when it saves: ifd0 describes the
    // picture and ifd3 holds the GPS entries.
    vips_image_set_string(image.get(), "exif-ifd0-Make", make.c_str());
    vips_image_set_string(image.get(), "exif-ifd3-GPSLatitudeRef", "N");
    const Bytes input = save(image.get(), ".jpg");
    // Proves that the camera name really is in the input. Without this, its absence from the
    // output would show nothing.
    ASSERT_NE(std::search(input.begin(), input.end(), make.begin(), make.end()), input.end());
    const auto png = pngOf(input);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(std::search(png->begin(), png->end(), make.begin(), make.end()), png->end());
    // A byte search cannot see into compressed data, so the chunk types are checked too: no text
    // or EXIF chunk may be present.
    for (const std::string& type : chunkTypes(*png)) {
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    }
}

TEST_F(ClipboardPNG, CarriesTheDisplayP3Profile) {
    VipsImage* p3 = nullptr;
    const VipsImagePtr image = distinctImage(32, 24, 3);
    // Converts the sRGB picture to Display P3 and attaches that profile, which the JPEG then
    // embeds.
    ASSERT_EQ(vips_icc_transform(image.get(), &p3, "p3", "input_profile", "srgb", nullptr), 0);
    const VipsImagePtr wide{p3};
    const Bytes input = save(wide.get(), ".jpg[Q=95]");
    const auto png = pngOf(input);
    ASSERT_TRUE(png.has_value());
    // The sample values must stay as they were in P3. The carried profile explains them, so
    // converting them to sRGB as well would make the colours wrong.
    EXPECT_TRUE(readBack(*png) == vipsDecode(input));

    // The blob belongs to wide, so the pointer is usable as long as that image lives, which is to
    // the end of the test.
    const void* profile = nullptr;
    size_t profileLength = 0;
    ASSERT_EQ(vips_image_get_blob(wide.get(), VIPS_META_ICC_NAME, &profile, &profileLength), 0);
    const auto decoded = test::readPng(*png);
    ASSERT_TRUE(decoded.has_value());
    const auto iccp = std::find_if(decoded->chunks.begin(), decoded->chunks.end(),
                                   [](const auto& chunk) { return chunk.type == "iCCP"; });
    ASSERT_NE(iccp, decoded->chunks.end());
    const std::size_t nameEnd = static_cast<std::size_t>(
        std::find(iccp->data.begin(), iccp->data.end(), 0) - iccp->data.begin());
    // An iCCP chunk holds a profile name, a zero byte, one byte for the compression method and
    // then a zlib stream, so the stream starts two bytes after the name ends. For a three-letter
    // name, nameEnd is 3 and the stream starts at 5.
    const auto carried = test::inflateStream(
        std::span<const std::uint8_t>(iccp->data).subspan(nameEnd + 2), test::Framing::zlib);
    ASSERT_TRUE(carried.has_value());
    const auto* expected = static_cast<const std::uint8_t*>(profile);
    EXPECT_EQ(*carried, Bytes(expected, expected + profileLength));
}

TEST_F(ClipboardPNG, KeepsAlphaAndGreyAndNarrowsSixteenBits) {
    const VipsImagePtr rgba = distinctImage(21, 13, 4);
    const Bytes rgbaInput = save(rgba.get(), ".png");
    const auto rgbaPng = pngOf(rgbaInput);
    ASSERT_TRUE(rgbaPng.has_value());
    // PNG is lossless, so the result can be compared with the source picture itself.
    EXPECT_TRUE(readBack(*rgbaPng) == pixelsOf(rgba.get()));

    const VipsImagePtr grey = distinctImage(19, 11, 1);
    const auto greyPng = pngOf(save(grey.get(), ".png"));
    ASSERT_TRUE(greyPng.has_value());
    EXPECT_TRUE(readBack(*greyPng) == pixelsOf(grey.get()));

    VipsImage* wide = nullptr;
    ASSERT_EQ(vips_cast(rgba.get(), &wide, VIPS_FORMAT_USHORT, nullptr), 0);
    VipsImagePtr sixteen{wide};
    VipsImage* scaled = nullptr;
    // Multiplying by 257 repeats the byte in both halves: 200 becomes 51400, or 0xC8C8. 255
    // becomes 65535, so the full range is used and narrowing to eight bits gives back the original
    // value.
    ASSERT_EQ(vips_linear1(sixteen.get(), &scaled, 257.0, 0.0, "uchar", FALSE, nullptr), 0);
    sixteen.reset(scaled);
    VipsImage* typed = nullptr;
    // The multiplication yields floating-point samples, which have to become 16-bit integers again
    // before saving.
    ASSERT_EQ(vips_cast(sixteen.get(), &typed, VIPS_FORMAT_USHORT, nullptr), 0);
    sixteen.reset(typed);
    // Left as sRGB, the type would tell libvips that the values run only to 255.
    sixteen->Type = VIPS_INTERPRETATION_RGB16;
    const auto sixteenPng = pngOf(save(sixteen.get(), ".png"));
    ASSERT_TRUE(sixteenPng.has_value());
    EXPECT_TRUE(readBack(*sixteenPng) == pixelsOf(rgba.get()));
}

Bytes bombPng() {
    // 30000 x 30000 one-bit grey, all black: complete and valid, 900 megapixels.
    constexpr std::uint32_t side = 30000;
    // A row is one filter byte plus eight pixels to a byte: 1 + 3750 = 3751. All rows together are
    // about 112 MB of zeros, which deflate shrinks to a small fraction.
    const std::size_t rowBytes = 1 + side / 8;
    const Bytes raw(rowBytes * side, 0);
    // compressBound gives the largest size the result could have; compress2 then puts the real
    // size into the same variable, and idat is cut to it.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes idat(size);
    EXPECT_EQ(compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
    idat.resize(size);
    Bytes png{137, 80, 78, 71, 13, 10, 26, 10};
    // Appends one chunk: the data's length, the four-letter type, the data and a checksum.
    const auto chunk = [&png](const char* type, const Bytes& data) {
        const auto put32 = [&png](std::uint32_t v) {
            // PNG stores numbers with the high byte first, so 30000 is written as 0, 0, 0x75,
            // 0x30.
            for (int shift = 24; shift >= 0; shift -= 8) {
                png.push_back(static_cast<std::uint8_t>(v >> shift));
            }
        };
        put32(static_cast<std::uint32_t>(data.size()));
        // Taken after the length is written, because the checksum covers the type and the data but
        // not the length.
        const std::size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        put32(static_cast<std::uint32_t>(
            crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
    };
    // Width and height are both 0x7530, which is 30000, followed by bit depth 1, colour type 0 for
    // grey, and zeros for compression, filter and no interlacing.
    chunk("IHDR", {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 1, 0, 0, 0, 0});
    chunk("IDAT", idat);
    chunk("IEND", {});
    return png;
}

TEST_F(ClipboardPNG, RefusesWhatIsNoAcceptableImage) {
    const Bytes jpeg = save(noisyImage(64, 64, 7).get(), ".jpg");
    // Turned images are decoded whole before compressing; upright ones stream: both must fail.
    const Bytes turnedJpeg = save(withOrientation(noisyImage(64, 64, 7).get(), 6).get(), ".jpg");
    const Bytes png = save(noisyImage(64, 64, 8).get(), ".png");
    // The fixed seed makes the garbage the same on every run, so a failure can be repeated.
    std::mt19937 random{9};
    Bytes garbage(5000);
    for (auto& byte : garbage) {
        byte = static_cast<std::uint8_t>(random());
    }
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // A 1x1 24-bit BMP: libvips reads it only through ImageMagick.
    const Bytes bmp{'B', 'M', 58, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0, 40, 0, 0,   0, 1, 0,
                    0,   0,   1,  0, 0, 0, 1, 0, 24, 0, 0,  0, 0, 0, 4,  0, 0,   0, 0, 0,
                    0,   0,   0,  0, 0, 0, 0, 0, 0,  0, 0,  0, 0, 0, 0,  0, 255, 0};
    // Some cases are damaged files of accepted formats, one is valid but far too large, and the
    // rest are formats the conversion does not take. All must end in the same outcome.
    const struct {
        std::string name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"garbage", garbage},
        {"truncated jpeg", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
        {"truncated turned jpeg",
         Bytes(turnedJpeg.begin(), turnedJpeg.begin() + static_cast<long>(turnedJpeg.size() / 2))},
        {"truncated png", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
        {"bomb", bombPng()},
        {"bmp", bmp},
        {"svg", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                     "<rect width=\"8\" height=\"8\"/></svg>")},
        {"ppm", text("P6\n1 1\n255\nabc")},
        {"pdf", text("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipboardPNG(c.bytes).outcome, Conversion::Outcome::notAnImage);
    }
    // The whole files convert: only the damage above is refused.
    EXPECT_TRUE(pngOf(jpeg).has_value());
    EXPECT_TRUE(pngOf(turnedJpeg).has_value());
    EXPECT_TRUE(pngOf(png).has_value());
}

// The bytes handed over from another thread in small pieces, as a download hands them on.
Conversion convertArriving(const Bytes& bytes, bool whole = true) {
    BytePipe pipe;
    // Declared after pipe, so on return the thread is joined before the pipe is destroyed. It
    // reads bytes by reference, which the caller keeps alive for the length of the call.
    std::jthread writer{[&] {
        constexpr std::size_t kPiece = 997;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            // The last piece is cut to what is left: 2000 bytes go out as 997, 997 and 6.
            pipe.write(std::span(bytes).subspan(at, std::min(kPiece, bytes.size() - at)));
            // Gives the converting thread a chance to run between pieces, so that it can meet a
            // pipe that is only partly filled.
            std::this_thread::yield();
        }
        // Passing false for whole plays a download that broke off after its bytes were handed
        // over.
        pipe.close(whole);
    }};
    return clipboardPNG(pipe);
}

TEST_F(ClipboardPNG, ReadAsItArrivesGivesTheSamePng) {
    const VipsImagePtr photo = noisyImage(640, 480, 11);
    std::vector<std::pair<std::string, Bytes>> cases{
        {"jpeg turned by EXIF 6", save(withOrientation(photo.get(), 6).get(), ".jpg[Q=90]")},
        {"jpeg upright", save(photo.get(), ".jpg[Q=90]")},
        {"png", save(distinctImage(300, 200, 4).get(), ".png")},
        {"webp", save(photo.get(), ".webp[Q=80]")},
        // Shrunk by libjpeg while decoding: the header is read twice.
        {"jpeg over four times the cap", save(noisyImage(16400, 8, 12).get(), ".jpg")},
        // Whole-file formats wait for the last byte.
        {"gif", save(distinctImage(48, 32, 3).get(), ".gif")},
    };
    if (vips_type_find("VipsOperation", "heifsave_buffer") != 0) {
        cases.emplace_back("heic", save(photo.get(), ".heic[Q=60]"));
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The reference is the conversion of the complete bytes, and it has to succeed before the
        // two roads are compared.
        const auto expected = pngOf(bytes);
        ASSERT_TRUE(expected.has_value());
        const Conversion streamed = convertArriving(bytes);
        ASSERT_EQ(streamed.outcome, Conversion::Outcome::png);
        // The encoded files must match byte for byte, not merely show the same pixels.
        EXPECT_TRUE(streamed.png == *expected);
    }
}

TEST_F(ClipboardPNG, ReadAsItArrivesRefusesWhatTheWholeBytesRefuse) {
    const Bytes jpeg = save(withOrientation(noisyImage(640, 480, 13).get(), 6).get(), ".jpg");
    const Bytes png = save(noisyImage(300, 200, 14).get(), ".png");
    const auto half = [](const Bytes& bytes) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    };
    EXPECT_EQ(convertArriving(half(jpeg)).outcome, Conversion::Outcome::notAnImage);
    // The pipe is closed as whole here, so the refusal has to come from the cut data itself and
    // not from a reported failure.
    EXPECT_EQ(convertArriving(half(png)).outcome, Conversion::Outcome::notAnImage);
    EXPECT_EQ(convertArriving(Bytes{'B', 'M', 0, 0}).outcome, Conversion::Outcome::notAnImage);
    // A pipe closed without a single write must be refused, not waited on.
    EXPECT_EQ(convertArriving({}).outcome, Conversion::Outcome::notAnImage);
    // A whole-file format whose download failed is not decoded at all. (A JPEG may be done
    // before the end is known: the download's end decides what becomes of it.)
    EXPECT_EQ(convertArriving(save(distinctImage(48, 32, 3).get(), ".gif"), false).outcome,
              Conversion::Outcome::notAnImage);
    EXPECT_EQ(convertArriving(jpeg).outcome, Conversion::Outcome::png);
}

} // namespace
} // namespace fernpaste::image
