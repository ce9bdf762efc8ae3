/*
 * Derives the keys of one image from the room key and seals or opens its numbered records with
 * AES-256-GCM through OpenSSL. The constructor loads the key once for one direction and throws if
 * that fails. For each record begin sets a new nonce and feeds in the associated data, after which
 * seal or open appends its output to the caller's vector. A failed record returns false and leaves
 * the vector at its former length.
 */
#include "client/seal/RecordCipher.h"

#include <algorithm>
#include <climits>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <stdexcept>

namespace fernpaste::seal {

namespace {

struct FreeKdf {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct FreeKdfContext {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// OpenSSL counts lengths in int.
bool fitsInt(std::size_t size) {
    // Guards the casts to int further down, where a larger size would become a wrong or negative
    // length.
    return size <= static_cast<std::size_t>(INT_MAX);
}

// OpenSSL's parameter API takes non-const pointers for what it only reads.
void* readOnly(const void* data) {
    return const_cast<void*>(data); // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

} // namespace

// HKDF with SHA-256: the room key is the input secret, the salt separates one image from another,
// and kInfo binds the result to this use. Sealing and opening must pass the same three to arrive
// at the same keys.
std::optional<ImageKeys> deriveImageKeys(const RoomKey& roomKey, const Salt& salt) {
    const std::unique_ptr<EVP_KDF, FreeKdf> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_KDF_CTX, FreeKdfContext> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) {
        return std::nullopt;
    }
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, readOnly(roomKey.data()),
                                          roomKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, readOnly(kInfo.data()),
                                          kInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    WipedBytes<32 + kNonceBytes> derived;
    if (EVP_KDF_derive(context.get(), derived.data(), derived.size(), params) != 1) {
        return std::nullopt;
    }
    ImageKeys keys;
    // The front of the output is the AES key and the bytes after it the nonce base. Changing this
    // order would make existing payloads impossible to open.
    std::copy_n(derived.begin(), keys.key.size(), keys.key.begin());
    std::copy_n(derived.begin() + keys.key.size(), kNonceBytes, keys.nonceBase.begin());
    return keys;
}

void RecordCipher::FreeContext::operator()(evp_cipher_ctx_st* context) const {
    EVP_CIPHER_CTX_free(context);
}

RecordCipher::RecordCipher(const ImageKeys& keys, std::span<const std::uint8_t> aad,
                           Direction direction)
    : context_(EVP_CIPHER_CTX_new()), keys_(keys), aad_(aad), direction_(direction) {
    if (!context_ || !fitsInt(aad.size())) {
        throw std::runtime_error("cannot set up AES-256-GCM");
    }
    // Only cipher and key are set here; the nonce is left null for begin to supply. The nonce
    // length stays at OpenSSL's GCM default, so a Nonce must be 12 bytes.
    const int ok = direction_ == Direction::seal
                       ? EVP_EncryptInit_ex2(context_.get(), EVP_aes_256_gcm(), keys_.key.data(),
                                             nullptr, nullptr)
                       : EVP_DecryptInit_ex2(context_.get(), EVP_aes_256_gcm(), keys_.key.data(),
                                             nullptr, nullptr);
    if (ok != 1) {
        throw std::runtime_error("cannot set up AES-256-GCM");
    }
}

RecordCipher::~RecordCipher() = default;

// The nonce depends on the index and the last flag, so both must be the same when opening as when
// sealing. Never seal two different plaintexts with the same index and flag under the same keys:
// repeating a nonce breaks GCM's secrecy and its authentication.
bool RecordCipher::begin(std::uint64_t index, bool last) {
    const Nonce nonce = recordNonce(keys_.nonceBase, index, last);
    int ignored = 0;
    const int init =
        direction_ == Direction::seal
            ? EVP_EncryptInit_ex2(context_.get(), nullptr, nullptr, nonce.data(), nullptr)
            : EVP_DecryptInit_ex2(context_.get(), nullptr, nullptr, nonce.data(), nullptr);
    // A null output marks the input as associated data, which is authenticated but not encrypted.
    // It has to go in before any of the record's own bytes.
    const int aad = direction_ == Direction::seal
                        ? EVP_EncryptUpdate(context_.get(), nullptr, &ignored, aad_.data(),
                                            static_cast<int>(aad_.size()))
                        : EVP_DecryptUpdate(context_.get(), nullptr, &ignored, aad_.data(),
                                            static_cast<int>(aad_.size()));
    return init == 1 && aad == 1;
}

bool RecordCipher::seal(std::uint64_t index, bool last, std::span<const std::uint8_t> plain,
                        std::vector<std::uint8_t>& out) {
    if (!fitsInt(plain.size()) || !begin(index, last)) {
        return false;
    }
    const std::size_t start = out.size();
    // GCM ciphertext is as long as its plaintext, with the tag behind it. If out holds 100 bytes,
    // a plaintext of 500 fills 100 to 599 and the tag starts at 600. The resize may move the
    // buffer, so plain must not point into out.
    out.resize(start + plain.size() + kTagBytes);
    int written = 0;
    int tail = 0;
    // The order matters: the tag can be read only after EncryptFinal has completed it.
    if (EVP_EncryptUpdate(context_.get(), out.data() + start, &written, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context_.get(), out.data() + start + written, &tail) != 1 ||
        static_cast<std::size_t>(written + tail) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            out.data() + start + plain.size()) != 1) {
        out.resize(start);
        return false;
    }
    return true;
}

bool RecordCipher::open(std::uint64_t index, bool last, std::span<const std::uint8_t> record,
                        std::vector<std::uint8_t>& out) {
    // The lower bound keeps the subtraction below from wrapping around.
    if (record.size() < kTagBytes || !fitsInt(record.size()) || !begin(index, last)) {
        return false;
    }
    const std::size_t plainBytes = record.size() - kTagBytes;
    const std::size_t start = out.size();
    out.resize(start + plainBytes);
    // Copied because the control call takes a non-const pointer, while record is read-only.
    std::array<std::uint8_t, kTagBytes> tag{};
    std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(plainBytes), kTagBytes, tag.begin());
    int written = 0;
    int tail = 0;
    // DecryptUpdate writes plaintext to out before anything has been verified. Only DecryptFinal
    // compares the tag, which must be set by then, so the bytes must not be used until ok is
    // known.
    const bool ok = EVP_DecryptUpdate(context_.get(), out.data() + start, &written, record.data(),
                                      static_cast<int>(plainBytes)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG,
                                        static_cast<int>(kTagBytes), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(context_.get(), out.data() + start + written, &tail) == 1 &&
                    static_cast<std::size_t>(written + tail) == plainBytes;
    if (!ok) {
        // Nothing unauthenticated is left behind.
        out.resize(start);
    }
    return ok;
}

} // namespace fernpaste::seal
