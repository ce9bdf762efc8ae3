#pragma once
// The relay's four endpoints, by plain concatenation. `origin` is scheme and host without a
// trailing slash; `code` must already have passed isPairingCode.

#include <string>
#include <string_view>

namespace fernpaste::wire {

std::string sessionUrl(std::string_view origin);
std::string latestMetaUrl(std::string_view origin, std::string_view code);
std::string latestUrl(std::string_view origin, std::string_view code);
std::string eventsUrl(std::string_view origin, std::string_view code);

} // namespace fernpaste::wire
