#pragma once
// Strict standard base64 (RFC 4648 alphabet): length a multiple of four, '=' padding only at
// the end and required, no white space, and unused bits of the last group zero, so every
// byte sequence has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fernpaste::wire {

// The number of bytes `text` decodes to, from its length and padding alone (the characters
// are not checked): lets a caller refuse an oversized payload before decoding it. Nothing
// when the length or the padding cannot be valid.
std::optional<std::size_t> decodedLength(std::string_view text);

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

} // namespace fernpaste::wire
