#pragma once
// Where a request may be redirected: from https to https anywhere; from http (loopback relays
// only) to http on the very same host and port.

#include <string>
#include <string_view>

namespace fernpaste::net {

// The protocols a redirect may lead to from `url` (a libcurl protocol list).
std::string redirectProtocolsFor(std::string_view url);

// Whether a Location (absolute or relative) sent in answer to `url` may be followed; the
// scheme is left to redirectProtocolsFor, this adds the host rule of http.
bool redirectAllowed(std::string_view url, std::string_view location);

} // namespace fernpaste::net
