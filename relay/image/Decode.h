#pragma once
// From image bytes to size-capped eight-bit pixels and the turn that makes them upright. Only the
// loaders a phone needs are accepted, and the size is read from the header before anything is
// decoded.

#include "relay/image/ByteBuffer.h"
#include "relay/image/Raster.h"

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
    ByteBuffer memory;
    // As stored: `orientation` (1 to 8) tells how to turn it upright.
    Raster raster;
    int orientation = 1;
    // ICC profile that describes the pixels (checked to match grey or RGB); empty if none.
    std::vector<std::uint8_t> iccProfile;
};

std::optional<DecodedImage> decodeImage(std::span<const std::uint8_t> bytes);

} // namespace fernpaste::image
