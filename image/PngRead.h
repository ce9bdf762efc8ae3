#pragma once
// The common PNG read without libvips: eight bits, not interlaced, grey or RGB with or without
// alpha, within the side cap. Anything else, and any file that is not plainly whole and sound,
// is left to libvips, so that both roads always give the same answer.

#include "image/ByteBuffer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

struct PlainPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha.
    std::uint32_t channels = 0;
    // The iCCP profile when it matches the colour model, as libvips' road keeps it; else empty.
    std::vector<std::uint8_t> iccProfile;
    // The IDAT chunks' data, in order: one zlib stream.
    std::vector<std::span<const std::uint8_t>> idat;

    std::size_t rowBytes() const { return std::size_t{width} * channels; }
};

// The chunks read and checked (CRCs included); nothing when the file is not one of the plain
// kind or anything about it is out of the ordinary. The bytes must outlive the result.
std::optional<PlainPng> readPlainPng(std::span<const std::uint8_t> bytes);

// The filtered rows (a filter byte, then rowBytes), inflated whole; nothing when the file is
// damaged: the stream gives fewer rows, or a row's filter is unknown. What follows the last
// row goes unchecked, as libpng leaves it. Throws std::bad_alloc.
std::optional<ByteBuffer> inflateRows(const PlainPng& png);

// Undoes the filter of `filtered` (its filter byte first) into `out`; `above` is the row
// above, already unfiltered, or null for the first row.
void unfilterRow(const std::uint8_t* filtered, const std::uint8_t* above, std::size_t rowBytes,
                 std::uint32_t channels, std::uint8_t* out);

} // namespace fernpaste::image
