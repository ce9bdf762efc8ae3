/*
 * Builds a sealed payload in one buffer: the plain header, a metadata record with index 0, then
 * the image cut into chunks as records 1 and up. The header must be complete before the first
 * record, because its bytes are authenticated with each of them. A field out of range or an
 * OpenSSL failure gives nothing, never a partial payload.
 */
#include "client/seal/Seal.h"

#include "client/seal/RecordCipher.h"

#include <algorithm>
#include <stdexcept>

namespace fernpaste::seal {

std::optional<std::vector<std::uint8_t>> sealImage(const SealInput& input, const RoomKey& key) {
    if (input.chunkBytes < 1 || input.chunkBytes > kMaxChunkBytes || input.code.empty() ||
        input.code.size() > kMaxCodeBytes || input.mediaType.empty() ||
        input.mediaType.size() > kMaxMediaTypeBytes) {
        return std::nullopt;
    }
    // Rounds up: with chunks of 65,536, an image of 65,537 bytes takes 2 and an empty one takes 0.
    const std::size_t chunks = (input.bytes.size() + input.chunkBytes - 1) / input.chunkBytes;
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    // 46 is the fixed part of the header: 8 magic, 1 version, 4 chunk size, 32 salt and 1 code
    // length.
    out.reserve(46 + input.code.size() + kMetadataBytes + input.bytes.size() +
                (chunks + 1) * kTagBytes);
    out.push_back(kVersion);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(input.chunkBytes >> shift));
    }
    out.insert(out.end(), input.salt.begin(), input.salt.end());
    out.push_back(static_cast<std::uint8_t>(input.code.size()));
    out.insert(out.end(), input.code.begin(), input.code.end());
    // A copy: the records are appended to `out`, which may move its buffer.
    const std::vector<std::uint8_t> header = out;

    std::array<std::uint8_t, kMetadataBytes> metadata{};
    const auto size = static_cast<std::uint64_t>(input.bytes.size());
    for (std::size_t i = 0; i < 8; ++i) {
        metadata[i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    }
    metadata[8] = static_cast<std::uint8_t>(input.mediaType.size());
    std::copy(input.mediaType.begin(), input.mediaType.end(), metadata.begin() + 9);

    const std::optional<ImageKeys> keys = deriveImageKeys(key, input.salt);
    if (!keys) {
        return std::nullopt;
    }
    try {
        RecordCipher cipher(*keys, header, RecordCipher::Direction::seal);
        // An empty image has no content records, so its metadata record carries the last-record
        // flag itself.
        if (!cipher.seal(0, chunks == 0, metadata, out)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t from = i * input.chunkBytes;
            const auto chunk =
                input.bytes.subspan(from, std::min(input.chunkBytes, input.bytes.size() - from));
            if (!cipher.seal(i + 1, i + 1 == chunks, chunk, out)) {
                return std::nullopt;
            }
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return out;
}

} // namespace fernpaste::seal
