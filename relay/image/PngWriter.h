#pragma once
// PNG from eight-bit pixels: rows filtered, then cut into pieces deflated on all cores at once
// and joined into one zlib stream, each piece in its own IDAT chunk.

#include "relay/image/Raster.h"

#include <cstdint>
#include <span>
#include <vector>

namespace fernpaste::image {

struct PngOptions {
    // Bytes of filtered rows per piece compressed on its own.
    std::size_t pieceBytes = 1 << 20;
    // Threads that compress pieces, the caller's included; zero means one per core.
    unsigned threads = 0;
};

// Lossless PNG of the stored pixels turned upright by the EXIF orientation tag; the ICC
// profile, when given, goes into an iCCP chunk. Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> writePng(const Raster& stored, int orientation,
                                   std::span<const std::uint8_t> iccProfile,
                                   const PngOptions& options = {});

} // namespace fernpaste::image
