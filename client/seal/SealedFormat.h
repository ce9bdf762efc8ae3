#pragma once
// The sealed payload's layout (docs/sealed-format.md), shared by the opener and the sealer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fernpaste::seal {

inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'F', 'P', 'S', 'E', 'A', 'L', '\n'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxChunkBytes = 65'536;
inline constexpr std::size_t kMaxCodeBytes = 32;
inline constexpr std::size_t kMetadataBytes = 64;
inline constexpr std::size_t kMaxMediaTypeBytes = kMetadataBytes - 9;
inline constexpr std::string_view kInfo = "fernpaste sealed image v1";
// The media type under which the relay stores sealed payloads.
inline constexpr std::string_view kSealedMediaType = "application/vnd.fernpaste.sealed";

// OPENSSL_cleanse, kept out of this header.
void wipe(void* data, std::size_t size);

// Key material that wipes its bytes (OPENSSL_cleanse) when it is dropped, so that a room's key
// does not stay behind in freed memory after the room.
template <std::size_t N> class WipedBytes : public std::array<std::uint8_t, N> {
public:
    WipedBytes() : std::array<std::uint8_t, N>{} {}
    // NOLINTNEXTLINE(google-explicit-constructor): a key is taken from plain bytes freely.
    WipedBytes(const std::array<std::uint8_t, N>& bytes) : std::array<std::uint8_t, N>(bytes) {}
    WipedBytes(const WipedBytes&) = default;
    WipedBytes& operator=(const WipedBytes&) = default;
    ~WipedBytes() { wipe(this->data(), N); }
};

using RoomKey = WipedBytes<kKeyBytes>;
using Salt = std::array<std::uint8_t, kSaltBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// Whether the bytes begin like a sealed payload (magic only: whether they open is another
// matter).
bool isSealed(std::span<const std::uint8_t> payload);

struct Header {
    std::uint8_t version = 0;
    std::size_t chunkBytes = 0;
    Salt salt{};
    std::string_view code;
    // The header's bytes, as authenticated with every record.
    std::span<const std::uint8_t> bytes;
};

enum class HeaderProblem { notSealed, unknownVersion, malformed };

// The header at the start of `payload`, or what is wrong with it. `code` views `payload`.
struct ParsedHeader {
    std::optional<Header> header;
    HeaderProblem problem = HeaderProblem::malformed;
};
ParsedHeader parseHeader(std::span<const std::uint8_t> payload);

// The nonce of record `index`: the base with the counter and the last-record flag folded in.
Nonce recordNonce(const Nonce& base, std::uint64_t index, bool last);

} // namespace fernpaste::seal
