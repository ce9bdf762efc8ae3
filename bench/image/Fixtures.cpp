/*
 * Draws synthetic photos and screenshots, encodes them in memory and writes them to a directory,
 * returning a list that pairs each file with a description. The seeds are fixed, so the pictures
 * stay the same from run to run. One large photo is the source of several files: the turned JPEG,
 * its truncated half and the HEIC variants. A failing libvips call or write throws, and an entry
 * is added only after its file is written. Callers must have started libvips and made the
 * directory, as neither is done here.
 */
#include "bench/image/Fixtures.h"

#include "image/Vips.h"
#include "tests/image/HeicGrid.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace fernpaste::image::bench {

namespace {

// Takes the pointer by reference because callers pass it beside the call that fills it, and C++
// doesn't fix the order of the two arguments. A copy could be taken while it is still null; the
// reference is read only in here, after the call. The result owns the image.
VipsImagePtr check(VipsImage*& image, int status) {
    if (status != 0 || image == nullptr) {
        throw std::runtime_error(std::string{"libvips: "} + vips_error_buffer());
    }
    return VipsImagePtr{image};
}

// Smooth shapes, fine texture and sensor noise: a photo as far as PNG can tell.
VipsImagePtr photo(int width, int height, int seed) {
    // Keeps the three sums alive while bands holds plain pointers to them. The images of each pass
    // can go at its end, as libvips operations hold references to their inputs.
    std::vector<VipsImagePtr> owned;
    std::vector<VipsImage*> bands;
    for (int band = 0; band < 3; ++band) {
        VipsImage* coarse = nullptr;
        VipsImage* fine = nullptr;
        VipsImage* noise = nullptr;
        VipsImage* coarseScaled = nullptr;
        VipsImage* fineScaled = nullptr;
        VipsImage* sum = nullptr;
        // Each layer of each band has its own seed, or the colours would share one pattern. For
        // seed 1 the coarse layers use 1 to 3, the fine ones 11 to 13 and the noise 21 to 23.
        const VipsImagePtr c = check(coarse, vips_perlin(&coarse, width, height, "cell_size", 700,
                                                         "seed", seed + band, nullptr));
        const VipsImagePtr f = check(fine, vips_perlin(&fine, width, height, "cell_size", 37,
                                                       "seed", seed + 10 + band, nullptr));
        const VipsImagePtr n =
            check(noise, vips_gaussnoise(&noise, width, height, "sigma", 7.0, "mean", 0.0, "seed",
                                         seed + 20 + band, nullptr));
        // Perlin noise runs from -1 to 1, so the first band spans 10 to 230 here, and each further
        // band lies 15 higher.
        const VipsImagePtr cs = check(coarseScaled, vips_linear1(c.get(), &coarseScaled, 110.0,
                                                                 120.0 + 15.0 * band, nullptr));
        const VipsImagePtr fs =
            check(fineScaled, vips_linear1(f.get(), &fineScaled, 25.0, 0.0, nullptr));
        VipsImage* parts[3] = {cs.get(), fs.get(), n.get()};
        owned.push_back(check(sum, vips_sum(parts, &sum, 3, nullptr)));
        bands.push_back(owned.back().get());
    }
    VipsImage* joined = nullptr;
    const VipsImagePtr rgb = check(joined, vips_bandjoin(bands.data(), &joined, 3, nullptr));
    VipsImage* bytes = nullptr;
    // The sum is floating point and can leave the byte range; the cast clips it to 0..255. libvips
    // works lazily, so the pixels are mostly computed when an encoder asks for them, and again for
    // each encoding.
    VipsImagePtr out = check(bytes, vips_cast(rgb.get(), &bytes, VIPS_FORMAT_UCHAR, nullptr));
    out->Type = VIPS_INTERPRETATION_sRGB;
    return out;
}

// Flat panels, bars and lines of "text": what a phone screenshot holds.
VipsImagePtr screenshot(int width, int height, int seed) {
    std::mt19937 random{static_cast<std::uint32_t>(seed)};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 3), 246);
    const auto fill = [&](int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g,
                          std::uint8_t b) {
        // Clipped to the image, so callers may let shapes hang over the edge: x0 = 3900 and w =
        // 500 fill columns 3900 to 3999 at width 4000.
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
                const auto at = static_cast<std::size_t>((y * width + x) * 3);
                pixels[at] = r;
                pixels[at + 1] = g;
                pixels[at + 2] = b;
            }
        }
    };
    fill(0, 0, width, 120, 30, 120, 220);
    for (int panel = 0; panel < 12; ++panel) {
        const int x = static_cast<int>(random() % static_cast<unsigned>(width));
        // Panels start below the 120-pixel bar. The height must be over 150, or the remainder
        // would be taken by zero or by a wrapped number.
        const int y = 150 + static_cast<int>(random() % static_cast<unsigned>(height - 150));
        fill(x, y, 200 + static_cast<int>(random() % 900), 80 + static_cast<int>(random() % 400),
             static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
             static_cast<std::uint8_t>(random()));
    }
    // Drawn after the panels, so the text lies on top. A stroke starts up to 7 pixels down and is
    // up to 25 high, so it ends within 32 pixels and never touches the next line, 44 further on.
    for (int line = 160; line + 30 < height; line += 44) {
        int x = 60;
        while (x < width - 200) {
            const int word = 20 + static_cast<int>(random() % 160);
            // Strokes are 2 wide and 3 to 6 apart, which leaves a gap of at least one pixel: the
            // sharp edges that set text apart from a photo.
            for (int stroke = 0; stroke < word; stroke += 3 + static_cast<int>(random() % 4)) {
                fill(x + stroke, line + static_cast<int>(random() % 8), 2,
                     10 + static_cast<int>(random() % 16), 20, 20, 28);
            }
            x += word + 18;
        }
    }
    // libvips takes a copy, since the pixel vector is gone when this function returns.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                       3, VIPS_FORMAT_UCHAR);
    VipsImagePtr out = check(image, 0);
    out->Type = VIPS_INTERPRETATION_sRGB;
    return out;
}

