#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace fernpaste::relayd::redis {

inline constexpr std::size_t slotCount = 16384;

// The cluster slot of a key: CRC16 (XMODEM) of the key, or of its hash tag, the text between
// the first '{' and the next '}' when that text is not empty.
constexpr std::uint16_t slotOf(std::string_view key) {
    if (const auto open = key.find('{'); open != std::string_view::npos) {
        if (const auto close = key.find('}', open + 1);
            close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    std::uint32_t crc = 0;
    for (const char c : key) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8U;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? ((crc << 1U) ^ 0x1021U) : (crc << 1U);
            crc &= 0xffffU;
        }
    }
    return static_cast<std::uint16_t>(crc % slotCount);
}

} // namespace fernpaste::relayd::redis
