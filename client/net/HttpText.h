#pragma once
// The small text rules of HTTP/1.1 that the session and its parsers share.

#include <string_view>

namespace fernpaste::net {

char lowerAscii(char c);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Without leading and trailing spaces, tabs and line ends.
std::string_view trim(std::string_view s);
// A method or header name: one or more characters, none a control, space or separator.
bool isToken(std::string_view s);
// A value that could end the header line early or smuggle another header is refused.
bool isSafeHeaderValue(std::string_view s);

} // namespace fernpaste::net
