/*
 * Turns encoded image bytes into packed 8-bit grey or colour rows, with or without alpha, through
 * a lazy libvips pipeline. Opening picks an accepted loader for a buffer or a pipe; prepare then
 * checks the size, reopens big JPEGs at a reduced scale and chains colour conversion, scaling and
 * band trimming, so the final dimensions are known before the pixels are asked for. render runs
 * that pipeline once, and its strips go through placeRows, which turns them into their upright
 * place and reports progress to the feed.
 */
#include "image/Decode.h"

#include "image/Orientation.h"
#include "image/Vips.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace fernpaste::image {

namespace {
using Loader = PreparedImage::Loader;

// Matches libvips' own class name for the loader it would choose. A format libvips can read but
// this list lacks is refused like bytes that are no image.
std::optional<Loader> acceptedLoader(std::span<const std::uint8_t> bytes) {
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (name == nullptr) {
        // libvips appends its messages to a shared error buffer, so a refusal clears it rather
        // than let it grow.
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
VipsImagePtr openLoader(std::span<const std::uint8_t> bytes, Loader loader, int jpegShrink) {
    // Stays null when the open fails, which prepare tests. Sequential access promises libvips a
    // single pass from top to bottom, so rows can be decoded as they are needed; render keeps that
    // promise.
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

// Answers the source's read signal and blocks the calling libvips thread until the pipe has bytes.
// A count passes through, 0 means end of file, and a pipe closed without a whole end becomes -1, a
// read error, so a broken download does not pass for a short file.
gint64 readPipe(VipsSourceCustom*, void* buffer, gint64 length, void* pipe) {
    const std::optional<std::size_t> read =
        static_cast<BytePipe*>(pipe)->read({static_cast<std::uint8_t*>(buffer),
                                            static_cast<std::size_t>(std::max<gint64>(length, 0))});
    return read ? static_cast<gint64>(*read) : -1;
}

std::shared_ptr<VipsSource> pipeSource(BytePipe& pipe) {
    VipsSourceCustom* custom = vips_source_custom_new();
    if (custom == nullptr) {
        return nullptr;
    }
    // The signal carries a bare pointer, so the pipe must outlive the source and the pipeline that
    // holds it. With no seek handler connected, libvips treats the source as a stream that is read
    // forward.
    g_signal_connect(custom, "read", G_CALLBACK(readPipe), &pipe);
    return {VIPS_SOURCE(custom), ObjectUnref{}};
}

// Only the loaders that read as the bytes come; the rest want the whole file.
std::optional<Loader> streamedLoader(VipsSource* source) {
    // Looking for a loader already pulls the first bytes through readPipe, so this call can wait
    // for the writer.
    const char* name = vips_foreign_find_load_source(source);
    if (name == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, Loader>, 3> accepted{{
        {"VipsForeignLoadJpegSource", Loader::Jpeg},
        {"VipsForeignLoadPngSource", Loader::Png},
        {"VipsForeignLoadWebpSource", Loader::Webp},
    }};
    const std::string_view found{name};
    for (const auto& [loaderName, loader] : accepted) {
        if (found == loaderName) {
            return loader;
        }
    }
    return std::nullopt;
}

// As openLoader, for the streamed loaders.
VipsImagePtr openSource(VipsSource* source, Loader loader, int jpegShrink) {
    VipsImage* image = nullptr;
    if (loader == Loader::Jpeg) {
        image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_TRUNCATED, "shrink", jpegShrink, nullptr);
    } else {
        image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    return VipsImagePtr{image};
}

bool acceptableSize(VipsImage* image) {
    // Multiplied in 64 bits: 70000 x 70000 is 4.9 billion, more than 32 bits hold.
    const auto pixels =
        static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
    if (pixels == 0 || pixels > kMaxPixels) {
        return false;
    }
    // Rows of an interlaced picture are final only after the last pass, so it cannot be decoded
    // strip by strip and has a limit of its own. Asking for the field's type first avoids an error
    // message when the field is absent.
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
    // With a cap of 4096, 8192 x 6000 gives 2 on both axes. 40960 x 5 gives 10 across but only 5
    // down, and ends as 4096 x 1.
    const double factor =
        std::max(1.0, static_cast<double>(std::max(width, height)) / double{kMaxSide});
    return {std::min(factor, static_cast<double>(width)),
            std::min(factor, static_cast<double>(height))};
}

// libjpeg shrinks by a block average while decoding; leave at least a factor of two to the
// proper resampling that follows, as libvips' thumbnail does.
int jpegShrinkFor(int width, int height) {
    const Shrink shrink = shrinkFor(width, height);
    // libjpeg shrinks both axes alike, so the smaller factor decides. 20000 x 10000 needs about
    // 4.9: libjpeg takes 2 and leaves about 2.4 to scaleDown.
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
    // On failure the image stays as it was, and the error text is left for prepare to clear.
    if (operation(image.get(), &out) != 0) {
        return false;
    }
    // Drops only this reference to the old image; libvips keeps an operation's input alive as long
    // as its output needs it.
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
        // One or two bands are grey, perhaps with alpha, and stay grey instead of growing to three
        // channels.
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
                // With shift, 16-bit values lose their low byte, so 32768 becomes 128. A plain
                // cast would clip everything above 255 to white.
                return vips_cast(in, out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
            })) {
            return false;
        }
    }
    return true;
}

bool scaleDown(VipsImagePtr& image) {
    // Works from the current size, so a JPEG reopened at a reduced scale gets only the rest: 20000
    // px read at half size arrive as 10000 and shrink by 2.44 here.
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
            // vips_resize wants a scale, not a shrink, hence the reciprocals: 10000 px to 4096 is
            // 0.4096. The vertical one is given apart because very thin images shrink less on
            // their short axis.
            return vips_resize(in, out, 1.0 / shrink.horizontal, "vscale", 1.0 / shrink.vertical,
                               nullptr);
        })) {
        return false;
    }
    // Premultiplying made the pixels float. After it is undone they are cast back to the bytes
    // that placeRows copies, without shift, since the values already run from 0 to 255.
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
    // Grey keeps one band and an alpha, colour three and an alpha; further bands are cut from the
    // end. profileMatches relies on this when it takes two channels or fewer for grey.
    const int limit = image->Type == VIPS_INTERPRETATION_B_W ? 2 : 4;
    if (image->Bands <= limit) {
        return true;
    }
    return apply(image, [limit](VipsImage* in, VipsImage** out) {
        return vips_extract_band(in, out, 0, "n", limit, nullptr);
    });
}

