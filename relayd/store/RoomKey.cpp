/*
 * Makes room keys, hashes them, compares the hashes and reads a key out of an Authorization
 * header. A new key goes to its holder as text. The hash of the text that a request brings back is
 * what sameKeyHash compares, so roomKeyHash must give the same hex form each time. Nothing here
 * keeps state.
 */
#include "relayd/store/RoomKey.h"

#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace fernpaste::relayd::store {

std::string newRoomKey() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no randomness for a room key");
    }
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        buffer = (buffer << 8U) | byte;
        bits += 8;
        // Each full group of six bits becomes one character. After the first byte, 8 bits are
        // held: one character goes out and 2 bits wait for the next byte.
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> static_cast<unsigned>(bits)) & 63U];
        }
    }
    // 32 bytes are 256 bits: 42 characters take 252, and the last 4 are shifted left by 2 to fill
    // a 43rd.
    if (bits > 0) {
        out += alphabet[(buffer << static_cast<unsigned>(6 - bits)) & 63U];
    }
    return out;
}

std::string roomKeyHash(std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4U];
        out += hex[digest[i] & 15U];
    }
    return out;
}

bool sameKeyHash(std::string_view a, std::string_view b) {
    // The sizes must match first, because CRYPTO_memcmp reads the same length from both sides.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> bearerToken(std::optional<std::string_view> header) {
    if (!header) {
        return std::nullopt;
    }
    std::string_view value = *header;
    constexpr std::string_view scheme = "Bearer ";
    // A bare "Bearer " with nothing after it counts as malformed too.
    if (value.size() <= scheme.size() || value.substr(0, scheme.size()) != scheme) {
        return std::string("\n"); // no key has a line break
    }
    value.remove_prefix(scheme.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

} // namespace fernpaste::relayd::store
