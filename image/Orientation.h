#pragma once
// Stored pixels turned upright by the EXIF orientation tag (1 to 8), either as the decoder
// delivers them (placed straight into the upright image) or read back for the encoder.

#include "image/Raster.h"

#include <cstdint>

namespace fernpaste::image {

struct UprightSize {
    std::uint32_t width;
    std::uint32_t height;
};

// Tags outside 1 to 8 count as 1.
int validOrientation(int orientation);

UprightSize uprightSize(const Raster& stored, int orientation);

// Copies stored rows [first, first + count), `rowStride` bytes apart, to their places in the
// upright image (all of it, upright width * channels bytes per row).
void placeStoredRows(const std::uint8_t* rows, std::size_t rowStride, std::uint32_t first,
                     std::uint32_t count, const Raster& storedShape, int orientation,
                     std::uint8_t* upright);

// Writes upright rows [first, end) to `out`, width * channels bytes each.
void uprightRows(const Raster& stored, int orientation, std::uint32_t first, std::uint32_t end,
                 std::uint8_t* out);

} // namespace fernpaste::image
