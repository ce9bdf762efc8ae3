#pragma once
// The relay's four endpoints, by plain concatenation. `origin` is scheme and host without a
// trailing slash; `code` must already have passed isPairingCode.

#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::wire {

std::string sessionUrl(std::string_view origin);
std::string latestMetaUrl(std::string_view origin, std::string_view code);
std::string latestUrl(std::string_view origin, std::string_view code);
std::string eventsUrl(std::string_view origin, std::string_view code);

// The link a phone opens to send into the room: the relay's own `offered` link when it is a
// plain http(s) URL a QR code can carry, otherwise none (empty): the relay's API defines no
// page of its own to fall back to. A relay never gets another scheme, white space or control
// characters into the code the user scans.
std::string pairingLink(const std::optional<std::string>& offered);

// Whether `link` names a host that only this computer reaches (localhost, 127.0.0.0/8, ::1,
// the unspecified address): a phone that scans it reaches nothing.
bool linksToLoopback(std::string_view link);

} // namespace fernpaste::wire
