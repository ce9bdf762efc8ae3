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

// The same decoding, for text that arrives in pieces split anywhere: bytes come out as each
// group of four is complete. Accepts exactly what decodeBase64 accepts.
class Base64Stream {
public:
    // Appends the bytes of every group completed by `text` to `out`. False, for good, once the
    // text so far cannot begin any accepted text.
    bool feed(std::string_view text, std::vector<std::uint8_t>& out);
    // Whether the text so far is whole: all groups complete.
    bool complete() const { return !failed_ && pendingCount_ == 0; }
    bool failed() const { return failed_; }

private:
    bool group(const unsigned char* in, std::vector<std::uint8_t>& out);

    unsigned char pending_[4] = {};
    std::size_t pendingCount_ = 0;
    bool padded_ = false; // the padded group ends the text
    bool failed_ = false;
};

} // namespace fernpaste::wire
