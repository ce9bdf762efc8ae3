/*
 * Builds JSON replies by appending text to one growing string, with no document tree between. The
 * two string writers quote and escape, appendRecord lays out one record with them, and recordJson
 * and latestJson reserve room before calling it. latestJsonAroundData renders a whole reply with
 * empty data and cuts it in two, so it relies on the exact characters that latestJson and
 * appendRecord put last.
 */
#include "relayd/Json.h"

#include <cstddef>

namespace fernpaste::relayd {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    // Plain char may be signed, and a byte such as 0xC2 would then compare as negative.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    // These bounds hold for the second byte only, where the lead narrows them: E0 80 80 would be
    // an overlong form, so E0 needs A0 or more, and ED A0 80 would be the surrogate U+D800, so ED
    // stops at 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // Has to come before the reads below: a sequence cut off by the end of s would be read past
    // it.
    if (i + length > s.size()) {
        return 0;
    }
    if (at(i + 1) < low || at(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(s, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, length));
                i += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4U];
            out += hex[c & 15U];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

void appendJsonOptionalString(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        appendJsonString(out, *s);
    } else {
        out += "null";
    }
}

namespace {

void appendRecord(std::string& out, const ImageRecord& record, const std::string* base64Data) {
    out += "{\"mime\":";
    appendJsonString(out, record.mime);
    out += ",\"size\":";
    out += std::to_string(record.size);
    out += ",\"at\":";
    out += std::to_string(record.at);
    out += ",\"hostedStatus\":";
    appendJsonOptionalString(out, record.hostedStatus);
    out += ",\"hostedUrl\":";
    appendJsonOptionalString(out, record.hostedUrl);
    out += ",\"hostedError\":";
    appendJsonOptionalString(out, record.hostedError);
    // A null pointer leaves the field out, while an empty string still writes "data":"". The field
    // must stay last for latestJsonAroundData.
    if (base64Data) {
        // base64 needs no escaping.
        out += ",\"data\":\"";
        out += *base64Data;
        out += '"';
    }
    out += '}';
}

// Room for everything but the base64 text, so that a large reply is built without moving.
constexpr std::size_t recordReserve = 512;

} // namespace

std::string recordJson(const ImageRecord& record, const std::string* base64Data) {
    std::string out;
    out.reserve(recordReserve + (base64Data ? base64Data->size() : 0));
    appendRecord(out, record, base64Data);
    return out;
}

std::string latestJson(const std::optional<ImageRecord>& record, const std::string* base64Data) {
    if (!record) {
        return "{\"image\":null}";
    }
    std::string out;
    out.reserve(recordReserve + (base64Data ? base64Data->size() : 0));
    out += "{\"image\":";
    appendRecord(out, *record, base64Data);
    out += '}';
    return out;
}

std::pair<std::string, std::string> latestJsonAroundData(const ImageRecord& record) {
    // Empty but not null, so that the data field and its two quotes are written.
    static const std::string noData;
    std::string head = latestJson(record, &noData);
    // The data is the last field: cut between its two quotes.
    const std::size_t cut = head.size() - std::string_view("\"}}").size();
    // Copied before head is shortened, which would drop it. The tail is the closing quote and two
    // braces, and head then ends in "data":" with the quote open.
    std::string tail = head.substr(cut);
    head.resize(cut);
    return {std::move(head), std::move(tail)};
}

} // namespace fernpaste::relayd
