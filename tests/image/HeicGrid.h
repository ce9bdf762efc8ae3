#pragma once
// HEIC files laid out the way iPhones write them: the picture as a grid item of HEVC tiles
// (512x512 each, the last row and column cropped), its size in `ispe`, a rotation in `irot`
// and an EXIF block whose orientation tag says the same turn again. libheif encodes each
// tile; the container around them is written here.

#include <cstdint>
#include <span>
#include <vector>

namespace fernpaste::image::test {

struct HeicGridOptions {
    std::uint32_t tile = 512;
    // Anticlockwise quarter turns in `irot` (0: no box), and the EXIF orientation tag that
    // describes the same turn (0: no EXIF block).
    int quarterTurns = 3;
    int exifOrientation = 6;
    int quality = 80;
};

// `rgb` holds width x height pixels of three bytes, rows as stored (before the turn).
// Throws std::runtime_error when libheif fails.
std::vector<std::uint8_t> makeHeicGrid(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                       std::uint32_t height, const HeicGridOptions& options = {});

} // namespace fernpaste::image::test
