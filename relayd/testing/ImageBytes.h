#pragma once
// Upload bodies that relayd takes for images. It judges an upload by its signature, so test
// bytes start with a real one; the rest is whatever a test needs to tell uploads apart.
// Tests that decode what arrives use real image files of their own.

#include <string>
#include <string_view>

namespace fernpaste::relayd {

inline constexpr std::string_view pngSignature{"\x89PNG\r\n\x1A\n", 8};

// A PNG signature, then `tail`.
inline std::string pngBytes(std::string_view tail) {
    std::string bytes(pngSignature);
    bytes += tail;
    return bytes;
}

} // namespace fernpaste::relayd
