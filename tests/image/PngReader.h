#pragma once
// An independent PNG reader for the tests: checks every chunk's CRC, inflates the IDAT stream
// with zlib (which checks the Adler-32) and undoes all five row filters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fernpaste::image::test {

struct PngChunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels; // rows of width * channels bytes
    std::vector<PngChunk> chunks;
};

// zlib: a zlib stream (header and Adler-32); raw: bare deflate blocks.
enum class Framing { zlib, raw };
std::optional<std::vector<std::uint8_t>> inflateStream(std::span<const std::uint8_t> bytes,
                                                       Framing framing);

// Nothing when the PNG is malformed in any way, trailing bytes included.
std::optional<DecodedPng> readPng(std::span<const std::uint8_t> bytes);

} // namespace fernpaste::image::test
