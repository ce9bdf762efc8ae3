#pragma once
// HEVC pictures through libavcodec, whose decoder does libde265's work in less time: for the
// tiles of HEIF grids read here, and as libheif's HEVC decoder for the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct heif_context;

namespace fernpaste::image {

// A decoded picture's planes, as libavcodec holds them.
struct YCbCrPicture {
    const std::uint8_t* planes[3]{};
    int strides[3]{};
    int width = 0;
    int height = 0;
    int bitDepth = 8;
    // 1 where a chroma plane has half the samples along that axis.
    int chromaShiftX = 0;
    int chromaShiftY = 0;
    bool monochrome = false;
};

// One decoder, reused picture after picture on one thread.
class HevcDecoder {
public:
    // Nothing when libavcodec has no HEVC decoder or memory runs out. `threads` share the
    // rows of one picture when its encoder allowed that (wavefronts or slices, as x265 and
    // phones write): for a picture decoded alone.
    static std::optional<HevcDecoder> create(unsigned threads = 1);

    HevcDecoder(HevcDecoder&&) noexcept;
    HevcDecoder& operator=(HevcDecoder&&) noexcept;
    ~HevcDecoder();

    // A still picture from its parameter sets and slices, as NAL units behind start codes;
    // valid until the next call. Nothing when the data is damaged.
    std::optional<YCbCrPicture> decode(std::span<const std::uint8_t> annexB);

private:
    struct State;
    explicit HevcDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One NAL unit appended to `annexB` behind a start code, as the decoder reads it.
void appendNalUnit(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& annexB);
// NAL units as HEIF stores them, each behind a big-endian length of `lengthSize` bytes,
// appended behind start codes; false when a length runs past the data or a unit is empty.
bool appendNalUnits(std::span<const std::uint8_t> units, std::size_t lengthSize,
                    std::vector<std::uint8_t>& annexB);

// Makes `context` decode HEVC through libavcodec; false when libavcodec has no HEVC decoder
// (libheif's own then stays in place).
bool useAvcodecForHevc(heif_context* context);

} // namespace fernpaste::image
