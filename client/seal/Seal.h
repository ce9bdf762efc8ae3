#pragma once
// Seals image bytes the way the phone page does. The program only opens; this is the other
// half for known answers, tests and benchmarks.

#include "client/seal/SealedFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fernpaste::seal {

struct SealInput {
    std::span<const std::uint8_t> bytes;
    std::string_view mediaType;
    std::string_view code;
    Salt salt{};
    std::size_t chunkBytes = kMaxChunkBytes;
};

// Nothing when a field is out of the format's range or OpenSSL fails.
std::optional<std::vector<std::uint8_t>> sealImage(const SealInput& input, const RoomKey& key);

} // namespace fernpaste::seal
