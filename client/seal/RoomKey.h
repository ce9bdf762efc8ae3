#pragma once
// The room key: made fresh for each room, held in memory only, handed to the phone in the
// pairing link's fragment.

#include "client/seal/SealedFormat.h"

#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::seal {

// 32 bytes from OpenSSL's generator; nothing when it cannot give them.
std::optional<RoomKey> newRoomKey();

// base64url without padding (43 characters), as the link carries it.
std::string keyText(const RoomKey& key);

// `link` with "k=<key>" added to its fragment ("#k=..." when it has none); no link, nothing.
std::string linkWithKey(std::string_view link, const RoomKey& key);

} // namespace fernpaste::seal
