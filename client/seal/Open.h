#pragma once
// Opens a sealed payload (docs/sealed-format.md) with the room's key.

#include "client/seal/SealedFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::seal {

// Why a payload gives no image. Every one but notSealed is final: the same bytes fail the same
// way however often they are fetched.
enum class Refusal {
    notSealed,      // no magic: a plain image, not ours to judge
    unknownVersion, // sealed by a newer page
    malformed,      // a header or record layout that does not add up
    otherRoom,      // sealed for another room's code
    forged,         // a record fails authentication: wrong key, changed, cut, moved or spliced
    badMetadata,    // authentic, but its metadata contradicts the records
};

struct Opened {
    std::string mediaType;
    std::vector<std::uint8_t> bytes;
};

// The metadata record's plaintext: the image's size and media type.
struct Metadata {
    std::uint64_t size = 0;
    std::string mediaType;
};
// Nothing when its media type is not printable or its padding not zero. `plain` holds
// kMetadataBytes.
std::optional<Metadata> readMetadata(std::span<const std::uint8_t> plain);

struct OpenResult {
    std::optional<Opened> opened;
    Refusal refusal = Refusal::notSealed; // meaningful when nothing opened
};

// `code`: the room the payload must name. Refuses payloads over `maxContentBytes` of image
// from their layout, before any decryption.
OpenResult openSealed(std::span<const std::uint8_t> payload, const RoomKey& key,
                      std::string_view code, std::size_t maxContentBytes);

} // namespace fernpaste::seal
