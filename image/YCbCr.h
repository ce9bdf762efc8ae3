#pragma once
// Luma and chroma samples of eight bits to RGB, by a matrix's weights and range; chroma
// samples stand for the pixels they cover.

#include "image/HevcDecoder.h"

#include <cstddef>
#include <cstdint>

namespace fernpaste::image {

class YCbCrToRgb {
public:
    // kr and kb: the matrix's weights of red and blue in luma.
    YCbCrToRgb(double kr, double kb, bool fullRange);

    // The top left `width` × `height` pixels of `picture` into `out`, three bytes each.
    void operator()(const YCbCrPicture& picture, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* out, std::size_t stride) const;

private:
    // Sixteen fractional bits.
    std::int32_t lumaScale_;
    std::int32_t lumaOffset_;
    std::int32_t redFromCr_;
    std::int32_t greenFromCb_;
    std::int32_t greenFromCr_;
    std::int32_t blueFromCb_;
};

} // namespace fernpaste::image
