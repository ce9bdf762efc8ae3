#pragma once
// The sealed payload's cryptography, all through OpenSSL: HKDF-SHA256 for the image's key and
// nonce base, AES-256-GCM for each record.

#include "client/seal/SealedFormat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;

namespace fernpaste::seal {

struct ImageKeys {
    WipedBytes<32> key;
    Nonce nonceBase{};
};

// HKDF-SHA256(room key, salt, kInfo); nothing when OpenSSL fails.
std::optional<ImageKeys> deriveImageKeys(const RoomKey& roomKey, const Salt& salt);

// Seals or opens the records of one payload; one OpenSSL context serves them all.
class RecordCipher {
public:
    enum class Direction { seal, open };
    // Throws std::runtime_error when OpenSSL cannot set up the cipher.
    RecordCipher(const ImageKeys& keys, std::span<const std::uint8_t> aad, Direction direction);
    ~RecordCipher();
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // Appends ciphertext and tag of `plain` to `out`.
    bool seal(std::uint64_t index, bool last, std::span<const std::uint8_t> plain,
              std::vector<std::uint8_t>& out);
    // Appends the plaintext of `record` (ciphertext and tag) to `out` when it authenticates;
    // on failure `out` keeps its size.
    bool open(std::uint64_t index, bool last, std::span<const std::uint8_t> record,
              std::vector<std::uint8_t>& out);

private:
    bool begin(std::uint64_t index, bool last);

    struct FreeContext {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    const std::unique_ptr<evp_cipher_ctx_st, FreeContext> context_;
    const ImageKeys keys_;
    const std::span<const std::uint8_t> aad_;
    const Direction direction_;
};

} // namespace fernpaste::seal
