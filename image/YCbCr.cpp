/*
 * Converts planar samples to packed RGB in integer arithmetic. The constructor turns the matrix
 * weights into fixed-point factors once, and the call operator applies them to each pixel. The
 * widening of limited range is folded into those factors, so one pixel loop serves both ranges.
 */
#include "image/YCbCr.h"

#include <algorithm>
#include <cmath>

namespace fernpaste::image {

namespace {

constexpr double kOne = 65536.0;

std::int32_t fixed(double value) {
    return static_cast<std::int32_t>(std::lround(value * kOne));
}

std::uint8_t clamp(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value >> 16, 0, 255));
}

} // namespace

// kr + kb must stay below 1, because the green factors divide by what is left.
YCbCrToRgb::YCbCrToRgb(double kr, double kb, bool fullRange) {
    const double kg = 1.0 - kr - kb;
    const double luma = fullRange ? 1.0 : 255.0 / 219.0;
    const double chroma = fullRange ? 1.0 : 255.0 / 224.0;
    lumaScale_ = fixed(luma);
    lumaOffset_ = fullRange ? 0 : 16;
    redFromCr_ = fixed(2.0 * (1.0 - kr) * chroma);
    greenFromCb_ = fixed(-2.0 * kb * (1.0 - kb) / kg * chroma);
    greenFromCr_ = fixed(-2.0 * kr * (1.0 - kr) / kg * chroma);
    blueFromCb_ = fixed(2.0 * (1.0 - kb) * chroma);
}

void YCbCrToRgb::operator()(const YCbCrPicture& picture, std::uint32_t width, std::uint32_t height,
                            std::uint8_t* out, std::size_t stride) const {
    const int shiftX = picture.chromaShiftX;
    const int shiftY = picture.chromaShiftY;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* luma = picture.planes[0] + std::ptrdiff_t{picture.strides[0]} * y;
        const std::uint8_t* cb =
            picture.planes[1] + std::ptrdiff_t{picture.strides[1]} * (y >> shiftY);
        const std::uint8_t* cr =
            picture.planes[2] + std::ptrdiff_t{picture.strides[2]} * (y >> shiftY);
        std::uint8_t* row = out + stride * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            // The added half makes the shift in clamp round to nearest, for all three channels at
            // once. Limited-range luma 235 gives 219 * 76309 plus the half, which shifts down to
            // 255.
            const std::int32_t l = (luma[x] - lumaOffset_) * lumaScale_ + (1 << 15);
            // With a shift of 1, pixels 2 and 3 share chroma sample 1.
            const std::int32_t b = cb[x >> shiftX] - 128;
            const std::int32_t r = cr[x >> shiftX] - 128;
            row[3 * x] = clamp(l + redFromCr_ * r);
            row[3 * x + 1] = clamp(l + greenFromCb_ * b + greenFromCr_ * r);
            row[3 * x + 2] = clamp(l + blueFromCb_ * b);
        }
    }
}

} // namespace fernpaste::image
