#pragma once
// Eight-bit pixels in memory, rows top to bottom, channels interleaved.

#include <cstddef>
#include <cstdint>

namespace fernpaste::image {

struct Raster {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha.
    std::uint32_t channels = 0;
    std::size_t stride = 0;
};

} // namespace fernpaste::image