// What placeRows needs, handed through libvips' untyped pointer. shape describes the stored rows
// before turning and has no pixel pointer of its own; upright is where the turned rows go, and
// feed may be null. It lives on render's stack, which is enough because vips_sink_disc returns
// only when the writing is over.
struct Copy {
    std::uint8_t* upright;
    Raster shape;
    int orientation;
    RowFeed* feed;
};

// Runs on libvips' writer thread, one strip at a time, top first, while its workers decode
// the next ones: turning the pixels here costs no time of its own.
int placeRows(VipsRegion* region, VipsRect* area, void* target) {
    const auto* copy = static_cast<const Copy*>(target);
    if (copy->feed != nullptr && !copy->feed->waitForRoom()) {
        // The encoder is gone: decoding further is of no use.
        return -1;
    }
    // The region's data starts at its valid area, which may begin above or left of the strip. With
    // the strip at row 128, valid rows from 120 and 3000 bytes per line, the strip starts 24000
    // bytes in. One byte per channel holds because prepare made the image 8-bit.
    const std::uint8_t* rows =
        region->data +
        static_cast<std::size_t>(area->top - region->valid.top) *
            static_cast<std::size_t>(region->bpl) +
        static_cast<std::size_t>(area->left - region->valid.left) * copy->shape.channels;
    placeStoredRows(rows, static_cast<std::size_t>(region->bpl),
                    static_cast<std::uint32_t>(area->top), static_cast<std::uint32_t>(area->height),
                    copy->shape, copy->orientation, copy->upright);
    // Published only after the rows are in place, since the compressing thread may read them at
    // once. The number counts rows from the top: a strip of 16 at row 128 publishes 144.
    if (copy->feed != nullptr) {
        copy->feed->publish(static_cast<std::uint32_t>(area->top + area->height));
    }
    return 0;
}

std::vector<std::uint8_t> matchingProfile(VipsImage* image, std::uint32_t channels) {
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) == 0) {
        return {};
    }
    const void* data = nullptr;
    size_t length = 0;
    // A profile that cannot be read or does not fit costs the image its profile, not the
    // conversion.
    if (vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &length) != 0) {
        vips_error_clear();
        return {};
    }
    const std::span<const std::uint8_t> profile{static_cast<const std::uint8_t*>(data), length};
    if (!profileMatches(profile, channels)) {
        return {};
    }
    // Copied because libvips only lends the blob: it belongs to the image, which render lets go of
    // before the PNG is put together.
    return {profile.begin(), profile.end()};
}

} // namespace

bool profileMatches(std::span<const std::uint8_t> bytes, std::uint32_t channels) {
    // Also keeps the fixed offsets read below inside the data.
    if (bytes.size() < 132) {
        return false;
    }
    // The ICC size field is big-endian: 00 00 02 0C is 524. A profile cut short or padded does not
    // match its real length and is refused.
    const std::uint32_t declared = (std::uint32_t{bytes[0]} << 24) |
                                   (std::uint32_t{bytes[1]} << 16) |
                                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (declared != bytes.size()) {
        return false;
    }
    // ICC pads the colour space name to four characters, hence the blank in "RGB ".
    const std::string_view space{reinterpret_cast<const char*>(bytes.data() + 16), 4};
    const bool grey = channels <= 2;
    return grey ? space == "GRAY" : space == "RGB ";
}

