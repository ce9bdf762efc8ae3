#include "relayd/TlsContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace fernpaste::relayd {

namespace ssl = boost::asio::ssl;

namespace {

// Forward secrecy and AEAD only for TLS 1.2; TLS 1.3 keeps OpenSSL's own suites.
constexpr const char* tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Only HTTP/1.1 is spoken: a client offering h2 as well gets http/1.1; one offering
// nothing we speak goes on without ALPN and finds out from the reply.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
    static constexpr unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's own reasons for a missing or unreadable file are vague; say which file and why.
std::string unreadable(const std::string& what, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot read " + what + " " + path + ": " + std::strerror(errno);
    }
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    const int error = errno;
    ::close(fd);
    if (n == 1) {
        return {};
    }
    return "cannot read " + what + " " + path + ": " +
           (n == 0 ? "empty file" : std::strerror(error));
}

} // namespace

std::variant<std::shared_ptr<ssl::context>, std::string>
loadTlsContext(const std::string& certPath, const std::string& keyPath) {
    for (const auto& [what, path] : {std::pair{"--tls-cert", &certPath}, {"--tls-key", &keyPath}}) {
        if (auto error = unreadable(what, *path); !error.empty()) {
            return error;
        }
    }
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_SINGLE_DH_USE |
                                 SSL_OP_SINGLE_ECDH_USE);
    SSL_CTX_set_cipher_list(ctx, tls12Ciphers);
    // An idle event stream keeps no TLS read or write buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);
    const std::string mismatch =
        "--tls-key " + keyPath + " does not match the certificate in " + certPath;
    if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1) {
        ERR_clear_error();
        return "--tls-cert " + certPath + " holds no PEM certificate chain";
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
            return mismatch;
        }
        return "--tls-key " + keyPath + " holds no PEM private key";
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return mismatch;
    }
    return context;
}

} // namespace fernpaste::relayd
