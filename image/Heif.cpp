/*
 * Opens a HEIF held in memory and hands out its pixels by one of two roads. open() makes the
 * checks and settles whether the grid road is possible, which needs a picture without alpha, a
 * known colour matrix and a readable tile layout. decode() tries that road first, writing into a
 * buffer of its own, and turns to libheif when there is no grid or a tile fails. The libheif
 * context refers to the caller's bytes without a copy, so they must stay in place until decoding
 * is done.
 */
#include "image/Heif.h"

#include "image/Decode.h"
#include "image/HevcDecoder.h"
#include "image/Orientation.h"

#include <algorithm>
#include <libheif/heif.h>
#include <thread>

namespace fernpaste::image {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleFree {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageFree {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

bool ok(heif_error error) {
    return error.code == heif_error_Ok;
}

// hardware_concurrency() may return 0 when it cannot tell, so two is the floor; a machine with one
// core gets two threads as well.
unsigned decodingThreads() {
    return std::max(2u, std::thread::hardware_concurrency());
}

// The matrix the tiles' samples are in; nothing for one this road does not know. Without a
// `colr` box libheif takes BT.601 at full range, and so does this road.
std::optional<ColourMatrix> matrixOf(const heif_image_handle* handle) {
    heif_color_profile_nclx* nclx = nullptr;
    if (!ok(heif_image_handle_get_nclx_color_profile(handle, &nclx))) {
        return ColourMatrix{};
    }
    // The profile is ours to free once the call succeeds. It is owned before the switch because
    // each of its cases returns.
    const std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> owned{
        nclx, &heif_nclx_color_profile_free};
    ColourMatrix matrix;
    matrix.fullRange = nclx->full_range_flag != 0;
    switch (nclx->matrix_coefficients) {
    case heif_matrix_coefficients_ITU_R_BT_709_5:
        matrix.kr = 0.2126;
        matrix.kb = 0.0722;
        return matrix;
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6:
    case heif_matrix_coefficients_unspecified:
        return matrix;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
        matrix.kr = 0.2627;
        matrix.kb = 0.0593;
        return matrix;
    // Without a matrix open() leaves `grid_` empty, and libheif converts the picture instead.
    default:
        return std::nullopt;
    }
}

// irot's anticlockwise quarter turns as the EXIF tag that asks for the same.
int orientationOf(int quarterTurns) {
    // One anticlockwise turn is tag 8, two are tag 3 and three are tag 6. The mask keeps the index
    // inside the table.
    static constexpr int kTags[]{1, 8, 3, 6};
    return kTags[quarterTurns & 3];
}

} // namespace

// Members are destroyed from last to first, so the image and the handle are released before the
// context they came from.
struct HeifImage::Handles {
    std::unique_ptr<heif_context, ContextFree> context;
    std::unique_ptr<heif_image_handle, HandleFree> handle;
    std::unique_ptr<heif_image, ImageFree> image;
};

// These are defaulted here rather than in the header because the unique_ptr can only delete a
// Handles whose definition is known.
HeifImage::HeifImage() = default;
HeifImage::HeifImage(HeifImage&&) noexcept = default;
HeifImage& HeifImage::operator=(HeifImage&&) noexcept = default;
HeifImage::~HeifImage() = default;

std::optional<HeifImage> HeifImage::open(std::span<const std::uint8_t> bytes) {
    // The upper limit comes before the call because libheif takes the length as an int.
    if (bytes.size() < 12 || bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
        heif_check_filetype(bytes.data(), static_cast<int>(bytes.size())) !=
            heif_filetype_yes_supported) {
        return std::nullopt;
    }
    auto handles = std::make_unique<Handles>();
    handles->context.reset(heif_context_alloc());
    if (!handles->context) {
        return std::nullopt;
    }
    // A grid's tiles decode in parallel, one decoder per thread.
    heif_context_set_max_decoding_threads(handles->context.get(),
                                          static_cast<int>(decodingThreads()));
    useAvcodecForHevc(handles->context.get());
    // Set before the file is read, so that the limit already holds while its boxes are parsed.
    heif_context_set_maximum_image_size_limit(handles->context.get(), 16384);
    heif_image_handle* handle = nullptr;
    if (!ok(heif_context_read_from_memory_without_copy(handles->context.get(), bytes.data(),
                                                       bytes.size(), nullptr)) ||
        !ok(heif_context_get_primary_image_handle(handles->context.get(), &handle))) {
        return std::nullopt;
    }
    // Owned at once, so that the early return below releases it.
    handles->handle.reset(handle);
    // The size after the turn; the cap holds either way round.
    const int width = heif_image_handle_get_width(handle);
    const int height = heif_image_handle_get_height(handle);
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        heif_image_handle_get_luma_bits_per_pixel(handle) != 8) {
        return std::nullopt;
    }
    HeifImage image;
    image.channels_ = heif_image_handle_has_alpha_channel(handle) != 0 ? 4 : 3;
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        std::vector<std::uint8_t> profile(heif_image_handle_get_raw_color_profile_size(handle));
        // A profile that cannot be read or does not match is dropped, and the picture still opens
        // without one.
        if (!profile.empty() &&
            ok(heif_image_handle_get_raw_color_profile(handle, profile.data())) &&
            profileMatches(profile, image.channels_)) {
            image.iccProfile_ = std::move(profile);
        }
    }
    // The grid road writes three bytes per pixel and has no place for alpha.
    if (image.channels_ == 3) {
        if (const std::optional<ColourMatrix> matrix = matrixOf(handle)) {
            image.matrix_ = *matrix;
            image.grid_ = readHeifGridLayout(bytes);
        }
        // The grid must be the picture libheif sized, or the caps above said nothing of it.
        const bool turned = image.grid_ && image.grid_->quarterTurns % 2 == 1;
        // libheif's size is after the turn, the grid's is before it. A grid stored as 4032×3024
        // with one quarter turn must therefore be 3024×4032 to libheif, and the sides are compared
        // crosswise.
        if (image.grid_ &&
            (static_cast<int>(turned ? image.grid_->height : image.grid_->width) != width ||
             static_cast<int>(turned ? image.grid_->width : image.grid_->height) != height)) {
            image.grid_.reset();
        }
    }
    image.handles_ = std::move(handles);
    return image;
}

