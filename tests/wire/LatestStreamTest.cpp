/*
 * Checks that a reply fed to LatestStream in pieces yields the same record and the same decoded
 * bytes as a reply decoded in one go. For each case one helper builds the reference from the whole
 * text, the other feeds slices to a stream, collects what its callback receives and takes the
 * record from finish() after the last slice. A table of good and bad replies runs through both at
 * several slice sizes. A second test counts bytes midway through a long reply and against a small
 * cap.
 */
#include "client/wire/LatestStream.h"

#include "client/wire/Base64.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace fernpaste::wire {
namespace {

// The image data sits in `bytes` and never in the record, so both ways of reading can be compared
// field by field. An empty record means the reply was refused.
struct Read {
    std::optional<RelayImage> record;
    std::string bytes;
};

// The reply read whole, as the download did before it streamed: the reference.
Read readWhole(const std::string& reply, std::size_t cap) {
    Read read;
    auto latest = decodeLatestResponse(reply);
    if (!latest || !latest->image || !latest->image->data) {
        return read;
    }
    // The length is worked out from the text first, so a reply over the cap is refused before
    // anything is decoded, and counts as a failure just as it does for the stream.
    const auto length = decodedLength(*latest->image->data);
    const auto bytes = length && *length <= cap ? decodeBase64(*latest->image->data) : std::nullopt;
    if (!bytes) {
        return read;
    }
    read.bytes.assign(bytes->begin(), bytes->end());
    // The record is set only once the bytes are decoded, so each earlier return leaves it empty.
    // Its base64 text is then dropped, because the streamed record carries none.
    read.record = std::move(latest->image);
    read.record->data.reset();
    return read;
}

// Bytes arrive through the callback during feed(), before finish() tells whether the reply was
// good. After a failure `bytes` may therefore hold a part of the image beside an empty record.
Read readStreamed(const std::string& reply, std::size_t cap, std::size_t piece) {
    Read read;
    LatestStream stream(cap, [&](std::span<const std::uint8_t> bytes) {
        read.bytes.append(bytes.begin(), bytes.end());
    });
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        stream.feed(std::string_view(reply).substr(at, piece));
    }
    read.record = stream.finish();
    return read;
}

// `data` goes in unescaped, so a case can pass JSON escapes or raw control characters. The size
// stays 5 whatever the data decodes to: a good case such as "aGk=" gives two bytes.
std::string image(std::string_view data) {
    return R"({"image":{"mime":"image/png","size":5,"at":17,"data":")" + std::string(data) +
           R"(","hostedStatus":"none"}})";
}

