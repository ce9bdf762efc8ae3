/*
 * Judges a key by length and alphabet and builds the header value only from one that passes, so an
 * absent key and a malformed one both give nothing.
 */
#include "client/wire/ReadKey.h"

#include <algorithm>

namespace fernpaste::wire {

namespace {

constexpr std::size_t kShortest = 16;
constexpr std::size_t kLongest = 256;

bool tokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

} // namespace

bool isReadKey(std::string_view key) {
    return key.size() >= kShortest && key.size() <= kLongest &&
           std::all_of(key.begin(), key.end(), tokenCharacter);
}

std::optional<std::string> readAuthorization(const std::optional<std::string>& key) {
    // Presence is tested first, since the dereference after it needs a value.
    if (!key || !isReadKey(*key)) {
        return std::nullopt;
    }
    return "Bearer " + *key;
}

} // namespace fernpaste::wire
