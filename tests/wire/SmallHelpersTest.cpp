/*
 * Checks the small functions around the relay's addresses and credentials against literal results:
 * which pairing codes and read keys are accepted, how request URLs are put together, which pairing
 * links are shown, and how a Uuid prints. The accept-or-refuse tests are tables that pair inputs
 * just inside a limit with inputs just outside it. Refusal is false for a code, an empty optional
 * for a key and an empty string for a link.
 */
#include "client/wire/PairingCode.h"
#include "client/wire/ReadKey.h"
#include "client/wire/RelayUrls.h"
#include "client/wire/Uuid.h"

#include <gtest/gtest.h>
#include <set>

namespace fernpaste {
namespace {

TEST(PairingCode, AcceptsExactlySixAsciiDigits) {
    struct Case {
        // A view carries its length, so the case with a NUL as its sixth byte really has six bytes
        // and must fail on the character, not on the length. "123/56" tries the character just
        // below '0' in ASCII.
        std::string_view code;
        bool accepted;
    };
    const Case cases[] = {
        {"123456", true},
        {"000000", true},
        {"12345", false},
        {"1234567", false},
        {"", false},
        {"12345a", false},
        {"123456\n", false},
        {" 123456", false},
        {"-12345", false},
        {"12 456", false},
        {"\u0661\u0662\u0663\u0664\u0665\u0666", false}, // Arabic-Indic digits
        {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", false}, // full-width digits
        {std::string_view("12345\0", 6), false},
        {"123/56", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire::isPairingCode(c.code), c.accepted) << c.code;
    }
}

// A read key goes into a header line: only a plain token of sane length ever gets there.
TEST(ReadKey, OnlyAPlainTokenBecomesAnAuthorization) {
    // The shortest accepted key, and it holds each punctuation mark the table accepts. One
    // character less makes 15 and is refused; at the other end 256 pass and 257 do not.
    const std::string sixteen = "AZaz09._~+/=-xyz";
    struct Case {
        std::optional<std::string> key;
        // A refused key gives no header at all, neither a bare "Bearer " nor a cleaned-up key.
        // With "\r\n" inside, the value could otherwise start a header line of its own.
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {sixteen, "Bearer " + sixteen},
        {std::string(256, 'k'), "Bearer " + std::string(256, 'k')},
        {"", std::nullopt},
        {sixteen.substr(1), std::nullopt},
        {std::string(257, 'k'), std::nullopt},
        {sixteen + " ", std::nullopt},
        {"abcdefgh ijklmnop", std::nullopt},
        {"abcdefgh\nijklmnop", std::nullopt},
        {"abcdefgh\r\nX-Other: 1", std::nullopt},
        {"abcdefgh\tijklmnop", std::nullopt},
        {"abcdefgh,ijklmnop", std::nullopt},
        {"abcdefgh\"ijklmnop", std::nullopt},
        {"abcdefgh\xC3\xA9ijklmnop", std::nullopt},
        {std::string("abcdefgh\0ijklmnop", 17), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire::readAuthorization(c.key), c.header) << (c.key ? *c.key : "(none)");
    }
}

TEST(RelayUrls, JoinOriginPathAndCodeWithNothingBetween) {
    // The origin has no slash at its end, since the paths bring their own. The code is text, so
    // its leading zero must survive into the URL.
    const std::string_view origin = "https://relay.example:8443";
    EXPECT_EQ(wire::sessionUrl(origin), "https://relay.example:8443/api/session");
    EXPECT_EQ(wire::latestMetaUrl(origin, "042137"),
              "https://relay.example:8443/api/room/042137/latest?meta=1");
    EXPECT_EQ(wire::latestUrl(origin, "042137"),
              "https://relay.example:8443/api/room/042137/latest");
    EXPECT_EQ(wire::eventsUrl(origin, "042137"),
              "https://relay.example:8443/api/room/042137/events");
}

// The relay's link goes into a QR code the user trusts: only a plain web link gets there.
TEST(RelayUrls, PairingLinkTakesOnlyAPlainWebLinkFromTheRelay) {
    // Without one there is no link at all: the relay's API has no page to fall back to.
    const std::string none;
    struct Case {
        std::optional<std::string> offered;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, none},
        {"http://192.168.1.20:8787/p/042137", "http://192.168.1.20:8787/p/042137"},
        {"https://phone.example/p/042137?x=1#y", "https://phone.example/p/042137?x=1#y"},
        {"", none},
        {"javascript:alert(1)", none},
        {"intent://scan/#Intent;end", none},
        {"HTTP://upper.example/p/1", none},
        {"http://", none},
        {"https:///p/042137", none},
        {"http://a.example/p/0 42137", none},
        {"http://a.example/p/042137\n", none},
        {"http://a.example/p/\n042137", none},
        {"http://a.example/\xC3\xA9", none},
        {"http://a.example/" + std::string(495, 'a'), "http://a.example/" + std::string(495, 'a')},
        {"http://a.example/" + std::string(496, 'a'), none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire::pairingLink(c.offered), c.expected) << (c.offered ? *c.offered : "(none)");
    }
}

TEST(Uuid, PrintsLowerCaseGroups) {
    // The bytes are in printing order, in groups of 4, 2, 2, 2 and 6, with no swapping within a
    // group. 0x3E must come out as "3e", and the zero byte at the end as two digits.
    const Uuid::Bytes bytes = {0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x42, 0xD3,
                               0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    EXPECT_EQ(Uuid::fromBytes(bytes).toString(), "123e4567-e89b-42d3-a456-426614174000");
}

TEST(Uuid, RandomOnesAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        const std::string text = uuid.toString();
        // Stops the test on a wrong length, since the fixed positions below rely on 36 characters.
        ASSERT_EQ(text.size(), 36u);
        // Position 14 opens the third group and holds the version. Position 19 opens the fourth,
        // where the top two bits are 10, which leaves the digits 8, 9, a and b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        // Copying the raw bytes out and back must give an equal value, so nothing about a Uuid
        // lives outside its bytes.
        EXPECT_EQ(uuid, Uuid::fromBytes(uuid.bytes()));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_NE(Uuid::random(), Uuid::random());
}

} // namespace
} // namespace fernpaste
