#include "relay/image/Decode.h"

#include "relay/image/Orientation.h"
#include "relay/image/Vips.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace fernpaste::image {

namespace {

enum class Loader { Jpeg, Png, Heif, Webp, Gif, Tiff };

std::optional<Loader> acceptedLoader(std::span<const std::uint8_t> bytes) {
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (name == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, Loader>, 6> accepted{{
        {"VipsForeignLoadJpegBuffer", Loader::Jpeg},
        {"VipsForeignLoadPngBuffer", Loader::Png},
        {"VipsForeignLoadHeifBuffer", Loader::Heif},
        {"VipsForeignLoadWebpBuffer", Loader::Webp},
        {"VipsForeignLoadNsgifBuffer", Loader::Gif},
        {"VipsForeignLoadTiffBuffer", Loader::Tiff},
    }};
    const std::string_view found{name};
    for (const auto& [loaderName, loader] : accepted) {
        if (found == loaderName) {
            return loader;
        }
    }
    return std::nullopt;
}

// Lazy open: only the header is read until pixels are asked for. The first page or frame
// only; a file cut short fails instead of arriving half grey; HEIF's own preview is never
// taken for the picture.
VipsImagePtr open(std::span<const std::uint8_t> bytes, Loader loader, int jpegShrink) {
    VipsImage* image = nullptr;
    if (loader == Loader::Jpeg) {
        image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                           VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_TRUNCATED, "shrink", jpegShrink, nullptr);
    } else if (loader == Loader::Heif) {
        image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                           VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_TRUNCATED, "thumbnail", FALSE, nullptr);
    } else {
        image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                           VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    return VipsImagePtr{image};
}

bool acceptableSize(VipsImage* image) {
    const auto pixels =
        static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
    if (pixels == 0 || pixels > kMaxPixels) {
        return false;
    }
    int interlaced = 0;
    if (vips_image_get_typeof(image, "interlaced") != 0 &&
        vips_image_get_int(image, "interlaced", &interlaced) == 0 && interlaced != 0) {
        return pixels <= kMaxInterlacedPixels;
    }
    return true;
}

// How much each axis shrinks so the longer side fits the cap; never enlarges, never sends an
// axis below one pixel. The same rule as libvips' thumbnail with a square box and size DOWN.
struct Shrink {
    double horizontal = 1.0;
    double vertical = 1.0;
};

Shrink shrinkFor(int width, int height) {
    const double factor =
        std::max(1.0, static_cast<double>(std::max(width, height)) / double{kMaxSide});
    return {std::min(factor, static_cast<double>(width)),
            std::min(factor, static_cast<double>(height))};
}

// libjpeg shrinks by a block average while decoding; leave at least a factor of two to the
// proper resampling that follows, as libvips' thumbnail does.
int jpegShrinkFor(int width, int height) {
    const Shrink shrink = shrinkFor(width, height);
    const double common = std::min(shrink.horizontal, shrink.vertical);
    if (common >= 16) {
        return 8;
    }
    if (common >= 8) {
        return 4;
    }
    if (common >= 4) {
        return 2;
    }
    return 1;
}

// One pipeline stage that replaces `image` on success.
template <typename Operation> bool apply(VipsImagePtr& image, Operation&& operation) {
    VipsImage* out = nullptr;
    if (operation(image.get(), &out) != 0) {
        return false;
    }
    image.reset(out);
    return true;
}

bool toEightBitDisplaySpace(VipsImagePtr& image) {
    if (image->Type == VIPS_INTERPRETATION_CMYK && image->Bands >= 4) {
        // No phone sends CMYK, but a JPEG may be; its own profile first, a stock one else.
        if (!apply(image, [](VipsImage* in, VipsImage** out) {
                return vips_icc_transform(in, out, "srgb", "input_profile", "cmyk", "embedded",
                                          TRUE, "depth", 8, nullptr);
            })) {
            return false;
        }
    } else {
        const VipsInterpretation space =
            image->Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
        if (!apply(image, [space](VipsImage* in, VipsImage** out) {
                return vips_colourspace(in, out, space, nullptr);
            })) {
            return false;
        }
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        // 16-bit input ends as 8-bit: the clipboard image is for the eye.
        if (!apply(image, [](VipsImage* in, VipsImage** out) {
                return vips_cast(in, out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
            })) {
            return false;
        }
    }
    return true;
}

bool scaleDown(VipsImagePtr& image) {
    const Shrink shrink = shrinkFor(image->Xsize, image->Ysize);
    if (shrink.horizontal == 1.0 && shrink.vertical == 1.0) {
        return true;
    }
    // Colour must not bleed out of transparent pixels while resampling.
    const bool premultiply = vips_image_hasalpha(image.get()) != 0;
    if (premultiply && !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_premultiply(in, out, nullptr);
        })) {
        return false;
    }
    if (!apply(image, [shrink](VipsImage* in, VipsImage** out) {
            return vips_resize(in, out, 1.0 / shrink.horizontal, "vscale", 1.0 / shrink.vertical,
                               nullptr);
        })) {
        return false;
    }
    if (premultiply) {
        return apply(image, [](VipsImage* in,
                               VipsImage** out) { return vips_unpremultiply(in, out, nullptr); }) &&
               apply(image, [](VipsImage* in, VipsImage** out) {
                   return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
               });
    }
    return true;
}

