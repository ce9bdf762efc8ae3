#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace fernpaste::app {

// The modules of a QR code, row by row, without the quiet zone (the painter adds it).
struct QrMatrix {
    int size = 0; // modules per side
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// Encodes the text as bytes, error correction level M (a screen photographed at an angle
// still reads). Nothing for an empty text or one too long for any QR version.
std::optional<QrMatrix> encodeQr(std::string_view text);

// Modules of white border each side needs, so the code reads on any background.
inline constexpr int kQrQuietZone = 4;

} // namespace fernpaste::app
