// The wire protocol as the receiver and the phone see it, over real HTTP.
#include "tests/relayd/RelaydTestSupport.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <set>

namespace fernpaste::relayd::test {
namespace {

// The explicit length of 11 keeps the NUL in the ninth place, where a plain C string would end.
// With it, the CR LF pair and the bytes above 0x7f, the image shows up a step that handles uploads
// as text.
const std::string binaryImage = std::string("\x89PNG\r\n\x1a\n\0\xff\x10", 11) + "not really a png";

TEST(RelaydProtocol, SessionsAre201WithFreshSixDigitCodes) {
    // Forty sessions come from one client in a burst, so the test needs the rate limit off, which
    // is what zero does.
    Relayd relay({"--session-rate", "0"});
    // Holds the keys as well as the codes, so one repeated value of either kind leaves the set
    // short of 120.
    std::set<std::string> codes;
    for (int i = 0; i < 40; ++i) {
        const HttpReply reply = relay.post("/api/session");
        ASSERT_EQ(reply.status, 201);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        simdjson::dom::parser parser;
        const auto created = parseJson(parser, reply.body);
        const std::string code{std::string_view(created["code"])};
        const std::string pairUrl{std::string_view(created["pairUrl"])};
        const std::string readKey{std::string_view(created["readKey"])};
        // What follows the # is a URL fragment, which a browser keeps to itself when it requests
        // the page.
        const std::string prefix = relay.origin() + "/p/" + code + "#s=";
        ASSERT_TRUE(pairUrl.starts_with(prefix)) << pairUrl;
        // Both keys: 32 random bytes in base64url without padding, never the same.
        for (const std::string& key : {pairUrl.substr(prefix.size()), readKey}) {
            // 32 bytes are 256 bits at 6 bits a character: 42 characters carry 252 of them and the
            // 43rd the last 4. Padding would make it 44.
            EXPECT_EQ(key.size(), 43U) << key;
            EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) {
                // The cast matters: isalnum is undefined for a negative value other than EOF, and
                // char may be signed.
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
            })) << key;
            codes.insert(key);
        }
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) << code;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 120U); // 40 codes and 80 keys, all different
}

TEST(RelaydProtocol, MetadataCarriesAnEtagThatRevalidatesAndChangesWithTheImage) {
    // A new relay for each form of tag, so the count of 304 answers at the end starts from zero.
    for (const bool weak : {false, true}) {
        SCOPED_TRACE(weak ? "weak tags" : "strong tags");
        Relayd relay(weak ? std::vector<std::string>{"--weak-etag"} : std::vector<std::string>{});
        const std::string code = relay.createRoom();

        const HttpReply empty = relay.get(metaPath(code));
        ASSERT_EQ(empty.status, 200);
        EXPECT_EQ(empty.body, R"({"image":null})");
        const std::string firstTag = empty.header("ETag");
        // Strips the weak mark so that one check of the quoted part serves both forms. An
        // unexpected W/ on a strong tag stays in place and fails that check.
        const std::string opaque =
            weak && firstTag.starts_with("W/") ? firstTag.substr(2) : firstTag;
        EXPECT_EQ(firstTag.starts_with("W/"), weak) << firstTag;
        // More than two characters means something stands between the quotes; the search from
        // index 1 must find its first quote at the very end. For "abc" with its quotes that is
        // index 4 of 5 characters.
        EXPECT_TRUE(opaque.size() > 2 && opaque.front() == '"' && opaque.back() == '"' &&
                    opaque.find('"', 1) == opaque.size() - 1)
            << firstTag;

        const HttpReply unchanged = relay.get(metaPath(code), {{"If-None-Match", firstTag}});
        EXPECT_EQ(unchanged.status, 304);
        EXPECT_EQ(unchanged.body, "");

        ASSERT_EQ(relay.upload(code, binaryImage, "image/png").status, 201);
        // Sends the tag of the empty room, now stale, so the full answer has to come back with
        // another tag.
        const HttpReply changed = relay.get(metaPath(code), {{"If-None-Match", firstTag}});
        ASSERT_EQ(changed.status, 200);
        EXPECT_NE(changed.header("ETag"), firstTag);
        simdjson::dom::parser parser;
        const auto image = parseJson(parser, changed.body)["image"];
        EXPECT_EQ(std::string_view(image["mime"]), "image/png");
        EXPECT_EQ(int64_t(image["size"]), static_cast<int64_t>(binaryImage.size()));
        EXPECT_TRUE(image["hostedStatus"].is_null()); // no archive simulation asked for
        // Asking for the error instead of the value turns a missing field into a comparison, not
        // an exception. Metadata describes the image but leaves its bytes to the image route.
        EXPECT_EQ(image["data"].error(), simdjson::NO_SUCH_FIELD);

        EXPECT_EQ(relay.get(metaPath(code), {{"If-None-Match", changed.header("ETag")}}).status,
                  304);
        // The two are the empty room's own tag and the new image's tag; the stale tag between them
        // was answered with 200 and does not count.
        EXPECT_EQ(relay.stat("notModified"), 2U);
    }
}