bool keepAtMostFourBands(VipsImagePtr& image) {
    const int limit = image->Type == VIPS_INTERPRETATION_B_W ? 2 : 4;
    if (image->Bands <= limit) {
        return true;
    }
    return apply(image, [limit](VipsImage* in, VipsImage** out) {
        return vips_extract_band(in, out, 0, "n", limit, nullptr);
    });
}

struct Copy {
    ByteBuffer* memory;
    std::size_t rowBytes;
    std::size_t pixelBytes;
};

int copyRows(VipsRegion* region, VipsRect* area, void* target) {
    const auto* copy = static_cast<const Copy*>(target);
    for (int y = area->top; y < area->top + area->height; ++y) {
        const std::uint8_t* row = region->data +
                                  static_cast<std::size_t>(y - region->valid.top) *
                                      static_cast<std::size_t>(region->bpl) +
                                  static_cast<std::size_t>(-region->valid.left) * copy->pixelBytes;
        std::memcpy(copy->memory->data() + copy->rowBytes * static_cast<std::size_t>(y), row,
                    copy->rowBytes);
    }
    return 0;
}

// Runs the pipeline into memory of our own; libvips decodes and scales on its threads.
bool render(VipsImage* image, ByteBuffer& memory) {
    const std::size_t rowBytes =
        static_cast<std::size_t>(image->Xsize) * static_cast<std::size_t>(image->Bands);
    memory = ByteBuffer{rowBytes * static_cast<std::size_t>(image->Ysize)};
    Copy copy{&memory, rowBytes, static_cast<std::size_t>(image->Bands)};
    if (vips_sink_disc(image, copyRows, &copy) != 0) {
        return false;
    }
    memory.setSize(memory.capacity());
    return true;
}

// An ICC profile is carried only when it is well formed enough and speaks of the colour
// model the PNG will have; anything else would make readers drop or misread it.
std::vector<std::uint8_t> matchingProfile(VipsImage* image, std::uint32_t channels) {
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) == 0) {
        return {};
    }
    const void* data = nullptr;
    size_t length = 0;
    if (vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &length) != 0 || length < 132) {
        vips_error_clear();
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t declared = (std::uint32_t{bytes[0]} << 24) |
                                   (std::uint32_t{bytes[1]} << 16) |
                                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (declared != length) {
        return {};
    }
    const std::string_view space{reinterpret_cast<const char*>(bytes + 16), 4};
    const bool grey = channels <= 2;
    if ((grey && space != "GRAY") || (!grey && space != "RGB ")) {
        return {};
    }
    return {bytes, bytes + length};
}

} // namespace

std::optional<DecodedImage> decodeImage(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !startVips()) {
        return std::nullopt;
    }
    const std::optional<Loader> loader = acceptedLoader(bytes);
    if (!loader) {
        return std::nullopt;
    }
    VipsImagePtr image = open(bytes, *loader, 1);
    if (!image || !acceptableSize(image.get())) {
        vips_error_clear();
        return std::nullopt;
    }
    if (*loader == Loader::Jpeg) {
        const int jpegShrink = jpegShrinkFor(image->Xsize, image->Ysize);
        if (jpegShrink > 1) {
            image = open(bytes, *loader, jpegShrink);
            if (!image) {
                vips_error_clear();
                return std::nullopt;
            }
        }
    }
    if (!toEightBitDisplaySpace(image) || !scaleDown(image) || !keepAtMostFourBands(image)) {
        vips_error_clear();
        return std::nullopt;
    }
    DecodedImage decoded;
    if (!render(image.get(), decoded.memory)) {
        vips_error_clear();
        return std::nullopt;
    }
    decoded.raster.pixels = decoded.memory.data();
    decoded.raster.width = static_cast<std::uint32_t>(image->Xsize);
    decoded.raster.height = static_cast<std::uint32_t>(image->Ysize);
    decoded.raster.channels = static_cast<std::uint32_t>(image->Bands);
    decoded.raster.stride = std::size_t{decoded.raster.width} * decoded.raster.channels;
    decoded.orientation = validOrientation(vips_image_get_orientation(image.get()));
    decoded.iccProfile = matchingProfile(image.get(), decoded.raster.channels);
    return decoded;
}

} // namespace fernpaste::image
