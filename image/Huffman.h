#pragma once
// Length-limited Huffman codes as deflate writes them.

#include <cstdint>
#include <span>

namespace fernpaste::image {

// Code lengths (at most `maxBits`) for symbols with the given counts; zero for unused ones.
// The code is always complete: fewer than two used symbols are padded with dummies.
void huffmanLengths(std::span<const std::uint32_t> counts, unsigned maxBits,
                    std::span<std::uint8_t> bits);

// Canonical codes for the lengths, bit-reversed for a least-significant-bit-first writer.
void canonicalCodes(std::span<const std::uint8_t> bits, std::span<std::uint32_t> codes);

} // namespace fernpaste::image