// Needs `grid_` to be set. The pixels stay as stored and the turn is passed on as a tag. The
// result points at `pixels_` itself, so this object must not be moved while the result is in use.
std::optional<HeifImage::Pixels> HeifImage::decodeGrid() {
    const HeifGridLayout& grid = *grid_;
    pixels_ = ByteBuffer{std::size_t{grid.width} * grid.height * 3};
    if (!decodeHeifGrid(grid, matrix_, pixels_.data(), decodingThreads())) {
        return std::nullopt;
    }
    return Pixels{{pixels_.data(), grid.width, grid.height, 3, std::size_t{grid.width} * 3},
                  orientationOf(grid.quarterTurns),
                  &pixels_};
}

std::optional<HeifImage::Pixels> HeifImage::decode() {
    if (grid_) {
        // A tile this road cannot take (or a damaged one) is libheif's to judge.
        if (std::optional<Pixels> pixels = decodeGrid()) {
            return pixels;
        }
        // The failed attempt may have filled part of the buffer; it is dropped before libheif
        // makes a picture of its own.
        pixels_ = {};
    }
    heif_image* decoded = nullptr;
    if (!ok(heif_decode_image(handles_->handle.get(), &decoded, heif_colorspace_RGB,
                              channels_ == 4 ? heif_chroma_interleaved_RGBA
                                             : heif_chroma_interleaved_RGB,
                              nullptr))) {
        return std::nullopt;
    }
    // This also releases the image of an earlier decode(), and with it the pixels that call handed
    // out.
    handles_->image.reset(decoded);
    int stride = 0;
    const std::uint8_t* pixels =
        heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    // Rows may be padded, so a longer stride is fine, but a shorter one cannot hold a row: 100
    // RGBA pixels need at least 400 bytes.
    if (pixels == nullptr || width <= 0 || height <= 0 ||
        stride < width * static_cast<int>(channels_)) {
        return std::nullopt;
    }
    // libheif has applied the turn already, so the orientation keeps its default of 1, and
    // `memory` stays null because libheif owns the pixels.
    return Pixels{{pixels, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   channels_, static_cast<std::size_t>(stride)}};
}

} // namespace fernpaste::image