TEST(RelaydProtocol, LatestImageCarriesTheBytesInBase64AndNewerImagesHaveGreaterAt) {
    Relayd relay;
    const std::string code = relay.createRoom();
    EXPECT_EQ(relay.get(imagePath(code)).body, R"({"image":null})");

    simdjson::dom::parser parser;
    std::int64_t lastAt = 0;
    // Three lengths, for every padding of the base64.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\xff", 12);
    // The lengths are 12, 13 and 14, which leave 0, 1 and 2 bytes over a multiple of three: no
    // padding, two signs and one.
    for (const std::string& bytes : {jpeg, jpeg + "x", jpeg + "xy"}) {
        // The type comes in mixed case with a parameter; the record must hold it in lower case
        // with the parameter cut off.
        const HttpReply uploaded = relay.upload(code, bytes, "Image/JPEG; charset=x");
        ASSERT_EQ(uploaded.status, 201);
        const auto record = parseJson(parser, uploaded.body);
        EXPECT_EQ(std::string_view(record["mime"]), "image/jpeg");
        EXPECT_EQ(record["data"].error(), simdjson::NO_SUCH_FIELD);
        // Copied out as a number here because the next parse with the same parser invalidates this
        // record.
        const std::int64_t at = record["at"];
        EXPECT_GT(at, lastAt); // uploads within one millisecond still move forward
        lastAt = at;

        const HttpReply latest = relay.get(imagePath(code));
        ASSERT_EQ(latest.status, 200);
        const auto image = parseJson(parser, latest.body)["image"];
        EXPECT_EQ(int64_t(image["at"]), at);
        EXPECT_EQ(decodeBase64(std::string_view(image["data"])), bytes);
    }
}

TEST(RelaydProtocol, EventStreamAnnouncesUploadsAndSendsKeepAlives) {
    Relayd relay({"--keepalive", "0.2"});
    const std::string code = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    // A line that starts with a colon is a comment in an event stream, which clients skip. Waiting
    // for it also shows that the stream is flowing before the upload is made.
    EXPECT_TRUE(stream.waitFor(": ping\n\n"));
    EXPECT_EQ(relay.stat("openStreams"), 1U);

    const HttpReply uploaded = relay.upload(code, binaryImage);
    ASSERT_EQ(uploaded.status, 201);
    // The event's data is the record the upload answered with, in one block; the answer
    // adds that a receiver listens (this stream).
    const std::string listened = R"(,"listening":true})";
    // Must stop the test on failure: the subtraction below would wrap around for a body shorter
    // than the suffix.
    ASSERT_TRUE(uploaded.body.ends_with(listened)) << uploaded.body;
    // The cut takes the closing brace along with the extra field, so the expected event puts one
    // back: {"at":5,"listening":true} becomes {"at":5 and then {"at":5}.
    const std::string record = uploaded.body.substr(0, uploaded.body.size() - listened.size());
    ASSERT_TRUE(stream.waitFor("event: image\ndata: " + record + "}\n\n"));
}

