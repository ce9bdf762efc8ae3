/*
 * Locale-free ASCII tests and trimming for HTTP text, done byte by byte without allocating; trim
 * returns a view into its argument, so the caller's buffer must outlive the result.
 */
#include "client/net/HttpText.h"

#include <algorithm>

namespace fernpaste::net {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool isToken(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    return std::ranges::all_of(s, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return false;
        }
        return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    });
}

bool isSafeHeaderValue(std::string_view s) {
    // The explicit length 3 keeps the NUL in the set; measured as a C string, the literal would
    // end there and only CR and LF would be refused.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace fernpaste::net
