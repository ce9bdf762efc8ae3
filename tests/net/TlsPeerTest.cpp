// An https peer whose certificate nobody vouches for must get no request at all.

#include "client/net/CurlHttpSession.h"
#include "tests/net/Waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <thread>

namespace fernpaste::net {
namespace {

// OpenSSL objects must go back through their own free functions, so each unique_ptr here gets a
// matching deleter.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A self-signed certificate for 127.0.0.1, valid for an hour: right name, right dates,
// only the trust is missing.
std::pair<std::unique_ptr<X509, CertFree>, std::unique_ptr<EVP_PKEY, KeyFree>> selfSigned() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!key || !cert) {
        return {};
    }
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts a minute in the past so that the certificate is already valid when the client looks
    // at it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* const name = X509_get_subject_name(cert.get());
    const unsigned char commonName[] = "127.0.0.1";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0);
    // Issuer and subject are the same name, as befits a certificate signed with its own key.
    X509_set_issuer_name(cert.get(), name);
    // A client that connects to an IP address looks for it among the alternative names, so it is
    // listed there as an address. X509_add_ext() stores a copy, which is why the extension is
    // freed here.
    if (X509_EXTENSION* const san =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert.get(), san, -1);
        X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return {};
    }
    return {std::move(cert), std::move(key)};
}

TEST(CurlTls, RefusesAPeerItCannotVerify) {
    auto [cert, key] = selfSigned();
    ASSERT_TRUE(cert && key);
    httplib::SSLServer server(cert.get(), key.get());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> served{0};
    server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        ++served;
        response.set_content("secret", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Bound means listening: a connection waits in the backlog until the loop accepts it.
    std::thread listener([&] { server.listen_after_bind(); });

    const auto session = makeCurlSession({});
    test::Inbox<HttpResult> results;
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    session->dataTask(request, [&results](HttpResult result) { results.push(std::move(result)); });
    // Waits up to kPatience and yields nothing if no result came. That is asserted only after the
    // listener has been joined, because a failed ASSERT returns from the test, and destroying a
    // running std::thread terminates the program.
    const auto result = results.pop();

    server.stop();
    listener.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    EXPECT_FALSE(result->response);
    EXPECT_FALSE(result->body);
    // An error alone could also follow a request that was already sent; the handler's count shows
    // that none reached it.
    EXPECT_EQ(served.load(), 0);
}

} // namespace
} // namespace fernpaste::net
