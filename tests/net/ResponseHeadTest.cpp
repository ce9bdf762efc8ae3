// Response heads and the redirect rule from tables, without a server.

#include "client/net/ResponseHead.h"

#include "client/net/RedirectRule.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fernpaste::net {
namespace {

using Step = ResponseHead::Step;

// Each case feeds its raw lines, CRLF included, to one ResponseHead and compares both the steps on
// the way and what take() gives at the end. In "interim heads dropped" the 100 and 103 heads each
// end with Step::interim, the 201 head with Step::complete, and X-Early from the first head is
// gone from the result.
TEST(ResponseHead, KeepsOnlyTheFinalHeadWithFoldedLinesJoined) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<Step> steps; // at each blank line
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Expected headers keep the spelling and order in which they arrive, with blanks around the
    // value trimmed. In "folded value" the pieces "a", "\t b " and " c" are each trimmed and
    // joined by one space to "a b c". A status that isn't a number, such as 2x0, still completes
    // the head but reads as 0.
    const Case cases[] = {
        {"plain",
         {"HTTP/1.1 200 OK\r\n", "ETag: \"1\"\r\n", "\r\n"},
         {Step::complete},
         200,
         {{"ETag", "\"1\""}}},
        {"http/2 without reason",
         {"HTTP/2 304 \r\n", "etag:  W/\"x\" \r\n", "\r\n"},
         {Step::complete},
         304,
         {{"etag", "W/\"x\""}}},
        {"interim heads dropped",
         {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 103 Early\r\n", "\r\n",
          "HTTP/1.1 201 Created\r\n", "X-Late: 2\r\n", "\r\n"},
         {Step::interim, Step::interim, Step::complete},
         201,
         {{"X-Late", "2"}}},
        {"redirect head dropped",
         {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "X-Hop: 1\r\n", "\r\n",
          "HTTP/1.1 200 OK\r\n", "\r\n"},
         {Step::redirect, Step::complete},
         200,
         {}},
        {"3xx without Location is final",
         {"HTTP/1.1 304 Not Modified\r\n", "\r\n"},
         {Step::complete},
         304,
         {}},
        {"folded value",
         {"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", "\t b \r\n", " c\r\n", "\r\n"},
         {Step::complete},
         200,
         {{"X-Long", "a b c"}}},
        {"line without colon ignored",
         {"HTTP/1.1 500 Oops\r\n", "garbage\r\n", "X: y\r\n", "\r\n"},
         {Step::complete},
         500,
         {{"X", "y"}}},
        {"malformed status", {"HTTP/1.1 2x0 OK\r\n", "\r\n"}, {Step::complete}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHead head;
        std::vector<Step> steps;
        for (const std::string& line : c.lines) {
            const Step step = head.feed(line);
            // Recording every step but more also catches a head that ends too early, on a line
            // that isn't blank.
            if (step != Step::more) {
                steps.push_back(step);
            }
            // The target is read before the next head's lines go in, because the redirect head's
            // own headers don't reach take(). The value is fixed here, so a new redirect row must
            // also point to /next.
            if (step == Step::redirect) {
                EXPECT_EQ(head.location(), "/next");
            }
        }
        EXPECT_EQ(steps, c.steps);
        const HttpResponse response = head.take();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, c.headers);
    }
}

TEST(RedirectRule, HttpStaysOnItsHostAndPortHttpsGoesAnywhereOnHttps) {
    struct Case {
        const char* from;
        const char* location;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8787/api/session", "/api/other", true},
        {"http://127.0.0.1:8787/api/room/1/latest", "latest?meta=1", true},
        {"http://127.0.0.1:8787/a", "http://127.0.0.1:8787/b", true},
        {"http://localhost/a", "http://LOCALHOST:80/b", true},
        {"http://127.0.0.1:8787/a", "http://127.0.0.1:8788/b", false},
        {"http://127.0.0.1:8787/a", "http://127.0.0.1/b", false},
        {"http://127.0.0.1:8787/a", "http://localhost:8787/b", false},
        {"http://127.0.0.1:8787/a", "//evil.example:8787/b", false},
        {"http://127.0.0.1:8787/a", "http://evil.example/b", false},
        {"http://[::1]:9000/a", "http://[::1]:9000/b", true},
        {"http://[::1]:9000/a", "http://127.0.0.1:9000/b", false},
        {"http://127.0.0.1:8787/a", "https://127.0.0.1:8787/b", false},
        {"https://relay.example/a", "https://cdn.example/b", true},
    };
    for (const Case& c : cases) {
        // Many rows share the same starting URL, so the trace needs both ends to identify the
        // failing one.
        SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
        EXPECT_EQ(redirectAllowed(c.from, c.location), c.allowed);
    }
}

} // namespace
} // namespace fernpaste::net
