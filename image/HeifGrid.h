#pragma once
// The tiles of a HEIF grid decoded on every core, each turned into RGB where it lies in the
// picture: no tile is kept, and no picture-sized plane but the result is ever made.

#include "image/HeifGridLayout.h"

#include <cstdint>

namespace fernpaste::image {

// How luma and chroma become RGB (the `colr` box's matrix and range).
struct ColourMatrix {
    double kr = 0.299;
    double kb = 0.114;
    bool fullRange = true;
};

// The picture into `rgb` (layout.width × layout.height pixels of three bytes, rows as stored)
// on `threads` threads. False when a tile is damaged, of another size than the first, not of
// eight bits, or the tiles do not cover the picture.
bool decodeHeifGrid(const HeifGridLayout& layout, const ColourMatrix& matrix, std::uint8_t* rgb,
                    unsigned threads);

} // namespace fernpaste::image
