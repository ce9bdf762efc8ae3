/*
 * Runs a table of JSON texts through the decoders for a single image, the latest reply and the
 * session reply. Each result is flattened to a line of text, with "invalid" for a refused input,
 * so one table and one comparison serve three record types. The first test uses the decoders that
 * take a view. The second sends the image and latest cases through the in-place decoders, with
 * differing spare room behind the text, and expects the same lines and an untouched buffer.
 */
#include "client/wire/RelayImage.h"

#include <gtest/gtest.h>
#include <string>

namespace fernpaste {
namespace {

// The quotes keep an empty string apart from an absent one: "" prints as two quote marks, an
// absent value as the bare word none.
std::string describe(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "none";
}

// Prints absent optional fields too, so a field that is wrongly filled in changes the line and
// fails the case.
std::string describe(const RelayImage& image) {
    return image.mime + " size=" + std::to_string(image.size) + " at=" + std::to_string(image.at) +
           " data=" + describe(image.data) + " status=" + describe(image.hostedStatus) +
           " url=" + describe(image.hostedUrl) + " error=" + describe(image.hostedError);
}

// Picks the decoder for a case, and with it the form of the expected text.
enum class Record { Image, Latest, Session };

// Gives the decoders one common result type. A new record type needs an enumerator, a branch here
// and, if it has no in-place decoder, a skip in the second test.
std::string decodeAs(Record record, std::string_view json) {
    switch (record) {
    case Record::Image: {
        const auto image = decodeRelayImage(json);
        return image ? describe(*image) : "invalid";
    }
    case Record::Latest: {
        const auto latest = decodeLatestResponse(json);
        // Two levels of optional are told apart here: an empty outer one is a refused reply, an
        // empty inner one a good reply without an image. Folding them together would let
        // {"image":[]} pass for {"image":null}.
        return !latest ? "invalid" : latest->image ? describe(*latest->image) : "no image";
    }
    case Record::Session: {
        // The session decoder is more lenient than the image one. A number for pairUrl or readKey
        // just leaves that field absent, while a number for hostedStatus refuses the whole image
        // record. It does not judge the code's length either: "12345" comes through as it is.
        const auto session = decodeSessionResponse(json);
        if (!session) {
            return "invalid";
        }
        // The key is added only when present, so the cases without one need not mention it.
        return "code " + describe(session->code) + " link " + describe(session->pairUrl) +
               (session->readKey ? " key " + describe(session->readKey) : "");
    }
    }
    // Each enumerator returns above. This line is for a value outside the enum and satisfies the
    // compiler that a string is always returned.
    return "unreachable";
}

// The views point at string literals, which live as long as the program, so the table owns no
// text. A case built from a temporary string would leave them dangling.
struct DecodeCase {
    Record record;
    std::string_view json;
    std::string_view expected;
};

// The line for an image with just the required fields. Cases that differ in ways the decoder must
// ignore, such as unknown keys, explicit nulls or outer whitespace, share it, which shows that
// they decode alike.
constexpr std::string_view kMinimal = "image/png size=3 at=4 data=none status=none url=none "
                                      "error=none";

// clang-format off
const DecodeCase kCases[] = {
    // optional fields: missing and null are absent, an empty string is present
    {Record::Image, R"({"mime":"image/png","size":3,"at":4})", kMinimal},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"data":null,"hostedStatus":null,"hostedUrl":null,"hostedError":null})", kMinimal},
    {Record::Image, R"({"mime":"","size":0,"at":-1,"data":"","hostedStatus":"pending","hostedUrl":"","hostedError":"x"})",
     R"( size=0 at=-1 data="" status="pending" url="" error="x")"},
    // keys: exact, unknown ones ignored, escapes compared after unescaping, first duplicate wins
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"Data":"QQ==","extra":{"a":[1,{"b":null}]},"id":1.5})", kMinimal},
    {Record::Image, R"({"Mime":"image/png","size":3,"at":4})", "invalid"},
    {Record::Image, R"({"\u006dime":"image/png","\u0073ize":3.0,"at":4})", kMinimal},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"size":"three"})", kMinimal},
    // required fields: missing, null or of the wrong type
    {Record::Image, R"({"size":3,"at":4})", "invalid"},
    {Record::Image, R"({"mime":null,"size":3,"at":4})", "invalid"},
    {Record::Image, R"({"mime":7,"size":3,"at":4})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":null})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":"4"})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":true,"at":4})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":[3],"at":4})", "invalid"},
    // optional fields of the wrong type
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"data":false})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"hostedStatus":1})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"hostedUrl":{}})", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4,"hostedError":[]})", "invalid"},
    // whole numbers in the signed 64-bit range, judged on the literal
    {Record::Image, R"({"mime":"m","size":1.0,"at":1e3})", "m size=1 at=1000 data=none status=none url=none error=none"},
    {Record::Image, R"({"mime":"m","size":0.5e1,"at":-0})", "m size=5 at=0 data=none status=none url=none error=none"},
    {Record::Image, R"({"mime":"m","size":0e99999999999999999999,"at":-0.0E-7})", "m size=0 at=0 data=none status=none url=none error=none"},
    {Record::Image, R"({"mime":"m","size":9223372036854775807,"at":-9223372036854775808})",
     "m size=9223372036854775807 at=-9223372036854775808 data=none status=none url=none error=none"},
    {Record::Image, R"({"mime":"m","size":9.223372036854775807e18,"at":-92233720368547758.08E2})",
     "m size=9223372036854775807 at=-9223372036854775808 data=none status=none url=none error=none"},
    {Record::Image, R"({"mime":"m","size":1.5,"at":4})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":1.0000000000000000001})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":1e-400})", "invalid"},
    {Record::Image, R"({"mime":"m","size":9223372036854775808,"at":4})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":-9223372036854775809})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":9.223372036854775808e18})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":1e19})", "invalid"},
    {Record::Image, R"({"mime":"m","size":3,"at":18446744073709551616})", "invalid"},
    // the text as a whole
    {Record::Image, R"([{"mime":"image/png","size":3,"at":4}])", "invalid"},
    {Record::Image, R"("text")", "invalid"},
    {Record::Image, "null", "invalid"},
    {Record::Image, "", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4)", "invalid"},
    {Record::Image, R"({"mime":"image/png","size":3,"at":4} {})", "invalid"},
    {Record::Image, "\xEF\xBB\xBF{\"mime\":\"image/png\",\"size\":3,\"at\":4}", "invalid"},
    {Record::Image, "{\"mime\":\"image/\xFF\",\"size\":3,\"at\":4}", "invalid"},
    {Record::Image, " \r\n\t{\"mime\":\"image/png\",\"size\":3,\"at\":4}\n", kMinimal},
    // latest reply: no image, an image, or invalid as a whole
    {Record::Latest, "{}", "no image"},
    {Record::Latest, R"({"image":null})", "no image"},
    {Record::Latest, R"({"Image":{"mime":"image/png"}, "other":1})", "no image"},
    {Record::Latest, R"({"image":{"mime":"image/png","size":3,"at":4}})", kMinimal},
    {Record::Latest, R"({"size":1.5,"image":{"mime":"image/png","size":3.0,"at":4,"size":1.5}})", kMinimal},
    {Record::Latest, R"({"image":{"mime":"image/png","size":3}})", "invalid"},
    {Record::Latest, R"({"image":{"mime":"image/png","size":3,"at":4.5}})", "invalid"},
    {Record::Latest, R"({"image":{"mime":"image/png","size":3,"at":"4"}})", "invalid"},
    {Record::Latest, R"({"image":[]})", "invalid"},
    {Record::Latest, R"({"image":"none"})", "invalid"},
    {Record::Latest, R"([])", "invalid"},
    {Record::Latest, "null", "invalid"},
    // session reply
    {Record::Session, R"({"code":"123456"})", R"(code "123456" link none)"},
    {Record::Session, R"({"expires":60,"code":"12345"})", R"(code "12345" link none)"},
    {Record::Session, R"({"code":""})", R"(code "" link none)"},
    // the pairing link is optional and never spoils the reply: a non-string is ignored
    {Record::Session, R"({"code":"123456","pairUrl":"http://10.0.0.2:8787/p/123456"})", R"(code "123456" link "http://10.0.0.2:8787/p/123456")"},
    {Record::Session, R"({"code":"123456","pairUrl":null})", R"(code "123456" link none)"},
    {Record::Session, R"({"code":"123456","pairUrl":42})", R"(code "123456" link none)"},
    {Record::Session, R"({"code":"123456","pairUrl":{"href":"x"}})", R"(code "123456" link none)"},
    // the read key likewise: taken as a string, judged before use (wire::isReadKey)
    {Record::Session, R"({"code":"123456","pairUrl":"http://h/p/123456","readKey":"q1w2E3r4_t5-y6u7i8o9p0"})",
     R"(code "123456" link "http://h/p/123456" key "q1w2E3r4_t5-y6u7i8o9p0")"},
    {Record::Session, R"({"code":"123456","readKey":"a b\ncd"})", "code \"123456\" link none key \"a b\ncd\""},
    {Record::Session, R"({"code":"123456","readKey":null})", R"(code "123456" link none)"},
    {Record::Session, R"({"code":"123456","readKey":["k"]})", R"(code "123456" link none)"},
    {Record::Session, R"({"code":123456})", "invalid"},
    {Record::Session, R"({"code":null})", "invalid"},
    {Record::Session, R"({})", "invalid"},
    {Record::Session, R"("123456")", "invalid"},
};
// clang-format on

TEST(RelayRecordDecoding, FollowsTheRulesForEveryCase) {
    // The number cases rule out a detour through double. 9223372036854775807 would round up to
    // 2^63 and leave the range, 1.0000000000000000001 would become 1 and be accepted, and 1e-400
    // would sink to zero. The first must decode exactly and the other two must be refused. By
    // contrast 0.5e1 is a whole 5, although its literal has a fraction.
    for (const DecodeCase& c : kCases) {
        // Duplicate keys are settled by position, not by type: "size":3 followed by "size":"three"
        // still gives 3. The JSON text in the message identifies the failing case.
        EXPECT_EQ(decodeAs(c.record, c.json), c.expected) << c.json;
    }
}

// The in-place decoders must agree with the copying ones whether or not the caller left room
// for the padding, and must hand the text back unchanged.
TEST(RelayRecordDecoding, InPlaceDecodersAgreeWithCopyingOnes) {
    for (const DecodeCase& c : kCases) {
        // The session decoder is tested only in its copying form, so its cases have nothing to
        // compare here.
        if (c.record == Record::Session) {
            continue;
        }
        // With 0 the decoder cannot count on room behind the text; with kJsonPadding the caller
        // has provided it. Both ways must give the same result.
        for (const std::size_t spare : {std::size_t{0}, kJsonPadding}) {
            std::string text;
            // Reserving comes before assign(), which then fits without reallocating and keeps the
            // spare room. reserve() may grant more than it is asked for, so a spare of 0 means no
            // room is promised, not that there is none.
            text.reserve(c.json.size() + spare);
            text.assign(c.json);
            std::string result;
            if (c.record == Record::Image) {
                const auto image = decodeRelayImageInPlace(text);
                result = image ? describe(*image) : "invalid";
            } else {
                const auto latest = decodeLatestResponseInPlace(text);
                result = !latest         ? "invalid"
                         : latest->image ? describe(*latest->image)
                                         : "no image";
            }
            // Agreement with the copying decoders is shown indirectly: the test above holds those
            // to the same expected line.
            EXPECT_EQ(result, c.expected) << c.json << " spare " << spare;
            // Checked for refused inputs as well, so a decoder that leaves early must also restore
            // what it changed in the buffer.
            EXPECT_EQ(text, c.json);
        }
    }
}

} // namespace
} // namespace fernpaste