TEST(RelaydProtocol, UnknownAndDroppedRoomsAre404AndADropEndsTheirStreams) {
    Relayd relay;
    // No room exists yet, so even the well-formed 000000 is unknown. Malformed codes get the same
    // 404 as unknown ones, on each of the four routes.
    for (const std::string& code :
         {std::string("000000"), std::string("12345"), std::string("abcdef")}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(relay.get(metaPath(code)).status, 404);
        EXPECT_EQ(relay.get(imagePath(code)).status, 404);
        EXPECT_EQ(relay.get(eventsPath(code)).status, 404);
        EXPECT_EQ(relay.upload(code, "x").status, 404);
    }

    const std::string code = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    relay.dropRoom(code);
    EXPECT_TRUE(stream.waitEnd());
    EXPECT_EQ(relay.get(metaPath(code)).status, 404);
    EXPECT_EQ(relay.get(imagePath(code)).status, 404);
}

TEST(RelaydProtocol, ArchiveMovesFromPendingToCompletedWithAWorkingLink) {
    // The delay leaves time to read the pending state and its tag before the archive completes.
    Relayd relay({"--archive-delay", "0.2", "--keepalive", "0.2"});
    const std::string code = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    simdjson::dom::parser parser;

    const HttpReply uploaded = relay.upload(code, binaryImage, "image/png");
    EXPECT_EQ(std::string_view(parseJson(parser, uploaded.body)["hostedStatus"]), "pending");
    const std::string pendingTag = relay.get(metaPath(code)).header("ETag");

    // The change is announced again, so a listening receiver need not wait for its poll.
    ASSERT_TRUE(stream.waitFor("\"hostedStatus\":\"completed\""));
    // The image is the same one; only its archive state moved. That alone has to make the old tag
    // stale, or a polling receiver would not learn the link.
    const HttpReply meta = relay.get(metaPath(code), {{"If-None-Match", pendingTag}});
    ASSERT_EQ(meta.status, 200);
    const auto image = parseJson(parser, meta.body)["image"];
    EXPECT_EQ(std::string_view(image["hostedStatus"]), "completed");
    EXPECT_TRUE(image["hostedError"].is_null());
    const std::string url{std::string_view(image["hostedUrl"])};
    ASSERT_TRUE(url.starts_with(relay.origin() + "/hosted/")) << url;
    EXPECT_TRUE(url.ends_with(".png")) << url;
    // The link is absolute while get takes a path, so the origin is cut off first.
    const HttpReply hosted = relay.get(url.substr(relay.origin().size()));
    EXPECT_EQ(hosted.status, 200);
    EXPECT_EQ(hosted.body, binaryImage);
}

TEST(RelaydProtocol, AFailingArchiveReportsItsError) {
    Relayd relay({"--archive-delay", "0", "--archive-fail"});
    const std::string code = relay.createRoom();
    ASSERT_EQ(relay.upload(code, binaryImage).status, 201);
    simdjson::dom::parser parser;
    std::string status;
    // Without a delay the failure may come before or after the first read, so the test polls, up
    // to 100 times with 10 ms between.
    for (int i = 0; i < 100 && status != "failed"; ++i) {
        const HttpReply meta = relay.get(metaPath(code));
        const auto image = parseJson(parser, meta.body)["image"];
        // Copied into a string of its own, since the view points into the parser, which the next
        // round reuses.
        status = std::string(std::string_view(image["hostedStatus"]));
        if (status == "failed") {
            EXPECT_TRUE(image["hostedUrl"].is_null());
            EXPECT_FALSE(std::string_view(image["hostedError"]).empty());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, "failed");
}

TEST(RelaydProtocol, StopEndsOpenStreamsAndRestartKeepsThePort) {
    // With a minute between pings none is due during the test, so the stream has to end through
    // the stop itself.
    Relayd relay({"--keepalive", "60"});
    const std::string code = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(stream.waitEnd());

    // The same port keeps the origin valid, so a client can go on using the address it had before
    // the restart.
    const int port = relay.port();
    relay.restart();
    EXPECT_EQ(relay.port(), port);
    EXPECT_EQ(relay.get(metaPath(code)).status, 404); // rooms live in memory only
    EXPECT_EQ(relay.post("/api/session").status, 201);
}

} // namespace
} // namespace fernpaste::relayd::test
