// The sealed format: the known answers shared with the phone page, and every way a payload
// must fail to open.

#include "client/seal/Seal.h"

#include "client/seal/Open.h"
#include "client/seal/RoomKey.h"
#include "client/seal/StreamOpen.h"

#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <string>
#include <vector>

namespace fernpaste::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 67,108,864 bytes, for the cases where the content limit must not be what decides the result.
constexpr std::size_t kNoCap = 64 * 1024 * 1024;

// Takes two digits per byte, so "2f07" gives 47 and 7. An odd digit at the end is dropped and
// empty text gives no bytes; std::stoul throws on a pair that does not start as a number.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes the high half of each byte first and in lower case (0xA5 becomes "a5"), because the
// result is compared as text with the digest in the vectors.
std::string sha256Hex(const Bytes& bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr),
              1);
    std::string hex;
    for (const unsigned char c : digest) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[c >> 4U];
        hex += digits[c & 0xFU];
    }
    return hex;
}

// One known answer. loadVectors fills either sealed or sealedSha256, and the known-answer test
// chooses its comparison by whether sealed is empty.
struct Vector {
    std::string name;
    seal::RoomKey key{};
    seal::Salt salt{};
    std::string code;
    std::size_t chunkBytes = 0;
    std::string mediaType;
    Bytes plain;
    Bytes sealed; // empty when only its digest is kept
    std::string sealedSha256;
};

std::vector<Vector> loadVectors() {
    // The parser owns the text that the elements and string views point into, so it has to live
    // through the loop, and what a Vector keeps is copied out.
    simdjson::dom::parser parser;
    const simdjson::dom::element root = parser.load(FP_SEAL_VECTORS);
    std::vector<Vector> out;
    for (const simdjson::dom::element entry : root["vectors"].get_array()) {
        Vector v;
        v.name = std::string(entry["name"].get_string().value());
        const Bytes key = fromHex(entry["key"].get_string().value());
        const Bytes salt = fromHex(entry["salt"].get_string().value());
        // std::copy takes its length from the file's value, so key and salt must fit their fixed
        // arrays. A shorter value would leave zeros at the end.
        std::copy(key.begin(), key.end(), v.key.begin());
        std::copy(salt.begin(), salt.end(), v.salt.begin());
        v.code = std::string(entry["code"].get_string().value());
        v.chunkBytes = static_cast<std::size_t>(entry["chunkBytes"].get_uint64().value());
        v.mediaType = std::string(entry["mediaType"].get_string().value());
        // A long plaintext is stored as a length only. Byte i is (i * 31 + 7) % 256: 7, 38, 69 and
        // so on, wrapping at i = 9, where 286 becomes 30.
        if (auto pattern = entry["plainPattern"].get_uint64(); !pattern.error()) {
            for (std::uint64_t i = 0; i < pattern.value(); ++i) {
                v.plain.push_back(static_cast<std::uint8_t>((i * 31 + 7) % 256));
            }
        } else {
            v.plain = fromHex(entry["plain"].get_string().value());
        }
        // A vector without the sealed bytes must carry their digest; value() throws when both are
        // absent.
        if (auto sealed = entry["sealed"].get_string(); !sealed.error()) {
            v.sealed = fromHex(sealed.value());
        } else {
            v.sealedSha256 = std::string(entry["sealedSha256"].get_string().value());
        }
        out.push_back(std::move(v));
    }
    return out;
}

// The salt comes from the vector instead of being drawn afresh, which makes the output repeatable
// and comparable byte for byte. A failed seal is recorded as a test failure and yields empty
// bytes.
Bytes sealVector(const Vector& v) {
    const auto sealed = seal::sealImage({.bytes = v.plain,
                                         .mediaType = v.mediaType,
                                         .code = v.code,
                                         .salt = v.salt,
                                         .chunkBytes = v.chunkBytes},
                                        v.key);
    EXPECT_TRUE(sealed.has_value()) << v.name;
    return sealed.value_or(Bytes{});
}

