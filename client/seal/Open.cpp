/*
 * Turns a sealed payload into image bytes or a Refusal. openSealed checks the header, room code
 * and record layout before it derives keys. One RecordCipher then opens record 0, the metadata,
 * followed by the content records in order, appending to one buffer. That buffer is returned only
 * after the last record has opened and the size in the metadata matches; an earlier failure
 * discards it.
 */
#include "client/seal/Open.h"

#include "client/seal/RecordCipher.h"

#include <algorithm>
#include <stdexcept>

namespace fernpaste::seal {

namespace {

OpenResult refused(Refusal refusal) {
    return {std::nullopt, refusal};
}

} // namespace

std::optional<Metadata> readMetadata(std::span<const std::uint8_t> plain) {
    Metadata metadata;
    for (std::size_t i = 0; i < 8; ++i) {
        // The size is big-endian: bytes 0 0 0 0 0 0 1 2 give 258.
        metadata.size = (metadata.size << 8U) | plain[i];
    }
    const std::size_t typeBytes = plain[8];
    // Checked before the subspans, because one that reaches past the end is undefined behaviour.
    if (typeBytes < 1 || typeBytes > kMaxMediaTypeBytes) {
        return std::nullopt;
    }
    const auto type = plain.subspan(9, typeBytes);
    const auto padding = plain.subspan(9 + typeBytes);
    const auto visible = [](std::uint8_t c) { return c > 0x20 && c < 0x7F; };
    const auto zero = [](std::uint8_t c) { return c == 0; };
    if (!std::all_of(type.begin(), type.end(), visible) ||
        !std::all_of(padding.begin(), padding.end(), zero)) {
        return std::nullopt;
    }
    metadata.mediaType.assign(type.begin(), type.end());
    return metadata;
}

OpenResult openSealed(std::span<const std::uint8_t> payload, const RoomKey& key,
                      std::string_view code, std::size_t maxContentBytes) {
    const ParsedHeader parsed = parseHeader(payload);
    if (!parsed.header) {
        switch (parsed.problem) {
        case HeaderProblem::notSealed:
            return refused(Refusal::notSealed);
        case HeaderProblem::unknownVersion:
            return refused(Refusal::unknownVersion);
        case HeaderProblem::malformed:
            break;
        }
        return refused(Refusal::malformed);
    }
    const Header& header = *parsed.header;
    if (header.code != code) {
        return refused(Refusal::otherRoom);
    }
    // The layout from the length alone: metadata, then pieces of C + 16, the last one shorter
    // or equal and longer than a bare tag.
    const std::size_t metadataRecord = kMetadataBytes + kTagBytes;
    // Also keeps the unsigned subtraction below from wrapping around.
    if (payload.size() < header.bytes.size() + metadataRecord) {
        return refused(Refusal::malformed);
    }
    const std::size_t rest = payload.size() - header.bytes.size() - metadataRecord;
    const std::size_t piece = header.chunkBytes + kTagBytes;
    // Rounds up. With chunkBytes 1000 and a 16-byte tag, a rest of 2548 gives pieces of 1016, so 3
    // chunks, a last piece of 516 and 2500 content bytes. A rest of 0 gives no chunks: an empty
    // image.
    const std::size_t chunks = (rest + piece - 1) / piece;
    const std::size_t lastPiece = rest - (chunks > 0 ? (chunks - 1) * piece : 0);
    // Such a piece would hold a tag and no content, or not even a whole tag.
    if (chunks > 0 && lastPiece <= kTagBytes) {
        return refused(Refusal::malformed);
    }
    const std::size_t contentBytes = rest - chunks * kTagBytes;
    if (contentBytes > maxContentBytes) {
        return refused(Refusal::malformed);
    }
    const std::optional<ImageKeys> keys = deriveImageKeys(key, header.salt);
    if (!keys) {
        return refused(Refusal::forged);
    }
    std::optional<RecordCipher> cipher;
    try {
        cipher.emplace(*keys, header.bytes, RecordCipher::Direction::open);
    } catch (const std::runtime_error&) {
        return refused(Refusal::forged);
    }
    auto records = payload.subspan(header.bytes.size());
    std::vector<std::uint8_t> metadata;
    metadata.reserve(kMetadataBytes);
    // Without content records the metadata record is itself the last one and must have been sealed
    // with that flag.
    if (!cipher->open(0, chunks == 0, records.first(metadataRecord), metadata)) {
        return refused(Refusal::forged);
    }
    records = records.subspan(metadataRecord);
    const std::optional<Metadata> claimed = readMetadata(metadata);
    if (!claimed) {
        return refused(Refusal::badMetadata);
    }
    std::optional<Opened> opened = Opened{claimed->mediaType, {}};
    // contentBytes is the exact sum of what the records add, so the buffer does not have to grow
    // while they are opened.
    opened->bytes.reserve(contentBytes);
    for (std::size_t i = 1; i <= chunks; ++i) {
        // A full piece for all but the last record, which takes what remains.
        const std::size_t take = std::min(piece, records.size());
        if (!cipher->open(i, i == chunks, records.first(take), opened->bytes)) {
            return refused(Refusal::forged);
        }
        records = records.subspan(take);
    }
    // Checked after the records, so that a cut payload fails on its last-record flag.
    if (claimed->size != contentBytes) {
        return refused(Refusal::badMetadata);
    }
    return {std::move(opened), Refusal::notSealed};
}

} // namespace fernpaste::seal
