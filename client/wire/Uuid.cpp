/*
 * Makes random version 4 identifiers and writes them as lower-case hex text, drawing from a
 * generator that each thread seeds once, on first use.
 */
#include "client/wire/Uuid.h"

#include <random>

namespace fernpaste {

namespace {

std::mt19937_64& engine() {
    // One engine per thread keeps random() lock-free; each is seeded from the OS.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

} // namespace

Uuid Uuid::random() {
    auto& generator = engine();
    Bytes bytes{};
    // Each draw fills eight bytes, lowest byte first.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word & 0xFFu);
            word >>= 8;
        }
    }
    // The fixed bits must be set after the fill, which would overwrite them: 0xAB becomes 0x4B
    // here, and 0xFF becomes 0xBF below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0Fu) | 0x40u); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3Fu) | 0x80u); // RFC 4122 variant
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes fill
        // the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kHex[bytes_[i] >> 4]);
        text.push_back(kHex[bytes_[i] & 0x0Fu]);
    }
    return text;
}

} // namespace fernpaste
