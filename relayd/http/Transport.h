#pragma once

// clang-format off
#include <utility> // before Asio's awaitable.hpp, which uses std::exchange without including it
// clang-format on
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <variant>

namespace fernpaste::relayd::http {

// The bytes of one connection, plain TCP or TLS over it. It is an Asio stream either way, so
// the HTTP code is written once over it; deadlines and cancellation act on the TCP layer
// under both.
class Transport {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    // With a context the connection speaks TLS only; the context lives as long as the
    // connection, so a reload never pulls it from under an open stream.
    Transport(boost::asio::ip::tcp::socket socket,
              std::shared_ptr<boost::asio::ssl::context> context);

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    boost::beast::tcp_stream& tcp() noexcept;
    bool secure() const noexcept { return context_ != nullptr; }

    // The server side of the TLS handshake, under the TCP layer's current deadline; nothing
    // for plain TCP.
    boost::asio::awaitable<boost::beast::error_code> handshake();
    // Sends TLS close_notify and waits briefly for the peer's; nothing for plain TCP.
    boost::asio::awaitable<void> shutdown();

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

private:
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::variant<boost::beast::tcp_stream, Tls> stream_;
};

} // namespace fernpaste::relayd::http
