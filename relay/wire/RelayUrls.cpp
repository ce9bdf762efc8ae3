/*
 * Builds the relay's endpoint addresses; the three for a room share roomUrl, which puts the code
 * between a fixed path and the endpoint's tail. Nothing is escaped, so a slash or question mark in
 * the code would change the address.
 */
#include "relay/wire/RelayUrls.h"

namespace fernpaste::wire {

namespace {

std::string roomUrl(std::string_view origin, std::string_view code, std::string_view tail) {
    std::string url;
    // The 10 is the length of "/api/room/".
    url.reserve(origin.size() + code.size() + tail.size() + 10);
    url.append(origin).append("/api/room/").append(code).append(tail);
    return url;
}

} // namespace

std::string sessionUrl(std::string_view origin) {
    return std::string(origin).append("/api/session");
}

std::string latestMetaUrl(std::string_view origin, std::string_view code) {
    return roomUrl(origin, code, "/latest?meta=1");
}

std::string latestUrl(std::string_view origin, std::string_view code) {
    return roomUrl(origin, code, "/latest");
}

std::string eventsUrl(std::string_view origin, std::string_view code) {
    return roomUrl(origin, code, "/events");
}

} // namespace fernpaste::wire
