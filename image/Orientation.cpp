/*
 * Moves pixels between stored and upright order for EXIF tags 1 to 8, in both directions.
 * placeStoredRows scatters a batch of stored rows over a complete upright image, while uprightRows
 * gathers a band of upright rows from a complete stored raster. Both normalise the tag first, then
 * choose a template by channel count so that the pixel size is a constant inside the loops. Tags 5
 * to 8 go through the transposing functions; 1 to 4 keep rows whole. No state is kept between
 * calls, so batches and bands can come in any order.
 */
#include "image/Orientation.h"

#include <cstring>

namespace fernpaste::image {

namespace {

// Expects a tag already passed through validOrientation; a stray 9 would count as swapping.
bool swapsAxes(int orientation) {
    return orientation >= 5;
}

// With the size fixed at compile time, the copy can become a plain load and store.
template <std::size_t Channels> void copyPixel(const std::uint8_t* from, std::uint8_t* to) {
    std::memcpy(to, from, Channels);
}

// Upright row y is stored column y (tags 5, 6) or width - 1 - y (7, 8); upright column x is
// stored row x (5, 8) or height - 1 - x (6, 7). Walking stored rows in order and spreading each
// stored row's short stretch over the upright rows keeps every access within few cache lines.
template <std::size_t Channels>
void transposedRows(const Raster& stored, int orientation, std::uint32_t first, std::uint32_t end,
                    std::uint8_t* out) {
    const bool fromRight = orientation == 7 || orientation == 8;
    const bool fromBottom = orientation == 6 || orientation == 7;
    // An upright row is as many pixels wide as the stored image is high, and is packed without
    // padding.
    const std::size_t outStride = std::size_t{stored.height} * Channels;
    const std::uint32_t count = end - first;
    for (std::uint32_t sy = 0; sy < stored.height; ++sy) {
        // With tag 6 and a stored height of 2, stored row 0 fills upright column 1 and row 1 fills
        // column 0.
        const std::uint32_t x = fromBottom ? stored.height - 1 - sy : sy;
        const std::uint8_t* row = stored.pixels + stored.stride * sy;
        std::uint8_t* column = out + std::size_t{x} * Channels;
        if (fromRight) {
            // Upright rows count from the right edge here: with width 4, rows [1, 3) read stored
            // columns 2 and then 1. `end` must not exceed the stored width.
            const std::uint8_t* from = row + std::size_t{stored.width - 1 - first} * Channels;
            for (std::uint32_t k = 0; k < count; ++k, from -= Channels, column += outStride) {
                copyPixel<Channels>(from, column);
            }
        } else {
            const std::uint8_t* from = row + std::size_t{first} * Channels;
            for (std::uint32_t k = 0; k < count; ++k, from += Channels, column += outStride) {
                copyPixel<Channels>(from, column);
            }
        }
    }
}

// Needs a width of at least 1, as width - 1 would wrap around, and an `out` apart from `row`,
// since pixels are written before the other half is read.
template <std::size_t Channels>
void mirroredRow(const std::uint8_t* row, std::uint32_t width, std::uint8_t* out) {
    const std::uint8_t* from = row + std::size_t{width - 1} * Channels;
    for (std::uint32_t x = 0; x < width; ++x, from -= Channels, out += Channels) {
        copyPixel<Channels>(from, out);
    }
}

template <std::size_t Channels>
void rows(const Raster& stored, int orientation, std::uint32_t first, std::uint32_t end,
          std::uint8_t* out) {
    if (swapsAxes(orientation)) {
        transposedRows<Channels>(stored, orientation, first, end, out);
        return;
    }
    // Tag 2 mirrors left to right, 4 flips top to bottom, 3 does both, which is a half turn, and 1
    // does neither.
    const bool fromBottom = orientation == 3 || orientation == 4;
    const bool mirrored = orientation == 2 || orientation == 3;
    const std::size_t rowBytes = std::size_t{stored.width} * Channels;
    for (std::uint32_t y = first; y < end; ++y, out += rowBytes) {
        const std::uint32_t sy = fromBottom ? stored.height - 1 - y : y;
        const std::uint8_t* row = stored.pixels + stored.stride * sy;
        if (mirrored) {
            mirroredRow<Channels>(row, stored.width, out);
        } else {
            std::memcpy(out, row, rowBytes);
        }
    }
}

// Stored (sx, sy) goes to upright column sy (5, 8) or height - 1 - sy (6, 7) of upright row sx
// (5, 6) or width - 1 - sx (7, 8). Each upright row gets a short contiguous stretch per call.
template <std::size_t Channels>
void placeTransposed(const std::uint8_t* rows, std::size_t rowStride, std::uint32_t first,
                     std::uint32_t count, const Raster& shape, int orientation,
                     std::uint8_t* upright) {
    const bool fromBottom = orientation == 6 || orientation == 7;
    const bool fromRight = orientation == 7 || orientation == 8;
    // `shape` supplies just the full stored size; the pixels come from `rows`, which holds only
    // this batch.
    const std::size_t uprightStride = std::size_t{shape.height} * Channels;
    for (std::uint32_t sx = 0; sx < shape.width; ++sx) {
        const std::uint32_t y = fromRight ? shape.width - 1 - sx : sx;
        std::uint8_t* row = upright + uprightStride * y;
        const std::uint8_t* from = rows + std::size_t{sx} * Channels;
        if (fromBottom) {
            // Later stored rows land further left: with height 8, a batch of three starting at row
            // 2 goes to upright columns 5, 4 and 3.
            std::uint8_t* to = row + std::size_t{shape.height - 1 - first} * Channels;
            for (std::uint32_t k = 0; k < count; ++k, from += rowStride, to -= Channels) {
                copyPixel<Channels>(from, to);
            }
        } else {
            std::uint8_t* to = row + std::size_t{first} * Channels;
            for (std::uint32_t k = 0; k < count; ++k, from += rowStride, to += Channels) {
                copyPixel<Channels>(from, to);
            }
        }
    }
}

// The inverse of rows(): there the output advances steadily and the source row is looked up, here
// the source advances and the target row is looked up.
template <std::size_t Channels>
void place(const std::uint8_t* rows, std::size_t rowStride, std::uint32_t first,
           std::uint32_t count, const Raster& shape, int orientation, std::uint8_t* upright) {
    if (swapsAxes(orientation)) {
        placeTransposed<Channels>(rows, rowStride, first, count, shape, orientation, upright);
        return;
    }
    const bool fromBottom = orientation == 3 || orientation == 4;
    const bool mirrored = orientation == 2 || orientation == 3;
    const std::size_t rowBytes = std::size_t{shape.width} * Channels;
    for (std::uint32_t k = 0; k < count; ++k, rows += rowStride) {
        // Counted from the top of the stored image, not of the batch: with height 10, tag 3 and
        // `first` 4, the second row is stored row 5 and goes to upright row 4.
        const std::uint32_t sy = first + k;
        std::uint8_t* to = upright + rowBytes * (fromBottom ? shape.height - 1 - sy : sy);
        if (mirrored) {
            mirroredRow<Channels>(rows, shape.width, to);
        } else {
            std::memcpy(to, rows, rowBytes);
        }
    }
}

} // namespace

void placeStoredRows(const std::uint8_t* rows, std::size_t rowStride, std::uint32_t first,
                     std::uint32_t count, const Raster& storedShape, int orientation,
                     std::uint8_t* upright) {
    orientation = validOrientation(orientation);
    switch (storedShape.channels) {
    case 1:
        place<1>(rows, rowStride, first, count, storedShape, orientation, upright);
        break;
    case 2:
        place<2>(rows, rowStride, first, count, storedShape, orientation, upright);
        break;
    case 3:
        place<3>(rows, rowStride, first, count, storedShape, orientation, upright);
        break;
    // Takes four channels, and treats every count other than 1 to 3 as four.
    default:
        place<4>(rows, rowStride, first, count, storedShape, orientation, upright);
        break;
    }
}

int validOrientation(int orientation) {
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

UprightSize uprightSize(const Raster& stored, int orientation) {
    // A 4000 by 3000 image with tag 6 comes out as 3000 by 4000.
    if (swapsAxes(validOrientation(orientation))) {
        return {stored.height, stored.width};
    }
    return {stored.width, stored.height};
}

// `first` and `end` count upright rows, so for tags 5 to 8 they are bounded by the stored width
// rather than the height. `out` receives the band alone, beginning with row `first`.
void uprightRows(const Raster& stored, int orientation, std::uint32_t first, std::uint32_t end,
                 std::uint8_t* out) {
    orientation = validOrientation(orientation);
    switch (stored.channels) {
    case 1:
        rows<1>(stored, orientation, first, end, out);
        break;
    case 2:
        rows<2>(stored, orientation, first, end, out);
        break;
    case 3:
        rows<3>(stored, orientation, first, end, out);
        break;
    default:
        rows<4>(stored, orientation, first, end, out);
        break;
    }
}

} // namespace fernpaste::image
