// The relay's pure pieces: JSON text, base64, the rate limit rule and fault parsing.
#include "relayd/Base64.h"
#include "relayd/Faults.h"
#include "relayd/Json.h"
#include "relayd/http/ClientAddress.h"
#include "relayd/redis/RedisSlot.h"

#include <gtest/gtest.h>
#include <variant>

namespace fernpaste::relayd {
namespace {

TEST(RelaydJson, StringsAreEscapedAndInvalidUtf8Replaced) {
    const std::pair<std::string, std::string> cases[] = {
        {"image/png", R"("image/png")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("\n\t\x01\x7f", 4), R"("\u000a\u0009\u0001\u007f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"图床·…", "\"图床·…\""},                              // valid UTF-8 passes as it is
        {"\xff", R"("\ufffd")"},                               // never valid
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                     // overlong "/"
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},           // a surrogate
        {"\xe5\x9b", R"("\ufffd\ufffd")"},                     // cut short
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // past U+10FFFF
    };
    for (const auto& [input, expected] : cases) {
        std::string out;
        appendJsonString(out, input);
        EXPECT_EQ(out, expected) << input;
    }
}

TEST(RelaydJson, RecordsHaveEveryFieldAndDataOnlyWhenAsked) {
    ImageRecord record{"image/png", 5, 1700000000123, "completed", "http://h/x.png", std::nullopt};
    EXPECT_EQ(latestJson(std::nullopt), R"({"image":null})");
    EXPECT_EQ(
        latestJson(record),
        R"({"image":{"mime":"image/png","size":5,"at":1700000000123,"hostedStatus":"completed","hostedUrl":"http://h/x.png","hostedError":null}})");
    const std::string data = "aGVsbG8=";
    EXPECT_EQ(
        recordJson(ImageRecord{"a/b", 0, -1, {}, {}, {}}, &data),
        R"({"mime":"a/b","size":0,"at":-1,"hostedStatus":null,"hostedUrl":null,"hostedError":null,"data":"aGVsbG8="})");
    const auto [head, tail] = latestJsonAroundData(record);
    EXPECT_EQ(head + data + tail, latestJson(record, &data));
}

// Values CLUSTER KEYSLOT printed on Redis 7.0: a wrong slot
// sends every command to the wrong shard.
TEST(RelaydRedisSlot, Crc16OfTheKeyOrItsHashTag) {
    const std::pair<std::string_view, std::uint16_t> cases[] = {
        {"123456789", 12739}, // the CRC16/XMODEM check value 0x31C3
        {"foo", 12182},       //
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443}, // the tag decides
        {"foo{}{bar}", 8363},           // an empty first tag: the whole key
        {"foo{{bar}}zap", 4015},        // the tag is "{bar"
        {"fp:{123456}:room", redis::slotOf("123456")},
    };
    for (const auto& [key, slot] : cases) {
        EXPECT_EQ(redis::slotOf(key), slot) << key;
    }
}

TEST(RelaydBase64, EncodesTheRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64Encode(input), expected);
    }
}

TEST(RelaydFaults, ParsesQueryParametersAndCountsDown) {
    const Params params = {
        {"endpoint", "events"}, {"silent", "1"}, {"close_after_ms", "250"}, {"count", "2"}};
    const auto parsed = parseFault(params);
    ASSERT_TRUE(std::holds_alternative<ParsedFault>(parsed));
    const auto& [endpoint, fault] = std::get<ParsedFault>(parsed);
    EXPECT_EQ(endpoint, Endpoint::events);
    EXPECT_TRUE(fault.silent);
    EXPECT_EQ(fault.closeAfter, std::chrono::milliseconds(250));

    FaultTable table;
    table.set(endpoint, fault);
    EXPECT_TRUE(table.take(Endpoint::events));
    EXPECT_FALSE(table.take(Endpoint::meta));
    EXPECT_TRUE(table.take(Endpoint::events));
    EXPECT_FALSE(table.take(Endpoint::events));
}

TEST(RelaydClientAddress, OnlyTrustedPeersNameTheClientAndOnlyTheRightmostUntrustedHopCounts) {
    const std::vector<http::Cidr> trusted = {*http::Cidr::parse("10.0.0.0/8"),
                                             *http::Cidr::parse("::1")};
    const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.9", "198.51.100.1", "203.0.113.9"},         // untrusted peer: header ignored
        {"10.1.2.3", "198.51.100.1", "198.51.100.1"},           // trusted proxy
        {"10.1.2.3", "6.6.6.6, 198.51.100.1", "198.51.100.1"},  // a forged hop on the left
        {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"}, // two trusted proxies
        {"::1", "2001:db8::7", "2001:db8::7"},
        {"10.1.2.3", "", "10.1.2.3"},                        // nothing forwarded
        {"10.1.2.3", "junk, 10.0.0.5", "10.0.0.5"},          // unreadable hop: the last read one
        {"::ffff:10.1.2.3", "198.51.100.1", "198.51.100.1"}, // IPv4-mapped peer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor);
        EXPECT_EQ(http::forwardedClient(ip(c.peer), c.forwardedFor, trusted), ip(c.client));
    }
    EXPECT_FALSE(http::Cidr::parse("10.0.0.0/33"));
    EXPECT_FALSE(http::Cidr::parse("nonsense"));
    // One IPv6 host usually holds a whole /64; IPv4-mapped peers count as IPv4.
    EXPECT_EQ(http::clientKey(ip("2001:db8:1:2:aaaa::1")), http::clientKey(ip("2001:db8:1:2::9")));
    EXPECT_NE(http::clientKey(ip("2001:db8:1:2::1")), http::clientKey(ip("2001:db8:1:3::1")));
    EXPECT_EQ(http::clientKey(ip("::ffff:192.0.2.1")), "192.0.2.1");
}

} // namespace
} // namespace fernpaste::relayd