// The payload fed to the streaming opener `piece` bytes at a time: the plaintext when it
// opened whole.
std::optional<Bytes> openInPieces(const Bytes& payload, const seal::RoomKey& key,
                                  const std::string& room, std::size_t cap, std::size_t piece) {
    seal::StreamOpener opener{key, room, cap};
    Bytes plain;
    // piece must be above zero or the loop would not advance. The last piece may be shorter: 17
    // bytes in pieces of 7 are fed as 7, 7 and 3.
    for (std::size_t at = 0; at < payload.size(); at += piece) {
        const std::size_t take = std::min(piece, payload.size() - at);
        if (!opener.feed(std::span<const std::uint8_t>(payload).subspan(at, take), plain)) {
            return std::nullopt;
        }
    }
    // feed cannot know whether more bytes will follow, so a payload that stops too early has to be
    // caught here. What was opened before a failure is discarded with plain.
    if (!opener.finish()) {
        return std::nullopt;
    }
    return plain;
}

TEST(SealedFormat, KnownAnswersSealAndOpenBothWays) {
    const std::vector<Vector> vectors = loadVectors();
    ASSERT_EQ(vectors.size(), 5U);
    for (const Vector& v : vectors) {
        const Bytes sealed = sealVector(v);
        if (v.sealed.empty()) {
            EXPECT_EQ(sha256Hex(sealed), v.sealedSha256) << v.name;
        } else {
            EXPECT_EQ(sealed, v.sealed) << v.name;
        }
        const seal::OpenResult result = seal::openSealed(sealed, v.key, v.code, kNoCap);
        ASSERT_TRUE(result.opened.has_value()) << v.name;
        EXPECT_EQ(result.opened->bytes, v.plain) << v.name;
        EXPECT_EQ(result.opened->mediaType, v.mediaType) << v.name;
        // Single bytes split every field and record; 7 does not divide the 52-byte header, so a
        // piece straddles its end; the last size delivers the payload in one go.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, sealed.size()}) {
            EXPECT_EQ(openInPieces(sealed, v.key, v.code, kNoCap, piece), v.plain)
                << v.name << ", in pieces of " << piece;
        }
    }
}

// The vector with three records of content: header (52 bytes), metadata (80), 32, 32, 24.
struct Tamper {
    std::string name;
    std::function<void(Bytes&)> change;
    // The exact reason openSealed must give. The streaming opener is only required to fail, since
    // openInPieces reports no reason.
    seal::Refusal refusal;
    // The room the opener claims to be in. The default has to equal the code of the vector under
    // test, or rows that leave it alone would be refused for the wrong room.
    std::string room = "654321";
    bool otherKey = false;
    // Limits the plaintext, not the payload: the row with 39 is one byte under the 40 bytes of
    // content.
    std::size_t cap = kNoCap;
};

