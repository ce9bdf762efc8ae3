#include "relay/image/RowFilter.h"

#include <cstring>

namespace fernpaste::image {

namespace {

constexpr std::uint8_t kUp = 2;

} // namespace

void filterRows(const Raster& raster, std::uint32_t first, std::uint32_t end, std::uint8_t* out) {
    const std::size_t stride = raster.stride;
    for (std::uint32_t y = first; y < end; ++y, out += stride + 1) {
        const std::uint8_t* row = raster.pixels + stride * y;
        out[0] = kUp;
        if (y == 0) {
            std::memcpy(out + 1, row, stride);
            continue;
        }
        const std::uint8_t* above = row - stride;
        for (std::size_t i = 0; i < stride; ++i) {
            out[1 + i] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
    }
}

} // namespace fernpaste::image
