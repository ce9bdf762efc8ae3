/*
 * Builds the addresses of the relay's endpoints and judges links meant for a phone. The address
 * functions join their parts without checking them. pairingLink passes an offered link on
 * unchanged or gives an empty string, while linksToLoopback is a separate test that cuts the host
 * out of a link and compares it.
 */
#include "client/wire/RelayUrls.h"

#include <algorithm>
#include <cctype>

namespace fernpaste::wire {

namespace {

std::string roomUrl(std::string_view origin, std::string_view code, std::string_view tail) {
    std::string url;
    // The 10 is the length of "/api/room/", so the appends need no second allocation.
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
        // Bytes of 0x80 and above fail too: they are negative where char is signed, and above '~'
        // where it is not.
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

namespace fernpaste::wire {

bool linksToLoopback(std::string_view link) {
    const std::size_t scheme = link.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    std::string_view rest = link.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    std::string host;
    // Colons inside brackets belong to the address, so "[::1]:8080" gives "[::1]". Without a
    // closing bracket, npos + 1 wraps to 0 and the host is empty, which matches nothing below.
    if (rest.starts_with('[')) {
        host = rest.substr(0, rest.find(']') + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A final dot only marks the name as fully qualified: "localhost." is the same host.
    if (host.ends_with('.')) {
        host.pop_back();
    }
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "[::]" ||
        host == "0.0.0.0" || host == "[0:0:0:0:0:0:0:1]") {
        return true;
    }
    // 127.0.0.0/8, written as a dotted address.
    return host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) {
               // The digit test keeps out names such as "127.example.com", which merely begin like
               // an address.
               return c == '.' || (c >= '0' && c <= '9');
           });
}

} // namespace fernpaste::wire