TEST(SealedFormat, TamperedPayloadsNeverOpen) {
    const std::vector<Vector> vectors = loadVectors();
    const Vector& v = vectors.at(1);
    // The offsets below depend on this size. 40 bytes split into 16, 16 and 8, and a 16-byte tag
    // on each makes records of 32, 32 and 24, starting at 132, 164 and 196 and ending at 220.
    ASSERT_EQ(v.plain.size(), 40U);
    constexpr std::size_t header = 52;
    constexpr std::size_t metadata = header;
    constexpr std::size_t first = metadata + 80;
    constexpr std::size_t second = first + 32;
    constexpr std::size_t last = second + 32;
    const auto flip = [](std::size_t at) { return [at](Bytes& b) { b.at(at) ^= 0x01; }; };
    using seal::Refusal;
    const Vector& otherRoom = vectors.at(0);
    // The reason depends on whether the lengths still make sense. The records take 88 bytes.
    // Dropping the last leaves 64, two full records, and appending one gives 120, or 3 * 32 + 24;
    // both split cleanly and fail only as forged. Sixteen stray bytes give 104, or 3 * 32 + 8, and
    // a tail of 8 cannot hold even a tag, hence malformed.
    const std::vector<Tamper> rows = {
        {"a flipped bit in the salt", flip(20), Refusal::forged},
        {"a flipped bit in the chunk size", flip(12), Refusal::forged},
        {"a chunk size out of range", [](Bytes& b) { b.at(10) = 0x02; }, Refusal::malformed},
        {"a flipped bit in the version", flip(8), Refusal::unknownVersion},
        {"a flipped bit in the metadata", flip(metadata + 3), Refusal::forged},
        {"a flipped bit in a middle record", flip(second + 5), Refusal::forged},
        {"a flipped bit in the last record", flip(last + 1), Refusal::forged},
        {"a flipped bit in the last tag", flip(last + 23), Refusal::forged},
        {"the last record dropped", [](Bytes& b) { b.resize(last); }, Refusal::forged},
        {"the last record cut short", [](Bytes& b) { b.pop_back(); }, Refusal::forged},
        {"a record appended",
         [](Bytes& b) { b.insert(b.end(), b.begin() + first, b.begin() + second); },
         Refusal::forged},
        {"two records swapped",
         [](Bytes& b) {
             // Both records stay whole, each with its own tag, so the refusal shows that a record
             // is tied to its position.
             std::swap_ranges(b.begin() + first, b.begin() + second, b.begin() + second);
         },
         Refusal::forged},
        {"a record from another image spliced in",
         [&](Bytes& b) {
             // Same key, content and position, with only the salt changed: the refusal shows that
             // a record is tied to its own image's salt. The sizes do not change, so the offsets
             // still fit.
             Vector fresh = v;
             fresh.salt[0] ^= 0xFF;
             const Bytes other = sealVector(fresh);
             std::copy(other.begin() + second, other.begin() + last, b.begin() + second);
         },
         Refusal::forged},
        {"a payload of room 654321 opened in room 123456", [](Bytes&) {}, Refusal::otherRoom,
         otherRoom.code},
        {"its header renamed to room 123456",
         [](Bytes& b) {
             // The room's six digits are the last bytes of the header. With them rewritten the
             // room comparison passes, and the refusal becomes forged instead of otherRoom because
             // the records are bound to the original header.
             b.at(46) = '1';
             b.at(47) = '2';
             b.at(48) = '3';
             b.at(49) = '4';
             b.at(50) = '5';
             b.at(51) = '6';
         },
         Refusal::forged, otherRoom.code},
        {"a key the room does not hold", [](Bytes&) {}, Refusal::forged, "654321", true},
        {"a stray tail no longer than a tag",
         [](Bytes& b) { b.insert(b.end(), 16, std::uint8_t{0}); }, Refusal::malformed},
        {"more content than the cap", [](Bytes&) {}, Refusal::malformed, "654321", false, 39},
        {"a plain PNG", [](Bytes& b) { b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; },
         Refusal::notSealed},
        {"the header alone", [](Bytes& b) { b.resize(header); }, Refusal::malformed},
    };
    for (const Tamper& row : rows) {
        // Each row starts from a fresh copy, so changes do not add up.
        Bytes payload = v.sealed;
        row.change(payload);
        seal::RoomKey key = v.key;
        if (row.otherKey) {
            key[31] ^= 0x80;
        }
        const seal::OpenResult result = seal::openSealed(payload, key, row.room, row.cap);
        EXPECT_FALSE(result.opened.has_value()) << row.name;
        EXPECT_EQ(result.refusal, row.refusal) << row.name;
        for (const std::size_t piece : {std::size_t{5}, payload.size()}) {
            EXPECT_FALSE(openInPieces(payload, key, row.room, row.cap, piece).has_value())
                << row.name << ", in pieces of " << piece;
        }
    }
    // The untouched payload, and exactly at the cap, opens: the rows fail for their change.
    EXPECT_TRUE(seal::openSealed(v.sealed, v.key, v.code, 40).opened.has_value());
    EXPECT_TRUE(openInPieces(v.sealed, v.key, v.code, 40, 5).has_value());
}

TEST(RoomKey, TravelsInTheLinkFragment) {
    seal::RoomKey key{};
    // Bytes 0 to 31. Their 256 bits need 43 base64 characters, written without padding; the first
    // three bytes, 0, 1 and 2, give "AAEC".
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    const std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    EXPECT_EQ(seal::keyText(key), text);
    // The rows cover each joint: a missing fragment gets "#", an empty one gets nothing more, and
    // one with content gets "&" unless it already ends in it.
    const struct {
        std::string link;
        std::string expected;
    } rows[] = {
        {"http://relay/p/123456", "http://relay/p/123456#k=" + text},
        {"http://relay/p/123456#", "http://relay/p/123456#k=" + text},
        {"https://relay/p/123456#s=upload_key", "https://relay/p/123456#s=upload_key&k=" + text},
        {"https://relay/p/123456#s=x&", "https://relay/p/123456#s=x&k=" + text},
        {"", ""}, // no link, no key
    };
    for (const auto& row : rows) {
        EXPECT_EQ(seal::linkWithKey(row.link, key), row.expected) << row.link;
    }
    const auto first = seal::newRoomKey();
    const auto second = seal::newRoomKey();
    // newRoomKey can return no key, so both are checked before they are dereferenced.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

} // namespace
} // namespace fernpaste::testing
