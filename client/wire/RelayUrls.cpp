#include "client/wire/RelayUrls.h"

namespace fernpaste::wire {

namespace {

std::string roomUrl(std::string_view origin, std::string_view code, std::string_view tail) {
    std::string url;
    url.reserve(origin.size() + code.size() + tail.size() + 10);
    url.append(origin).append("/api/room/").append(code).append(tail);
    return url;
}

// Printable ASCII only, a host after the scheme, and short enough for a QR code that a
// phone reads at a glance.
bool isPlainWebLink(std::string_view link) {
    constexpr std::size_t kMaxLength = 512;
    if (link.size() > kMaxLength) {
        return false;
    }
    for (const char c : link) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (link.starts_with(scheme)) {
            const std::string_view rest = link.substr(scheme.size());
            return !rest.empty() && rest.find_first_of("/?#@") != 0;
        }
    }
    return false;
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

namespace fernpaste::wire {

std::string pairingLink(const std::optional<std::string>& offered) {
    if (offered && isPlainWebLink(*offered)) {
        return *offered;
    }
    return {};
}

} // namespace fernpaste::wire
