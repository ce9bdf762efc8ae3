#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::relayd::store {

// A fresh secret: 32 random bytes, base64url without padding.
std::string newRoomKey();
// What a store keeps of a key: its SHA-256 in hex, so a dump of the store holds no key.
std::string roomKeyHash(std::string_view key);
// Compares two hashes in constant time; an empty one never matches.
bool sameKeyHash(std::string_view a, std::string_view b);
// The token of `Authorization: Bearer <token>`; none when the header is absent. A header that
// is there but malformed gives a token that matches no key.
std::optional<std::string> bearerToken(std::optional<std::string_view> header);

} // namespace fernpaste::relayd::store