struct PreparedImage::Pipeline {
    VipsImagePtr image;
    // What the image reads from, held until the pixels are out.
    std::shared_ptr<void> input;
};

// Defaulted here, where Pipeline is complete: the pointer that owns it needs the full type to
// delete it.
PreparedImage::PreparedImage() = default;
PreparedImage::PreparedImage(PreparedImage&&) noexcept = default;
PreparedImage& PreparedImage::operator=(PreparedImage&&) noexcept = default;
PreparedImage::~PreparedImage() = default;

// Builds the pipeline for both kinds of input. open takes the JPEG shrink factor and may be called
// twice, so it must be able to start over from the first byte; input keeps whatever the image
// reads from alive until render is done.
template <typename Open>
std::optional<PreparedImage> PreparedImage::prepare(Loader loader, Open open,
                                                    std::shared_ptr<void> input) {
    // Opened at full size first, because the size check and the choice of shrink both need the
    // true dimensions.
    VipsImagePtr image = open(1);
    if (!image || !acceptableSize(image.get())) {
        vips_error_clear();
        return std::nullopt;
    }
    if (loader == Loader::Jpeg) {
        const int jpegShrink = jpegShrinkFor(image->Xsize, image->Ysize);
        if (jpegShrink > 1) {
            image = open(jpegShrink);
            if (!image) {
                vips_error_clear();
                return std::nullopt;
            }
        }
    }
    // Colour conversion must come first: scaleDown's last cast counts on 8-bit values. The sizes
    // below are read only after these stages, as they change width, height and bands.
    if (!toEightBitDisplaySpace(image) || !scaleDown(image) || !keepAtMostFourBands(image)) {
        vips_error_clear();
        return std::nullopt;
    }
    PreparedImage prepared;
    prepared.width_ = static_cast<std::uint32_t>(image->Xsize);
    prepared.height_ = static_cast<std::uint32_t>(image->Ysize);
    prepared.channels_ = static_cast<std::uint32_t>(image->Bands);
    // Only noted here: no stage above turns the image, so placeRows still has to.
    prepared.orientation_ = validOrientation(vips_image_get_orientation(image.get()));
    prepared.iccProfile_ = matchingProfile(image.get(), prepared.channels_);
    prepared.pipeline_ = std::make_unique<Pipeline>(Pipeline{std::move(image), std::move(input)});
    return prepared;
}

std::optional<PreparedImage> PreparedImage::open(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !startVips()) {
        return std::nullopt;
    }
    const std::optional<Loader> loader = acceptedLoader(bytes);
    if (!loader) {
        return std::nullopt;
    }
    // libvips reads the buffer in place and no owner is passed along, so the caller's bytes must
    // stay alive until render returns.
    return prepare(
        *loader, [&](int jpegShrink) { return openLoader(bytes, *loader, jpegShrink); }, nullptr);
}

std::optional<PreparedImage> PreparedImage::open(BytePipe& pipe) {
    if (!startVips()) {
        return std::nullopt;
    }
    std::shared_ptr<VipsSource> source = pipeSource(pipe);
    const std::optional<Loader> loader = source ? streamedLoader(source.get()) : std::nullopt;
    if (!loader) {
        return std::nullopt;
    }
    // The source keeps what the header needed, so a second open (to shrink) starts over.
    return prepare(
        *loader, [&](int jpegShrink) { return openSource(source.get(), *loader, jpegShrink); },
        source);
}

Raster PreparedImage::upright(const std::uint8_t* pixels) const {
    // No pixels are needed to work out the size. Where turning swaps the axes, 4000 x 3000 stored
    // becomes 3000 x 4000, with 9000 bytes per row at three channels.
    const Raster shape{nullptr, width_, height_, channels_, std::size_t{width_} * channels_};
    const UprightSize size = uprightSize(shape, orientation_);
    return {pixels, size.width, size.height, channels_, std::size_t{size.width} * channels_};
}

// pixels needs room for width_ x height_ x channels_ bytes. The pipeline is gone afterwards,
// whether or not this succeeds, so call it once per prepared image.
bool PreparedImage::render(std::uint8_t* pixels, RowFeed* feed) {
    Copy copy{pixels,
              {nullptr, width_, height_, channels_, std::size_t{width_} * channels_},
              orientation_,
              feed};
    const bool done = vips_sink_disc(pipeline_->image.get(), placeRows, &copy) == 0;
    // libvips holds nothing of the source once the pixels are out (or failed).
    pipeline_.reset();
    if (!done) {
        vips_error_clear();
        if (feed != nullptr) {
            // Tells the compressing side that the remaining rows will not come;
            // decodeWhileCompressing joins that thread before it can return.
            feed->fail();
        }
    }
    return done;
}

} // namespace fernpaste::image