TEST(LatestStream, GivesWhatTheWholeReplyGivesWhereverItIsSplit) {
    // "hello" and "hi!?" in base64, with the JSON escapes a base64 string may carry.
    struct Case {
        std::string name;
        std::string reply;
        bool good;
    };
    const Case cases[] = {
        {"plain", image("aGVsbG8="), true},
        {"two pads", image("aGk="), true},
        {"no pad", image("aGkhPz8/"), true},
        {"escaped slash", image(R"(aGkhPz8\/)"), true},
        {"unicode escape", image(R"(\u0061Gk=)"), true},
        {"empty", image(""), true},
        {"members around it",
         R"( {"other":{"data":"AAAA"},"data":"AAAA" , "image" : { "extra":[{"data":"AAAA"}],)"
         R"( "mime":"image/png","size":3.0,"at":17, "data" : "aGk=" } , "tail":[1,"}"]} )",
         true},
        {"first data wins", R"({"image":{"mime":"m","size":1,"at":1,"data":"aGk=","data":"AAAA"}})",
         true},
        {"first image wins",
         R"({"image":{"mime":"m","size":1,"at":1,"data":"aGk="},"image":{"data":"AAAA"}})", true},
        {"escaped key names the data",
         R"({"image":{"mime":"m","size":1,"at":1,"d\u0061ta":"aGk=","data":"AAAA"}})", true},
        {"escaped key names the image",
         R"({"im\u0061ge":{"mime":"m","size":1,"at":1,"data":"aGk="},"image":null})", true},
        {"escaped key elsewhere",
         R"({"image":{"mime":"m","size":1,"at":1,"data":"aGk=","h\"":"x"}})", true},
        {"newline escape", image(R"(aGk=\n)"), false},
        {"quote escape", image(R"(aG\"k)"), false},
        {"escaped non-ASCII", image(R"(aG\u00e9k)"), false},
        {"bad hex", image(R"(aG\u00zzk=)"), false},
        {"raw control", image("aG\tk"), false},
        {"padding inside", image("aGk=aGk="), false},
        {"bits past the end", image("aGl="), false},
        {"short group", image("aGk"), false},
        {"no data", R"({"image":{"mime":"m","size":1,"at":1}})", false},
        {"null data", R"({"image":{"mime":"m","size":1,"at":1,"data":null}})", false},
        {"numeric data", R"({"image":{"mime":"m","size":1,"at":1,"data":5}})", false},
        {"no image", R"({"image":null})", false},
        {"image not an object", R"({"image":"aGk="})", false},
        {"no mime", R"({"image":{"size":1,"at":1,"data":"aGk="}})", false},
        {"fractional size", R"({"image":{"mime":"m","size":1.5,"at":1,"data":"aGk="}})", false},
        {"array root", R"([{"image":{"mime":"m","size":1,"at":1,"data":"aGk="}}])", false},
        {"trailing text", image("aGk=") + "x", false},
        {"cut short", image("aGk=").substr(0, 60), false},
        {"over the cap", image("aGVsbG8gdGhlcmU="), false},
    };
    // Leaves room for the five bytes of "hello" but not for the eleven of "hello there", the text
    // of the case over the cap.
    constexpr std::size_t kCap = 8;
    for (const Case& c : cases) {
        const Read whole = readWhole(c.reply, kCap);
        // Holds the reference itself to the table; otherwise two readers wrong in the same way
        // would agree and pass.
        ASSERT_EQ(whole.record.has_value(), c.good) << c.name;
        // Pieces of 1 split inside each escape and base64 group, 7 drifts against the groups of
        // four, and 4096 takes each of these replies in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            const Read streamed = readStreamed(c.reply, kCap, piece);
            EXPECT_EQ(streamed.record, whole.record) << c.name << " in pieces of " << piece;
            // A refused reply may already have handed bytes on. In "cut short" the first 60
            // characters include the whole data string, and only the closing braces are lacking.
            if (c.good) {
                EXPECT_EQ(streamed.bytes, whole.bytes) << c.name << " in pieces of " << piece;
            }
        }
    }
}

// The point of streaming: bytes leave while the text is still coming, never past the cap.
TEST(LatestStream, HandsBytesOnBeforeTheReplyEnds) {
    // Four characters stand for three bytes without padding, so 1001 groups make 3003 bytes.
    std::string base64 = "AAEC";
    for (int i = 0; i < 1000; ++i) {
        base64 += "AAEC";
    }
    const std::string reply = image(base64);
    std::size_t handed = 0;
    LatestStream stream(1'000'000,
                        [&](std::span<const std::uint8_t> bytes) { handed += bytes.size(); });
    // Half of the 4083 characters is 2041; less the 54 before the data, that is 496 full groups or
    // 1488 bytes. Asking for more than 1000 leaves the stream some room to buffer.
    stream.feed(std::string_view(reply).substr(0, reply.size() / 2));
    EXPECT_GT(handed, 1000u);
    stream.feed(std::string_view(reply).substr(reply.size() / 2));
    EXPECT_EQ(handed, 3003u);
    EXPECT_TRUE(stream.finish());

    handed = 0;
    // The whole reply comes in a single feed(), so the cap has to hold within one call and not
    // just between calls.
    LatestStream capped(100, [&](std::span<const std::uint8_t> bytes) { handed += bytes.size(); });
    capped.feed(reply);
    EXPECT_TRUE(capped.failed());
    EXPECT_LE(handed, 100u);
    EXPECT_FALSE(capped.finish());
}

} // namespace
} // namespace fernpaste::wire
