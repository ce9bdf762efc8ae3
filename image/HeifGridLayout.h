#pragma once
// What a HEIF file says of a grid picture, read straight from its boxes: the tiles' HEVC data
// and decoder configurations, where each tile lies, and the turn. Only the plain case is read
// (HEVC tiles in a grid, turned by `irot` at most); anything else is left to libheif.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

struct HeifGridLayout {
    struct Tile {
        // Parameter sets and picture, as NAL units behind start codes, ready for the decoder.
        std::vector<std::uint8_t> annexB;
    };
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    // The picture's size before the turn; tiles past it are cut.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Anticlockwise quarter turns that make it upright.
    int quarterTurns = 0;
    // Row by row, rows × columns of them.
    std::vector<Tile> tiles;
};

// Nothing when the primary picture is no such grid, or the boxes do not hold together.
std::optional<HeifGridLayout> readHeifGridLayout(std::span<const std::uint8_t> file);

} // namespace fernpaste::image
