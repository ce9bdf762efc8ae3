#pragma once
// From image bytes to upright, size-capped eight-bit pixels. Only the loaders a phone needs
// are accepted, and the size is read from the header before anything is decoded.

#include "relay/image/Raster.h"
#include "relay/image/Vips.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

inline constexpr int kMaxSide = 4096;
// 16384 x 16384: phone photos of 200 megapixels pass.
inline constexpr std::uint64_t kMaxPixels = 268'435'456;
// Progressive JPEG and interlaced PNG are decoded whole into memory before the first row.
inline constexpr std::uint64_t kMaxInterlacedPixels = 52'428'800;

struct DecodedImage {
    GPtr<std::uint8_t> memory;
    Raster raster;
    // ICC profile that describes the pixels (checked to match grey or RGB); empty if none.
    std::vector<std::uint8_t> iccProfile;
};

std::optional<DecodedImage> decodeUpright(std::span<const std::uint8_t> bytes);

} // namespace fernpaste::image
