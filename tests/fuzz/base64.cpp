// Strictness means one text per byte sequence: whatever decodes must encode back to exactly
// the same text, and decodedLength must predict the size.

#include "client/wire/Base64.h"

#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Packs three bytes into 24 bits and emits four six-bit letters, with '=' where a byte is lacking.
// The single byte "f" (0x66) makes the group 0x660000, whose first two indexes are 25 and 32, so
// the text is "Zg==".
std::string encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                    (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0u) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0u);
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(left > 1 ? kAlphabet[group >> 6 & 63] : '=');
        text.push_back(left > 2 ? kAlphabet[group & 63] : '=');
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = fernpaste::wire::decodeBase64(text);
    if (bytes) {
        // A decoder that took "Zh==" for the same byte would fail here, because encode gives
        // "Zg==". Text the decoder refuses is not checked further.
        FUZZ_CHECK(encode(*bytes) == text);
        FUZZ_CHECK(fernpaste::wire::decodedLength(text) == bytes->size());
    }
    return 0;
}
