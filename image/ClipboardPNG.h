#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

// Decodes any image a phone sends, turns it upright, scales its longer side down to at most
// 4096 px and encodes it as PNG. Nothing when the bytes are no acceptable image.
std::optional<std::vector<std::uint8_t>> clipboardPNG(std::span<const std::uint8_t> bytes);

} // namespace fernpaste::image
