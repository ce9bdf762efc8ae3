/*
 * Turns raw HTTP text into values: percent-decoding, query strings, header parameters, entity tag
 * lists and multipart bodies. The functions keep no state between calls, and what they return owns
 * its text, apart from trim, whose result is a view into its argument and lives only as long as
 * that text. parseMultipart takes the boundary from the content type through parameter, then walks
 * the body from delimiter to delimiter. Header names, parameter names and media types are compared
 * without regard to case, while boundaries and tags must match exactly.
 */
#include "relayd/http/HttpText.h"

#include <algorithm>
#include <cctype>

namespace fernpaste::relayd::http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The cast matters where char is signed: bytes from 0x80 up would reach tolower as negative
// values, which is undefined behaviour.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The value of `name=` in a header's parameters (quotes removed).
std::string parameter(std::string_view header, std::string_view name) {
    // What stands before the first ';' is the main value and is skipped. For the last item next is
    // npos, and substr cuts the oversized length down to the end of the header.
    std::size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        const std::size_t next = header.find(';', pos + 1);
        std::string_view item = trim(header.substr(pos + 1, next - pos - 1));
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && equalsIgnoreCase(trim(item.substr(0, eq)), name)) {
            std::string_view value = trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
        pos = next;
    }
    // A missing parameter and an empty one look the same to the caller.
    return {};
}

} // namespace

std::string urlDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so a trailing %4 is copied as it stands. %2F gives
        // 2 * 16 + 15 = 47, a slash. Decoded output is not scanned again: %2541 becomes %41, not
        // A.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plusIsSpace && c == '+' ? ' ' : c;
    }
    return out;
}

// Splits before decoding, so an escaped %26 or %3D stays part of its name or value. a=1&a=2 keeps
// both entries, b=c=d gives b the value c=d, and a bare name gets an empty value.
Params parseQuery(std::string_view query) {
    Params params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        params.emplace(urlDecode(item.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string()
                                                    : urlDecode(item.substr(eq + 1), true));
    }
    return params;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test has to come first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// The tag is passed without its quotes. For W/"x1", "y2" and the tag y2, the first item loses its
// W/ and compares as x1, then the second one matches. An item without quotes matches only when it
// is the star.
bool etagMatches(std::string_view header, std::string_view tag) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (item == "*") {
            return true;
        }
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"' &&
            item.substr(1, item.size() - 2) == tag) {
            return true;
        }
    }
    return false;
}

bool isMultipart(std::string_view contentType) {
    const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
    return equalsIgnoreCase(type, "multipart/form-data");
}

std::optional<std::multimap<std::string, FormPart>> parseMultipart(std::string_view contentType,
                                                                   std::string_view body) {
    const std::string boundary = parameter(contentType, "boundary");
    // An empty boundary would leave just two dashes as the delimiter, which ordinary content may
    // contain.
    if (boundary.empty() || boundary.size() > 200) {
        return std::nullopt;
    }
    const std::string delimiter = "--" + boundary;
    std::multimap<std::string, FormPart> parts;
    // Text ahead of the first delimiter is ignored.
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    for (;;) {
        pos += delimiter.size();
        // The closing delimiter is the only successful way out, and whatever follows it is
        // ignored. A body that ends without it yields no parts at all, even if earlier ones were
        // complete.
        if (body.substr(pos, 2) == "--") {
            return parts;
        }
        if (body.substr(pos, 2) != "\r\n") {
            return std::nullopt;
        }
        pos += 2;
        const std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string_view::npos) {
            return std::nullopt;
        }
        FormPart part;
        std::string_view head = body.substr(pos, headEnd - pos);
        // Lines without a colon and unknown headers are passed over, so a part that names no field
        // is stored under the empty name.
        while (!head.empty()) {
            const std::size_t eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const std::string_view name = trim(line.substr(0, colon));
            const std::string_view value = trim(line.substr(colon + 1));
            if (equalsIgnoreCase(name, "Content-Disposition")) {
                part.name = parameter(value, "name");
                part.filename = parameter(value, "filename");
            } else if (equalsIgnoreCase(name, "Content-Type")) {
                part.contentType = std::string(value);
            }
        }
        const std::size_t start = headEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // content.
        const std::size_t end = body.find("\r\n" + delimiter, start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        part.content = std::string(body.substr(start, end - start));
        // The key is copied first, because the part is moved into the map and keeps its own name.
        // Fields that repeat a name are all kept.
        std::string name = part.name;
        parts.emplace(std::move(name), std::move(part));
        // Steps over the line break onto the dashes, where the top of the loop expects to stand.
        pos = end + 2;
    }
}

} // namespace fernpaste::relayd::http
