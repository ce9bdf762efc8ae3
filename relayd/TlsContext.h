#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <variant>

namespace fernpaste::relayd {

// A server context from a PEM certificate chain and its private key: TLS 1.2 and up, no
// compression, no renegotiation, the server's cipher order, HTTP/1.1 by ALPN. Or a
// one-line reason it could not be made (the file and what is wrong, never key material).
std::variant<std::shared_ptr<boost::asio::ssl::context>, std::string>
loadTlsContext(const std::string& certPath, const std::string& keyPath);

} // namespace fernpaste::relayd
