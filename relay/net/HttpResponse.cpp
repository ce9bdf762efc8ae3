/*
 * Finds a response header by name, ignoring ASCII letter case; when a name occurs twice, the first
 * one met wins.
 */
#include "relay/net/HttpSession.h"

#include <algorithm>

namespace fernpaste::net {

namespace {

// Independent of the locale: bytes outside A to Z pass through unchanged.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace fernpaste::net
