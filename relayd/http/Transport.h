#pragma once

// clang-format off
#include <utility> // before Asio's awaitable.hpp, which uses std::exchange without including it
// clang-format on
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <openssl/ssl.h>
#include <vector>

namespace fernpaste::relayd::http {

// The bytes of one connection, plain TCP or TLS over it. It is an Asio stream either way, so
// the HTTP code is written once over it. TLS runs OpenSSL straight on the socket, waiting for
// readiness on the loop: asio::ssl would keep about 64 KiB of buffers per connection, where
// an idle event stream here holds only OpenSSL's session state.
class Transport {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    // With a context the connection speaks TLS only; the context lives as long as the
    // connection, so a reload never pulls it from under an open stream.
    Transport(boost::asio::ip::tcp::socket socket,
              std::shared_ptr<boost::asio::ssl::context> context);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    executor_type get_executor() noexcept { return tcp_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return tcp_.socket(); }
    bool secure() const noexcept { return context_ != nullptr; }

    // One deadline for whatever the connection does next (read, write, handshake); past it
    // the socket closes and the operation ends with beast::error::timeout.
    void expires_after(std::chrono::steady_clock::duration timeout);
    void expires_never();
    // Ends whatever waits on the socket (operation_aborted).
    void cancel();
    void close();

    // The server side of the TLS handshake; nothing for plain TCP.
    boost::asio::awaitable<boost::beast::error_code> handshake();
    // Sends TLS close_notify (not waiting for the peer's); nothing for plain TCP.
    boost::asio::awaitable<void> shutdown();

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (!context_) {
                    tcp_.async_read_some(b, std::move(handler));
                    return;
                }
                boost::asio::mutable_buffer target;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b) && target.size() == 0; ++it) {
                    target = *it;
                }
                complete(tlsTransfer(Direction::read, target.data(), target.size()),
                         std::move(handler));
            },
            token, buffers);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (!context_) {
                    tcp_.async_write_some(b, std::move(handler));
                    return;
                }
                complete(tlsWrite(gather(b)), std::move(handler));
            },
            token, buffers);
    }

private:
    struct Result {
        boost::beast::error_code ec;
        std::size_t bytes = 0;
    };

    template <typename Handler> void complete(boost::asio::awaitable<Result> op, Handler handler) {
        boost::asio::co_spawn(
            tcp_.get_executor(), std::move(op),
            [handler = std::move(handler)](std::exception_ptr error, Result result) mutable {
                if (error) {
                    result = {boost::asio::error::fault, 0};
                }
                std::move(handler)(result.ec, result.bytes);
            });
    }

    // A head and a body go out as one record, not one per buffer: small pieces are joined
    // up to a record's worth; a large first piece goes alone.
    template <typename Buffers> std::vector<char> gather(const Buffers& buffers) {
        constexpr std::size_t record = 16384;
        std::vector<char> out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && out.size() < record; ++it) {
            const boost::asio::const_buffer piece = *it;
            const std::size_t n = std::min(piece.size(), record - out.size());
            const auto* bytes = static_cast<const char*>(piece.data());
            out.insert(out.end(), bytes, bytes + n);
        }
        return out;
    }

    enum class Direction { read, write };
    // One SSL_read_ex or SSL_write_ex, retried while OpenSSL waits for the socket.
    boost::asio::awaitable<Result> tlsTransfer(Direction direction, void* data, std::size_t size);
    boost::asio::awaitable<Result> tlsWrite(std::vector<char> bytes);
    // What an OpenSSL call that returned `result` asks for: a wait for the socket (empty
    // error once it is ready), or the error that ends the operation.
    boost::asio::awaitable<boost::beast::error_code> settle(int result);
    boost::asio::awaitable<boost::beast::error_code>
    ready(boost::asio::socket_base::wait_type type);

    struct SslFree {
        void operator()(SSL* ssl) const noexcept;
    };

    std::shared_ptr<boost::asio::ssl::context> context_;
    boost::beast::tcp_stream tcp_;
    std::unique_ptr<SSL, SslFree> ssl_;
    // TLS waits are on the socket itself, so their deadline is kept here: the timer cancels
    // the wait of its own generation only, and never touches a transport that is gone.
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    boost::asio::steady_timer timer_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
    std::uint64_t expiredGeneration_ = 0;
};

} // namespace fernpaste::relayd::http
