/*
 * Checks that the decoder takes strict standard Base64 and refuses everything else in a table of
 * literal texts. A second test encodes generated bytes with a small encoder of its own and expects
 * the decoder to return them, and the last one asks for decoded lengths alone.
 */
#include "client/wire/Base64.h"

#include <gtest/gtest.h>
#include <string>

namespace fernpaste::wire {
namespace {

// Gives one table both outcomes: a refusal becomes "<refused>", while empty input stays a valid
// empty string.
std::string asText(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<refused>";
}

TEST(Base64, DecodesStrictStandardBase64Only) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // In Zg== the g stands for 32, binary 100000, and its low four bits are spare zeros. The h in
    // Zh== is 33 and sets a spare bit, so it is refused and not read as "f".
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
        // padding missing, misplaced or excessive
        {"Zg", "<refused>"},
        {"Zg=", "<refused>"},
        {"Zm9", "<refused>"},
        {"Zg==Zg==", "<refused>"},
        {"Zm9vYg=A", "<refused>"},
        {"Z===", "<refused>"},
        {"====", "<refused>"},
        {"Zg===", "<refused>"},
        // bits past the last byte must be zero
        {"Zh==", "<refused>"},
        {"Zm9=", "<refused>"},
        // anything outside the alphabet
        {"Zm9v\n", "<refused>"},
        {"Zm9v\r\n", "<refused>"},
        {" Zm9v", "<refused>"},
        {"Zm 9v", "<refused>"},
        {"Zm-_", "<refused>"},
        {std::string_view("Zm9\0", 4), "<refused>"},
        {"Zm9\xC3\xA9===", "<refused>"},
        {"Zm9vYmF\x80", "<refused>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asText(decodeBase64(c.text)), c.expected) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    // 97 is odd, so 256 steps in a row give each byte value once. 256 is not a multiple of 3, so
    // the three passes put each value at all three places of a group.
    for (int i = 0; i < 3 * 256; ++i) {
        bytes.push_back(static_cast<std::uint8_t>((i * 97 + 13) % 256));
    }
    // Lengths 765 to 768 leave 0, 1, 2 and 0 bytes in the last group.
    for (std::size_t length = bytes.size() - 3; length <= bytes.size(); ++length) {
        const std::vector<std::uint8_t> input(bytes.begin(),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(length));
        std::string text;
        for (std::size_t i = 0; i < length; i += 3) {
            const std::uint32_t b0 = input[i];
            // Missing bytes count as 0, which keeps the spare bits zero as the decoder demands.
            const std::uint32_t b1 = i + 1 < length ? input[i + 1] : 0;
            const std::uint32_t b2 = i + 2 < length ? input[i + 2] : 0;
            const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
            text.push_back(kAlphabet[(group >> 18) & 63]);
            text.push_back(kAlphabet[(group >> 12) & 63]);
            text.push_back(i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=');
            text.push_back(i + 2 < length ? kAlphabet[group & 63] : '=');
        }
        EXPECT_EQ(decodedLength(text), length);
        EXPECT_EQ(decodeBase64(text), input) << "length " << length;
    }
}

TEST(Base64, DecodedLengthNeedsOnlyLengthAndPadding) {
    EXPECT_EQ(decodedLength(""), 0u);
    EXPECT_EQ(decodedLength("Zm9vYg=="), 4u);
    EXPECT_EQ(decodedLength("Zm9vYmE="), 5u);
    EXPECT_EQ(decodedLength("Zm9vYmFy"), 6u);
    // Seven characters are no whole number of four-character groups.
    EXPECT_EQ(decodedLength("Zm9vYmF"), std::nullopt);
}

} // namespace
} // namespace fernpaste::wire