// The format is a file suffix with options in brackets, by which libvips picks the encoder.
std::vector<std::uint8_t> encode(VipsImage* image, const char* format) {
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_image_write_to_buffer(image, format, &buffer, &length, nullptr) != 0) {
        throw std::runtime_error(std::string{"libvips: "} + vips_error_buffer());
    }
    // Frees the libvips buffer once the vector has its copy, also if making that copy throws.
    const GPtr<std::uint8_t> owned{static_cast<std::uint8_t*>(buffer)};
    return {owned.get(), owned.get() + length};
}

// Sets the tag on a copy, so the source keeps its own metadata and can be encoded again without
// it.
VipsImagePtr oriented(VipsImage* image, int orientation) {
    VipsImage* copy = nullptr;
    VipsImagePtr out = check(copy, vips_copy(image, &copy, nullptr));
    vips_image_set_int(out.get(), VIPS_META_ORIENTATION, orientation);
    return out;
}

void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out{file, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well as a failed write, so a missing directory is reported here.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::vector<std::uint8_t> bomb() {
    // 30000 x 30000 one-bit grey, complete and valid: 900 megapixels in a few hundred KB.
    VipsImage* black = nullptr;
    VipsImagePtr image = check(black, vips_black(&black, 30000, 30000, nullptr));
    VipsImage* bytes = nullptr;
    VipsImagePtr grey = check(bytes, vips_cast(image.get(), &bytes, VIPS_FORMAT_UCHAR, nullptr));
    // At one bit per pixel a row is 3750 bytes, about 112 MB in all, and as it is all zeros it
    // shrinks to almost nothing.
    return encode(grey.get(), ".png[bitdepth=1,compression=9]");
}

} // namespace

std::vector<Fixture> makeFixtures(const std::filesystem::path& directory) {
    std::vector<Fixture> fixtures;
    const VipsImagePtr photo12 = photo(4032, 3024, 1);
    // Kept in a variable because the truncated file below is cut from the same bytes.
    const std::vector<std::uint8_t> jpeg12 = encode(oriented(photo12.get(), 6).get(), ".jpg[Q=92]");
    write(directory / "photo12-o6.jpg", jpeg12);
    fixtures.push_back({"photo 4032x3024 JPEG, orientation 6", directory / "photo12-o6.jpg"});

    write(directory / "screenshot.png", encode(screenshot(4000, 3000, 2).get(), ".png"));
    fixtures.push_back({"screenshot 4000x3000 PNG", directory / "screenshot.png"});

    write(directory / "photo24.jpg", encode(photo(6000, 4000, 3).get(), ".jpg[Q=90]"));
    // The size after the arrow is the photo fitted to a longest side of 4096: 4000 * 4096 / 6000 =
    // 2730.67, rounded to 2731.
    fixtures.push_back({"photo 6000x4000 JPEG -> 4096x2731", directory / "photo24.jpg"});

    // HEIC saving is an optional part of libvips. Without it this entry is left out, so the list
    // can be one shorter and callers shouldn't count on positions.
    if (vips_type_find("VipsOperation", "heifsave_buffer") != 0) {
        write(directory / "photo12.heic", encode(photo12.get(), ".heic[Q=70]"));
        fixtures.push_back({"photo 4032x3024 HEIC", directory / "photo12.heic"});
    }
    {
        std::size_t size = 0;
        const GPtr<std::uint8_t> rgb{
            static_cast<std::uint8_t*>(vips_image_write_to_memory(photo12.get(), &size))};
        if (!rgb) {
            throw std::runtime_error(std::string{"libvips: "} + vips_error_buffer());
        }
        // Tiles of 512 need 8 columns for 4032 and 6 rows for 3024, which gives the 48 in the
        // description.
        write(directory / "iphone12.heic",
              test::makeHeicGrid({rgb.get(), size}, 4032, 3024, {512, 3, 6, 70}));
        fixtures.push_back({"photo 4032x3024 HEIC as iPhones write it: 48 tiles, irot, EXIF 6",
                            directory / "iphone12.heic"});
    }

    const VipsImagePtr small = photo(300, 200, 4);
    write(directory / "small.png", encode(small.get(), ".png"));
    fixtures.push_back({"small 300x200 PNG", directory / "small.png"});

    // The first half keeps the JPEG header, so the file still begins like a valid photo and breaks
    // off later, within the image data.
    write(directory / "truncated.jpg",
          std::vector<std::uint8_t>(jpeg12.begin(),
                                    jpeg12.begin() + static_cast<long>(jpeg12.size() / 2)));
    fixtures.push_back({"truncated JPEG (half of the photo)", directory / "truncated.jpg", true});

    write(directory / "bomb.png", bomb());
    fixtures.push_back({"bomb 30000x30000 PNG", directory / "bomb.png", true});
    return fixtures;
}

} // namespace fernpaste::image::bench
