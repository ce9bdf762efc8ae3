#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::relayd::http {

using Params = std::multimap<std::string, std::string>;

// %XX and (in a query) '+' decoded; a bad escape stays as it is.
std::string urlDecode(std::string_view text, bool plusIsSpace);
Params parseQuery(std::string_view query);
std::string_view trim(std::string_view s);
// Case-insensitive ASCII comparison, for header values such as media types.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// If-None-Match lists tags; the comparison is the weak one (a W/ prefix does not matter).
bool etagMatches(std::string_view header, std::string_view tag);

struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

// The parts of a multipart/form-data body, or none when it is malformed.
std::optional<std::multimap<std::string, FormPart>> parseMultipart(std::string_view contentType,
                                                                   std::string_view body);
bool isMultipart(std::string_view contentType);

} // namespace fernpaste::relayd::http
