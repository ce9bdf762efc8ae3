/*
 * Carries one connection's bytes, with OpenSSL working directly on a non-blocking socket when
 * there is a TLS context. The handshake and the transfers share one pattern: clear the error
 * state, make the OpenSSL call, and let settle turn its result into either a wait in ready or a
 * final error. An empty error from settle means the same call is to be made again. The deadline is
 * kept twice, in tcp_ for plain operations and in deadline_ for the TLS waits. The handshake has
 * to succeed before data is transferred.
 */
#include "relayd/http/Transport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <openssl/err.h>

namespace fernpaste::relayd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

void Transport::SslFree::operator()(SSL* ssl) const noexcept {
    SSL_free(ssl);
}

Transport::Transport(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), tcp_(std::move(socket)), timer_(tcp_.get_executor()) {
    if (!context_) {
        return;
    }
    beast::error_code ec;
    // OpenSSL must report that it would block instead of holding up the loop's thread. If this
    // fails, ssl_ gets no descriptor and handshake ends with bad_descriptor; if SSL_new fails, it
    // ends with no_memory.
    tcp_.socket().non_blocking(true, ec);
    ssl_.reset(SSL_new(context_->native_handle()));
    if (ssl_ && !ec) {
        SSL_set_fd(ssl_.get(), tcp_.socket().native_handle());
        SSL_set_accept_state(ssl_.get());
    }
}

Transport::~Transport() = default;

void Transport::expires_after(Clock::duration timeout) {
    tcp_.expires_after(timeout);
    // A TLS wait reads this only when it starts, so a new deadline does not alter a wait already
    // under way.
    deadline_ = Clock::now() + timeout;
}

void Transport::expires_never() {
    tcp_.expires_never();
    deadline_ = Clock::time_point::max();
}

void Transport::cancel() {
    tcp_.cancel();
}

void Transport::close() {
    tcp_.close();
}

asio::awaitable<beast::error_code> Transport::ready(asio::socket_base::wait_type type) {
    beast::error_code ec;
    auto& socket = tcp_.socket();
    if (deadline_ == Clock::time_point::max()) {
        co_await socket.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    if (Clock::now() >= deadline_) {
        close();
        co_return beast::error::timeout;
    }
    // Each timed wait takes a new number. Cancelling the timer cannot recall a handler that is
    // already queued, so a late handler from wait 5 finds 6 here and leaves the newer wait alone.
    const std::uint64_t generation = ++*generation_;
    timer_.expires_at(deadline_);
    timer_.async_wait([this, alive = std::weak_ptr<std::uint64_t>(generation_),
                       generation](const beast::error_code& timerError) {
        // The weak pointer is checked before any member is touched, since the transport may be
        // gone by the time the handler runs.
        const auto current = alive.lock();
        if (timerError || !current || *current != generation) {
            return;
        }
        expiredGeneration_ = generation;
        tcp_.socket().cancel();
    });
    co_await socket.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    timer_.cancel();
    // Tells the deadline apart from a call to cancel, as both end the wait with operation_aborted.
    // Only the deadline closes the socket.
    if (expiredGeneration_ == generation) {
        close();
        co_return beast::error::timeout;
    }
    co_return ec;
}

asio::awaitable<beast::error_code> Transport::settle(int result) {
    const int savedErrno = errno; // before anything else can change it
    const int error = SSL_get_error(ssl_.get(), result);
    // The wait follows what OpenSSL asks for, not the direction of the call, because a TLS read
    // may need to write and a write may need to read.
    switch (error) {
    case SSL_ERROR_WANT_READ:
        co_return co_await ready(asio::socket_base::wait_read);
    case SSL_ERROR_WANT_WRITE:
        co_return co_await ready(asio::socket_base::wait_write);
    case SSL_ERROR_ZERO_RETURN:
        co_return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        // The queued OpenSSL error is preferred, then errno. With neither, the stream ended
        // without a proper TLS close.
        const unsigned long queued = ERR_get_error();
        ERR_clear_error();
        if (queued != 0) {
            co_return beast::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        }
        // The peer went without close_notify (or the socket was closed under us).
        co_return savedErrno != 0 ? beast::error_code(savedErrno, boost::system::system_category())
                                  : beast::error_code(asio::ssl::error::stream_truncated);
    }
    default: {
        const unsigned long queued = ERR_get_error();
        ERR_clear_error();
        // Falls back to the SSL_get_error code when the queue is empty, since a zero value would
        // read as success and make the caller retry.
        co_return beast::error_code(queued != 0 ? static_cast<int>(queued) : error,
                                    asio::error::get_ssl_category());
    }
    }
}

asio::awaitable<beast::error_code> Transport::handshake() {
    if (!context_) {
        co_return beast::error_code{};
    }
    if (!ssl_) {
        co_return asio::error::no_memory;
    }
    for (;;) {
        // Checked on each round, because the socket can be closed while settle is waiting.
        if (!tcp_.socket().is_open() || SSL_get_fd(ssl_.get()) < 0) {
            co_return asio::error::bad_descriptor;
        }
        // The error queue belongs to the thread, not to the connection, so a leftover entry would
        // be taken for this call's failure. errno is reset for the same reason, as settle reads
        // zero as no system error.
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(ssl_.get());
        if (result == 1) {
            co_return beast::error_code{};
        }
        if (const auto ec = co_await settle(result)) {
            co_return ec;
        }
    }
}

asio::awaitable<Transport::Result> Transport::tlsTransfer(Direction direction, void* data,
                                                          std::size_t size) {
    if (size == 0) {
        co_return Result{};
    }
    for (;;) {
        if (!tcp_.socket().is_open()) {
            co_return Result{asio::error::bad_descriptor, 0};
        }
        std::size_t n = 0;
        ERR_clear_error();
        errno = 0;
        // A retry passes the same pointer and size, as OpenSSL requires for an unfinished write. A
        // read may succeed with fewer bytes than asked for.
        const int result = direction == Direction::read ? SSL_read_ex(ssl_.get(), data, size, &n)
                                                        : SSL_write_ex(ssl_.get(), data, size, &n);
        if (result == 1) {
            co_return Result{{}, n};
        }
        if (const auto ec = co_await settle(result)) {
            co_return Result{ec, 0};
        }
    }
}

asio::awaitable<Transport::Result> Transport::tlsWrite(std::vector<char> bytes) {
    // The record's bytes live in this frame until OpenSSL has taken all of them.
    co_return co_await tlsTransfer(Direction::write, bytes.data(), bytes.size());
}

asio::awaitable<void> Transport::shutdown() {
    if (!ssl_ || !tcp_.socket().is_open()) {
        co_return;
    }
    // Replaces the deadline in force, so a peer that stops reading can hold up the close for about
    // a second at most.
    expires_after(std::chrono::seconds(1));
    while (tcp_.socket().is_open()) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_shutdown(ssl_.get());
        // 0: our close_notify is out; the peer's is not awaited.
        if (result >= 0 || SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_WRITE) {
            break;
        }
        // A timeout here has already closed the socket; otherwise it stays open, and closing it is
        // left to the caller.
        if (co_await ready(asio::socket_base::wait_write)) {
            break;
        }
    }
    // Leaves no stale error behind for the next OpenSSL call on this thread.
    ERR_clear_error();
    expires_never();
}

} // namespace fernpaste::relayd::http
