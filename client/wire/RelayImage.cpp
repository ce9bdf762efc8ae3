/*
 * Turns the relay's JSON replies into records, or into nothing when a reply does not fit. Each
 * public decoder pairs a way to pad the text, by a copy or in the string itself, with a function
 * that reads one kind of record. decodePadded joins the two: it parses with simdjson's DOM and
 * passes on the root element and a Source. The Source matters only for numbers the DOM holds as
 * doubles, whose text is then looked up by a second pass over the same JSON.
 */
#include "client/wire/RelayImage.h"

#include "client/wire/WholeNumber.h"

#include <simdjson.h>
#include <utility>

namespace fernpaste {

namespace {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;

// The header states the padding without including simdjson, so this stops the build if the library
// needs more than that.
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// Where the record being decoded sits in the document; the number check needs to find it
// again in the text.
struct Source {
    simdjson::padded_string_view json;
    bool nestedInImage = false;
};

// The literal text of the first member named `key` (as simdjson's DOM finds it: unescaped
// key, first occurrence). Only needed for numbers that the DOM keeps as doubles.
std::optional<std::string_view> memberLiteral(const Source& source, std::string_view key) {
    ondemand::parser parser;
    ondemand::document doc;
    if (parser.iterate(source.json).get(doc)) {
        return std::nullopt;
    }
    ondemand::object object;
    if (doc.get_object().get(object)) {
        return std::nullopt;
    }
    // On-demand values are read forward from the text, so the fields are tried in order up to the
    // first match; a field that fails to read ends the search with nothing.
    const auto findMember = [](ondemand::object& in,
                               std::string_view name) -> std::optional<ondemand::value> {
        for (auto result : in) {
            ondemand::field field;
            std::string_view fieldKey;
            if (std::move(result).get(field) || field.unescaped_key().get(fieldKey)) {
                return std::nullopt;
            }
            if (fieldKey == name) {
                return field.value();
            }
        }
        return std::nullopt;
    };
    // The root and the image may each have a member of the same name, so for a nested record the
    // search steps into "image" before it looks for the key.
    if (source.nestedInImage) {
        auto image = findMember(object, "image");
        if (!image || image->get_object().get(object)) {
            return std::nullopt;
        }
    }
    auto member = findMember(object, key);
    if (!member) {
        return std::nullopt;
    }
    std::string_view token = member->raw_json_token();
    // The raw token can run on through the white space after the number: "12.0 " before a comma is
    // cut here to "12.0".
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r')) {
        token.remove_suffix(1);
    }
    return token;
}

bool readRequiredString(const dom::object& object, std::string_view key, std::string& out) {
    std::string_view value;
    if (object.at_key(key).get_string().get(value)) {
        return false; // missing, null or not a string
    }
    out.assign(value);
    return true;
}

bool readOptionalString(const dom::object& object, std::string_view key,
                        std::optional<std::string>& out) {
    dom::element element;
    // Missing and null both succeed and leave `out` as it was; only a present value of another
    // type fails the record.
    if (object.at_key(key).get(element) || element.is_null()) {
        return true;
    }
    std::string_view value;
    if (element.get_string().get(value)) {
        return false;
    }
    out.emplace(value);
    return true;
}

// Integers in the signed 64-bit range come straight from the DOM. A number written with a fraction
// or an exponent, such as 1e3, is a double there and may have lost digits above 2^53, so its own
// text decides. 9223372036854775808, one past the signed maximum, arrives as UINT64 and is
// refused.
bool readWholeNumber(const dom::object& object, std::string_view key, const Source& source,
                     std::int64_t& out) {
    dom::element element;
    if (object.at_key(key).get(element)) {
        return false;
    }
    switch (element.type()) {
    case dom::element_type::INT64:
        // get() returns an error code that is zero on success, hence the negation.
        return !element.get_int64().get(out);
    case dom::element_type::DOUBLE: {
        const auto literal = memberLiteral(source, key);
        const auto value = literal ? wire::wholeInt64FromLiteral(*literal) : std::nullopt;
        if (!value) {
            return false;
        }
        out = *value;
        return true;
    }
    default:
        return false; // above the signed range (UINT64), or not a number
    }
}

std::optional<RelayImage> imageFrom(const dom::element& element, const Source& source) {
    dom::object object;
    if (element.get_object().get(object)) {
        return std::nullopt;
    }
    RelayImage image;
    // Reading stops at the first member that does not fit, and the half-filled image is dropped.
    if (!readRequiredString(object, "mime", image.mime) ||
        !readOptionalString(object, "data", image.data) ||
        !readWholeNumber(object, "size", source, image.size) ||
        !readWholeNumber(object, "at", source, image.at) ||
        !readOptionalString(object, "hostedStatus", image.hostedStatus) ||
        !readOptionalString(object, "hostedUrl", image.hostedUrl) ||
        !readOptionalString(object, "hostedError", image.hostedError)) {
        return std::nullopt;
    }
    return image;
}

std::optional<LatestResponse> latestFrom(const dom::element& root, const Source& source) {
    dom::object object;
    if (root.get_object().get(object)) {
        return std::nullopt;
    }
    LatestResponse response;
    dom::element image;
    // No image is still a good reply, with an empty record; an image that is present but malformed
    // fails the whole reply, so callers can tell the two apart.
    if (object.at_key("image").get(image) || image.is_null()) {
        return response;
    }
    const Source nested{source.json, true};
    response.image = imageFrom(image, nested);
    if (!response.image) {
        return std::nullopt;
    }
    return response;
}

std::optional<SessionResponse> sessionFrom(const dom::element& root, const Source&) {
    dom::object object;
    if (root.get_object().get(object)) {
        return std::nullopt;
    }
    SessionResponse response;
    if (!readRequiredString(object, "code", response.code)) {
        return std::nullopt;
    }
    std::string_view pairUrl;
    if (!object.at_key("pairUrl").get_string().get(pairUrl)) {
        response.pairUrl.emplace(pairUrl);
    }
    std::string_view readKey;
    if (!object.at_key("readKey").get_string().get(readKey)) {
        response.readKey.emplace(readKey);
    }
    return response;
}

template <typename Decode>
auto decodePadded(simdjson::padded_string_view json, Decode decode)
    -> decltype(decode(dom::element{}, Source{})) {
    // The element and the string views taken from it point into this parser's memory, so `decode`
    // must copy what it keeps before it returns, as the record readers here do.
    dom::parser parser;
    dom::element root;
    if (parser.parse(json).get(root)) {
        return std::nullopt;
    }
    return decode(root, Source{json, false});
}

template <typename Decode> auto decodeCopy(std::string_view json, Decode decode) {
    const simdjson::padded_string padded(json);
    return decodePadded(padded, decode);
}

// Makes the bytes after the text readable and defined without moving the text when the
// capacity already suffices.
simdjson::padded_string_view padInPlace(std::string& json) {
    const std::size_t size = json.size();
    // Growing writes zeros after the text and shrinking keeps the capacity, so the padding stays
    // allocated past the end. A text of 100 bytes needs a capacity of 164; with less, this step
    // moves it, which is why data() is taken only afterwards.
    json.resize(size + kJsonPadding);
    json.resize(size);
    return simdjson::padded_string_view(json.data(), size, json.capacity());
}

} // namespace

std::optional<RelayImage> decodeRelayImage(std::string_view json) {
    return decodeCopy(json, imageFrom);
}

std::optional<SessionResponse> decodeSessionResponse(std::string_view json) {
    return decodeCopy(json, sessionFrom);
}

std::optional<LatestResponse> decodeLatestResponse(std::string_view json) {
    return decodeCopy(json, latestFrom);
}

std::optional<RelayImage> decodeRelayImageInPlace(std::string& json) {
    return decodePadded(padInPlace(json), imageFrom);
}

std::optional<LatestResponse> decodeLatestResponseInPlace(std::string& json) {
    return decodePadded(padInPlace(json), latestFrom);
}

} // namespace fernpaste
