#pragma once
// Stored pixels seen upright, by the EXIF orientation tag (1 to 8): turning is folded into
// reading rows for the encoder, so the turned image never exists as a whole.

#include "relay/image/Raster.h"

#include <cstdint>

namespace fernpaste::image {

struct UprightSize {
    std::uint32_t width;
    std::uint32_t height;
};

// Tags outside 1 to 8 count as 1.
int validOrientation(int orientation);

UprightSize uprightSize(const Raster& stored, int orientation);

// Writes upright rows [first, end) to `out`, width * channels bytes each.
void uprightRows(const Raster& stored, int orientation, std::uint32_t first, std::uint32_t end,
                 std::uint8_t* out);

} // namespace fernpaste::image
