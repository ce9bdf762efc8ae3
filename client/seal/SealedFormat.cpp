/*
 * Reads the sealed payload's header and derives the nonce of each record. parseHeader checks in
 * order the magic, the version and then the remaining layout, and its result views the payload
 * instead of copying it, so the payload must outlive the header.
 */
#include "client/seal/SealedFormat.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace fernpaste::seal {

void wipe(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

bool isSealed(std::span<const std::uint8_t> payload) {
    return payload.size() >= kMagic.size() &&
           std::equal(kMagic.begin(), kMagic.end(), payload.begin());
}

ParsedHeader parseHeader(std::span<const std::uint8_t> payload) {
    if (!isSealed(payload)) {
        return {std::nullopt, HeaderProblem::notSealed};
    }
    constexpr std::size_t fixed = kMagic.size() + 1 + 4 + kSaltBytes + 1;
    if (payload.size() < kMagic.size() + 1) {
        return {std::nullopt, HeaderProblem::malformed};
    }
    // The version is judged before the full length, so a short payload of another version reports
    // unknownVersion, not malformed.
    Header header;
    header.version = payload[kMagic.size()];
    if (header.version != kVersion) {
        return {std::nullopt, HeaderProblem::unknownVersion};
    }
    if (payload.size() < fixed) {
        return {std::nullopt, HeaderProblem::malformed};
    }
    std::size_t at = kMagic.size() + 1;
    for (int i = 0; i < 4; ++i) {
        header.chunkBytes = (header.chunkBytes << 8U) | payload[at++];
    }
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), kSaltBytes, header.salt.begin());
    at += kSaltBytes;
    const std::size_t codeBytes = payload[at++];
    if (header.chunkBytes < 1 || header.chunkBytes > kMaxChunkBytes || codeBytes < 1 ||
        codeBytes > kMaxCodeBytes || payload.size() < at + codeBytes) {
        return {std::nullopt, HeaderProblem::malformed};
    }
    header.code = std::string_view(reinterpret_cast<const char*>(payload.data() + at), codeBytes);
    header.bytes = payload.first(at + codeBytes);
    // The problem field means nothing when a header is present.
    return {header, HeaderProblem::malformed};
}

Nonce recordNonce(const Nonce& base, std::uint64_t index, bool last) {
    Nonce nonce = base;
    for (std::size_t i = 0; i < 8; ++i) {
        // The index goes big-endian into bytes 3 to 10 and the flag into byte 11: index 1 changes
        // byte 10, so no index can collide with the flag.
        nonce[3 + i] ^= static_cast<std::uint8_t>(index >> (8 * (7 - i)));
    }
    nonce[11] ^= last ? 1 : 0;
    return nonce;
}

} // namespace fernpaste::seal
