/*
 * Makes a random room key, writes it as text and puts that text into a link's fragment, with
 * linkWithKey relying on keyText for the spelling.
 */
#include "client/seal/RoomKey.h"

#include <climits>
#include <openssl/rand.h>

namespace fernpaste::seal {

std::optional<RoomKey> newRoomKey() {
    RoomKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::nullopt;
    }
    return key;
}

std::string keyText(const RoomKey& key) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t byte : key) {
        bits = (bits << 8U) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += alphabet[(bits >> static_cast<unsigned>(held)) & 0x3FU];
        }
    }
    // 32 bytes are 256 bits: 42 characters take 252, and the 4 left over are shifted up by 2 to
    // form the last one.
    if (held > 0) {
        text += alphabet[(bits << static_cast<unsigned>(6 - held)) & 0x3FU];
    }
    return text;
}

std::string linkWithKey(std::string_view link, const RoomKey& key) {
    // No link, no key: a bare fragment would name no page.
    if (link.empty()) {
        return {};
    }
    std::string out(link);
    // "p" becomes "p#k=...", "p#" becomes "p#k=...", and "p#a=1" becomes "p#a=1&k=...".
    const std::size_t hash = out.find('#');
    if (hash == std::string::npos) {
        out += '#';
    } else if (hash + 1 < out.size() && !out.ends_with('&')) {
        out += '&';
    }
    out += "k=" + keyText(key);
    return out;
}

} // namespace fernpaste::seal
