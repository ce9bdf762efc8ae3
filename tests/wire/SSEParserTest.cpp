/*
 * Feeds event streams to SSEParser and checks the image records it returns and the text it keeps
 * for later. append() takes a chunk and returns the records whose blocks that chunk completed; an
 * unfinished block stays in buffered() for the next call, so the outcome depends on the order of
 * calls on one parser. One table of streams serves two tests: whole with the default cap, then cut
 * up in many ways with two caps. Further tests cover blocks over the cap, which are skipped up to
 * the pair of line feeds that ends them.
 */
#include "client/wire/SSEParser.h"

#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace fernpaste {

// Readable failure messages for the record comparisons below.
void PrintTo(const RelayImage& image, std::ostream* out) {
    *out << "{" << image.mime << " size " << image.size << " at " << image.at << "}";
}

namespace {

// Only `at` varies, so it serves as the record's identity in the tests below.
std::string record(int at) {
    return R"({"mime":"image/png","size":10,"at":)" + std::to_string(at) + "}";
}

// The first line feed ends the data line and the second, an empty line, ends the block. Without
// the second the parser goes on waiting.
std::string event(int at) {
    return "event: image\ndata: " + record(at) + "\n\n";
}

// Reduces records to their `at` values, which shows at once which ones came out and in what order.
std::vector<std::int64_t> timesOf(const std::vector<RelayImage>& images) {
    std::vector<std::int64_t> times;
    for (const RelayImage& image : images) {
        times.push_back(image.at);
    }
    return times;
}

// An empty `times` with an empty `left` means the block was recognised and thrown away. The same
// `times` with text in `left` means that its end has not been seen.
struct ParseCase {
    std::string name;
    std::string stream;
    std::vector<std::int64_t> times; // `at` of each record returned, in order
    std::string left;                // what stays buffered
};

// Built on each call and handed out by value, so the tests share the streams but no state.
std::vector<ParseCase> parseCases() {
    const std::string r1 = record(1);
    return {
        {"one event", event(1), {1}, ""},
        {"two events and the start of a third",
         event(1) + event(2) + "event: image\ndata: {",
         {1, 2},
         "event: image\ndata: {"},
        {"name right after the colon", "event:image\ndata:" + r1 + "\n\n", {1}, ""},
        {"name padded with spaces", "event:   image   \ndata: " + r1 + "\n\n", {1}, ""},
        {"name padded with tab and other space separators",
         "event:\t\u00A0\u2003image\u3000\u202F\t\ndata: " + r1 + "\n\n",
         {1},
         ""},
        {"name with a capital", "event: Image\ndata: " + r1 + "\n\n", {}, ""},
        {"event line indented", " event: image\ndata: " + r1 + "\n\n", {}, ""},
        {"name followed by a stray carriage return",
         "event: image\r\r\ndata: " + r1 + "\n\n",
         {},
         ""},
        {"no event line", "data: " + r1 + "\n\n", {}, ""},
        {"other event name", "event: ping\ndata: " + r1 + "\n\n", {}, ""},
        {"a later event line wins", "event: image\nevent: done\ndata: " + r1 + "\n\n", {}, ""},
        {"event line after the data", "data: " + r1 + "\nevent: ping\nevent: image\n\n", {1}, ""},
        {"record split over two data lines",
         "event: image\ndata: {\"mime\":\"image/png\",\ndata: \"size\":10,\"at\":7}\n\n",
         {7},
         ""},
        {"two spaces after data colon", "event: image\ndata:  " + r1 + "\n\n", {1}, ""},
        {"bare data and event words are ignored",
         "event\nevent: image\ndata\ndata: " + r1 + "\nid: 3\nretry: 10\n\n",
         {1},
         ""},
        {"empty data line joins in", "event: image\ndata:\ndata: " + r1 + "\n\n", {1}, ""},
        {"no data", "event: image\n\n", {}, ""},
        {"lines ending in CR LF", "event: image\r\ndata: " + r1 + "\r\n\n", {1}, ""},
        {"CR LF CR LF never ends a block",
         "event: image\r\ndata: " + r1 + "\r\n\r\n",
         {},
         "event: image\r\ndata: " + r1 + "\r\n\r\n"},
        {"comment block", ": keep-alive\n\n", {}, ""},
        {"comment between events", event(1) + ":\n\n" + event(2), {1, 2}, ""},
        {"three line feeds keep the third", event(1) + "\n", {1}, "\n"},
        {"three line feeds then an event", event(1) + "\n" + event(2), {1, 2}, ""},
        {"three line feeds alone", "\n\n\n", {}, "\n"},
        {"invalid UTF-8 block, then a valid one",
         "event: image\ndata: " + r1 + "\n: \xC3\x28\n\n" + event(2),
         {2},
         ""},
        {"surrogate encoded in UTF-8 is invalid",
         "event: image\n: \xED\xA0\x80\ndata: " + r1 + "\n\n",
         {},
         ""},
        {"broken JSON, then a valid event",
         "event: image\ndata: {\"mime\":\n\n" + event(3),
         {3},
         ""},
        {"valid JSON that is no record",
         "event: image\ndata: {\"mime\":\"image/png\"}\n\n",
         {},
         ""},
        {"fractional at", "event: image\ndata: {\"mime\":\"a\",\"size\":1,\"at\":1.5}\n\n", {}, ""},
        {"a whole at written as a double",
         "event: image\ndata: {\"mime\":\"a\",\"size\":1,\"at\":2e1}\n\n",
         {20},
         ""},
    };
}

TEST(SSEParser, HandlesEachKindOfBlock) {
    for (const ParseCase& c : parseCases()) {
        // A new parser for each case, since text left over from one stream would become the start
        // of the next.
        SSEParser parser;
        EXPECT_EQ(timesOf(parser.append(c.stream)), c.times) << c.name;
        EXPECT_EQ(parser.buffered(), c.left) << c.name;
    }
}

TEST(SSEParser, ReturnsTheWholeRecordOnTheByteThatEndsItsBlock) {
    const std::string stream = "event: image\ndata: {\"mime\":\"image/heic\",\"size\":10,\"at\":5,"
                               "\"hostedStatus\":\"pending\",\"hostedUrl\":\"\"}\n\n";
    SSEParser parser;
    // Stops one byte short of the end: the last line feed is held back, and the append() after the
    // loop must deliver the record on that byte alone.
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        ASSERT_TRUE(parser.append(stream.substr(i, 1)).empty()) << "byte " << i;
    }
    RelayImage expected;
    expected.mime = "image/heic";
    expected.size = 10;
    expected.at = 5;
    expected.hostedStatus = "pending";
    // An empty string is a value, unlike the `data` and `hostedError` that stay unset here. The
    // comparison of whole records fails if the parser confuses the two.
    expected.hostedUrl = "";
    EXPECT_EQ(parser.append("\n"), std::vector<RelayImage>{expected});
    EXPECT_EQ(parser.buffered(), "");
}

