#pragma once
// From image bytes to size-capped eight-bit pixels and the turn that makes them upright. Only
// the loaders a phone needs are accepted, and the size is read from the header before
// anything is decoded.

#include "image/BytePipe.h"
#include "image/Raster.h"
#include "image/RowFeed.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

inline constexpr int kMaxSide = 4096;
// 16384 x 16384: phone photos of 200 megapixels pass.
inline constexpr std::uint64_t kMaxPixels = 268'435'456;
// Progressive JPEG and interlaced PNG are decoded whole into memory before the first row.
inline constexpr std::uint64_t kMaxInterlacedPixels = 52'428'800;

// An ICC profile is carried only when it is well formed enough and speaks of the colour
// model the PNG will have; anything else would make readers drop or misread it.
bool profileMatches(std::span<const std::uint8_t> profile, std::uint32_t channels);

// An image whose header passed and whose decoding is set up, scaling included; its pixels
// come out once, through render.
class PreparedImage {
public:
    // Nothing for bytes that are no acceptable image. The bytes must outlive the object.
    static std::optional<PreparedImage> open(std::span<const std::uint8_t> bytes);
    // The same, read from `pipe` as its bytes arrive: JPEG, PNG and WebP only (the formats
    // whose loaders read in order). The pipe must outlive the object.
    static std::optional<PreparedImage> open(BytePipe& pipe);

    PreparedImage(PreparedImage&&) noexcept;
    PreparedImage& operator=(PreparedImage&&) noexcept;
    ~PreparedImage();

    std::size_t byteSize() const { return std::size_t{width_} * channels_ * height_; }
    // Rows as stored, as render announces them.
    std::uint32_t storedRows() const { return height_; }
    // EXIF orientation tag, 1 to 8, by which render turns the stored pixels upright.
    int orientation() const { return orientation_; }
    // ICC profile that describes the pixels (checked to match grey or RGB); empty if none.
    const std::vector<std::uint8_t>& iccProfile() const { return iccProfile_; }
    // The upright image in `pixels` (byteSize bytes) once rendered.
    Raster upright(const std::uint8_t* pixels) const;

    // Decodes upright into `pixels` (byteSize bytes). With a feed (for tags 1 and 2 only,
    // whose rows arrive in order) each strip is announced as it lands. False, and the feed
    // failed, when the file turns out damaged.
    bool render(std::uint8_t* pixels, RowFeed* feed);

    enum class Loader { Jpeg, Png, Heif, Webp, Gif, Tiff };

private:
    struct Pipeline;
    PreparedImage();
    template <typename Open>
    static std::optional<PreparedImage> prepare(Loader loader, Open open,
                                                std::shared_ptr<void> input);

    std::unique_ptr<Pipeline> pipeline_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t channels_ = 0;
    int orientation_ = 1;
    std::vector<std::uint8_t> iccProfile_;
};

} // namespace fernpaste::image
