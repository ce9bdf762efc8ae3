/*
 * Opens a sealed payload piece by piece. Incoming bytes gather in pending_; openHeader checks the
 * header, derives the keys and creates the cipher, and openRecords then takes complete records off
 * the front, the metadata first because it fixes how many content records follow. A refusal is
 * final: refuse() sets the flag that makes later feed and finish calls return false. finish() must
 * be called to learn whether the last record arrived.
 */
#include "client/seal/StreamOpen.h"

#include <algorithm>
#include <stdexcept>

namespace fernpaste::seal {

namespace {

// Magic, version, chunk size, salt, code length and the longest code.
constexpr std::size_t kLongestHeader = kMagic.size() + 1 + 4 + kSaltBytes + 1 + kMaxCodeBytes;
constexpr std::size_t kMetadataRecord = kMetadataBytes + kTagBytes;

} // namespace

StreamOpener::StreamOpener(const RoomKey& key, std::string_view code, std::size_t maxContentBytes)
    : key_{key}, code_{code}, maxContentBytes_{maxContentBytes} {}

StreamOpener::~StreamOpener() = default;

// Returns false so that callers can refuse and return in one step. Plaintext appended before the
// refusal stays with the caller.
bool StreamOpener::refuse(Refusal refusal) {
    refused_ = true;
    refusal_ = refusal;
    pending_.clear();
    return false;
}

bool StreamOpener::openHeader(bool ended) {
    // Waiting for the longest header, 78 bytes, avoids taking a header that is merely incomplete
    // for a malformed one. The wait costs little, as the metadata record after the header is 80
    // bytes by itself.
    if (pending_.size() < kLongestHeader && !ended) {
        return true; // more to come
    }
    const ParsedHeader parsed = parseHeader(pending_);
    if (!parsed.header) {
        return refuse(parsed.problem == HeaderProblem::notSealed        ? Refusal::notSealed
                      : parsed.problem == HeaderProblem::unknownVersion ? Refusal::unknownVersion
                                                                        : Refusal::malformed);
    }
    if (parsed.header->code != code_) {
        return refuse(Refusal::otherRoom);
    }
    const std::optional<ImageKeys> keys = deriveImageKeys(key_, parsed.header->salt);
    if (!keys) {
        return refuse(Refusal::forged);
    }
    chunkBytes_ = parsed.header->chunkBytes;
    // The parsed header views pending_, so its bytes are copied out before the erase below. The
    // cipher keeps a span of header_, which must not change from here on.
    header_.assign(parsed.header->bytes.begin(), parsed.header->bytes.end());
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(header_.size()));
    try {
        cipher_ = std::make_unique<RecordCipher>(*keys, header_, RecordCipher::Direction::open);
    } catch (const std::runtime_error&) {
        return refuse(Refusal::forged);
    }
    return true;
}

bool StreamOpener::openRecords(std::vector<std::uint8_t>& plain) {
    std::size_t at = 0;
    while (true) {
        const std::size_t available = pending_.size() - at;
        const auto record = std::span<const std::uint8_t>(pending_).subspan(at);
        if (!metadata_) {
            if (available < kMetadataRecord) {
                break;
            }
            std::vector<std::uint8_t> opened;
            // An image of no bytes has its metadata as the last record.
            bool last = false;
            // The nonce depends on the last-record flag, which is not known yet, so both values
            // are tried. A failed open leaves `opened` empty for the second try.
            if (!cipher_->open(0, false, record.first(kMetadataRecord), opened)) {
                last = true;
                if (!cipher_->open(0, true, record.first(kMetadataRecord), opened)) {
                    return refuse(Refusal::forged);
                }
            }
            metadata_ = readMetadata(opened);
            if (!metadata_) {
                return refuse(Refusal::badMetadata);
            }
            if (metadata_->size > maxContentBytes_ || (metadata_->size == 0) != last) {
                return refuse(metadata_->size > maxContentBytes_ ? Refusal::malformed
                                                                 : Refusal::badMetadata);
            }
            records_ = (metadata_->size + chunkBytes_ - 1) / chunkBytes_;
            nextRecord_ = 1;
            at += kMetadataRecord;
            continue;
        }
        if (nextRecord_ > records_) {
            if (available > 0) {
                return refuse(Refusal::malformed); // bytes after the last record
            }
            break;
        }
        // For 100,000 bytes in chunks of 65,536 there are 2 records; the second starts at 65,536
        // and holds 34,464 bytes plus 16 of tag, 34,480 in all.
        const std::uint64_t before = (nextRecord_ - 1) * chunkBytes_;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
                                     chunkBytes_, metadata_->size - before)) +
                                 kTagBytes;
        if (available < size) {
            break;
        }
        if (!cipher_->open(nextRecord_, nextRecord_ == records_, record.first(size), plain)) {
            return refuse(Refusal::forged);
        }
        ++nextRecord_;
        at += size;
    }
    // Opened records are removed in one go after the loop; the incomplete one stays for the next
    // feed.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool StreamOpener::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain) {
    if (refused_) {
        return false;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (!cipher_ && !openHeader(false)) {
        return false;
    }
    return !cipher_ || openRecords(plain);
}

bool StreamOpener::finish() {
    if (refused_) {
        return false;
    }
    if (!cipher_) {
        // Without a cipher fewer than 78 bytes are pending, too few for a header and the metadata
        // record. This pass finds the exact refusal for a bad header; `none` stays empty.
        std::vector<std::uint8_t> none;
        if (!openHeader(true) || !openRecords(none)) {
            return false;
        }
    }
    // A payload cut before its last record fails as the whole-payload opener's would.
    if (!metadata_ || nextRecord_ <= records_) {
        return refuse(Refusal::forged);
    }
    return true;
}

} // namespace fernpaste::seal