TEST(SSEParser, IncompleteEventCompletesOnALaterCall) {
    SSEParser parser;
    // The third event lacks both of its line feeds. The next call brings one, which only ends the
    // line, so nothing comes out. The call after that brings the second together with a whole
    // fourth event, and both records come out in order.
    EXPECT_EQ(timesOf(parser.append(event(1) + event(2) + "event: image\ndata: " + record(3))),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(timesOf(parser.append("\n")), std::vector<std::int64_t>{});
    EXPECT_EQ(timesOf(parser.append("\n" + event(4))), (std::vector<std::int64_t>{3, 4}));
}

// Small enough to exceed with short strings, yet an event() with a one-digit `at` still fits: 13
// bytes of event line, 6 of "data: " and 37 of record make 56.
constexpr std::size_t kSmallCap = 64;

// Blocks longer than the cap are dropped whole, including their tail; shorter ones are not
// affected.
TEST(SSEParser, DropsBlocksLongerThanTheCap) {
    // Two bytes and 70 more make 72, which is over the cap of 64 before a line feed is seen.
    const std::string longComment = ": " + std::string(70, 'x');
    // The text before the padding is 47 bytes long, so 17 spaces fill the block to 64. Spaces
    // after the closing brace are legal JSON whitespace, so the record still parses. The line
    // feeds that end the block do not count towards the cap.
    const std::string atCap = "event: image\ndata: {\"mime\":\"a\",\"size\":1,\"at\":9}" +
                              std::string(kSmallCap - 47, ' ');
    // If the text above changes without the 47, the cases at and just over the cap would no longer
    // test the boundary, so the test stops here.
    ASSERT_EQ(atCap.size(), kSmallCap);
    struct CapCase {
        std::string name;
        std::string stream;
        std::vector<std::int64_t> times;
    };
    const std::vector<CapCase> cases = {
        {"a block at the cap parses", atCap + "\n\n", {9}},
        {"one byte more drops it", atCap + " \n\n" + event(2), {2}},
        {"long block between events", event(1) + longComment + "\n\n" + event(2), {1, 2}},
        {"tail of a long block is not a block",
         longComment + "\nevent: image\ndata: " + record(1) + "\n\n" + event(2),
         {2}},
        {"third line feed after a long block", longComment + "\n\n\n" + event(3), {3}},
        {"long block with line breaks inside",
         longComment + "\n" + longComment + "\n" + record(4) + "\n\n" + event(5),
         {5}},
    };
    for (const CapCase& c : cases) {
        SSEParser whole(kSmallCap);
        EXPECT_EQ(timesOf(whole.append(c.stream)), c.times) << c.name;
        // The same stream byte by byte: the parser has to notice an overlong block while it grows,
        // not when it is complete.
        SSEParser bytewise(kSmallCap);
        std::vector<std::int64_t> times;
        std::size_t maxHeld = 0;
        for (const char byte : c.stream) {
            const auto more = timesOf(bytewise.append(std::string_view(&byte, 1)));
            times.insert(times.end(), more.begin(), more.end());
            maxHeld = std::max(maxHeld, bytewise.buffered().size());
        }
        EXPECT_EQ(times, c.times) << c.name;
        // The extra byte is the first line feed after a block of exactly 64 bytes. The block may
        // still end properly, so 65 bytes have to be held until the next one comes.
        EXPECT_LE(maxHeld, kSmallCap + 1) << c.name;
    }
}

TEST(SSEParser, KeepsSkippingAcrossChunksUntilTheBlockEnds) {
    SSEParser parser(kSmallCap);
    // 100 bytes are over the cap, so the text is dropped at once, but a single line feed does not
    // end the block. The parser must remember both facts with nothing left in its buffer.
    EXPECT_TRUE(parser.append(std::string(100, 'x') + "\n").empty());
    EXPECT_TRUE(parser.skipping());
    EXPECT_EQ(parser.buffered(), "");
    // The line feed held back from the dropped bytes pairs with this one.
    EXPECT_EQ(timesOf(parser.append("\n" + event(1))), std::vector<std::int64_t>{1});
    EXPECT_FALSE(parser.skipping());
}

// Feeding a stream in any pieces gives the same records as feeding it whole.
TEST(SSEParser, ChunkingNeverChangesTheResult) {
    std::vector<std::string> corpus;
    for (const ParseCase& c : parseCases()) {
        corpus.push_back(c.stream);
    }
    // Puts a comment, surplus line feeds, CR LF lines and a block of invalid UTF-8 into one
    // stream, so that cuts also fall between blocks of different kinds.
    corpus.push_back(event(1) + ": ping\n\n" + event(2) + "\n\n\n" + "event: image\r\ndata: " +
                     record(3) + "\r\n\n" + "event: image\ndata: \xFF\n\n" + event(4));
    // Some characters here take two or three bytes, so cuts fall inside them. Half a character at
    // the end of a chunk must not count as invalid UTF-8.
    corpus.push_back("event:\u3000image\ndata: {\"mime\":\"\u00E9\u4E2D\",\"size\":1,\n"
                     "data:\"at\":5}\n\n" +
                     event(6));
    // The run of 70 and the comment of 67 bytes exceed the small cap but not the default one, so
    // this stream covers both skipping and buffering. The 100 line feeds are a long row of empty
    // blocks.
    corpus.push_back(std::string(70, 'y') + "\n\n" + event(7) + std::string(100, '\n') + ": " +
                     std::string(65, 'z') + "\n\n\n" + event(8));

    // The constant seed makes a failure repeat on the next run with the same standard library.
    std::mt19937 random(20261216);
    // `cuts` must ascend and stay within the stream: a smaller cut would wrap the unsigned length,
    // and one past the end makes substr() throw. Equal neighbours are allowed and feed an empty
    // chunk.
    const auto feed = [](SSEParser& parser, std::string_view stream,
                         const std::vector<std::size_t>& cuts) {
        std::vector<RelayImage> out;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            auto part = parser.append(stream.substr(from, cut - from));
            out.insert(out.end(), part.begin(), part.end());
            from = cut;
        }
        auto rest = parser.append(stream.substr(from));
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    for (const std::size_t cap : {SSEParser::kDefaultMaxBlockBytes, kSmallCap}) {
        for (const std::string& stream : corpus) {
            // The reference for this cap is one append() of the whole stream. The two caps may
            // give different records, so each gets its own.
            SSEParser wholeParser(cap);
            const auto whole = wholeParser.append(stream);
            const std::string left(wholeParser.buffered());

            const auto check = [&](const std::vector<std::size_t>& cuts, const char* how) {
                SSEParser parser(cap);
                EXPECT_EQ(feed(parser, stream, cuts), whole) << how << " cap " << cap;
                // Equal records are not enough: a parser that kept different text would go wrong
                // only on a later call.
                EXPECT_EQ(parser.buffered(), left) << how << " cap " << cap;
            };
            // Both ends are included, so an empty chunk also comes before and after the whole
            // stream.
            for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
                check({cut}, "two pieces");
            }
            std::vector<std::size_t> everyByte;
            for (std::size_t cut = 1; cut < stream.size(); ++cut) {
                everyByte.push_back(cut);
            }
            check(everyByte, "byte by byte");
            for (int round = 0; round < 50; ++round) {
                std::vector<std::size_t> cuts;
                std::size_t at = 0;
                while (true) {
                    // A step of 0 repeats the last cut and gives an empty chunk; steps up to 12
                    // often split a line or the pair of line feeds that ends a block.
                    at += std::uniform_int_distribution<std::size_t>(0, 12)(random);
                    if (at >= stream.size()) {
                        break;
                    }
                    cuts.push_back(at);
                }
                check(cuts, "random pieces");
            }
        }
    }
}

} // namespace
} // namespace fernpaste
