#include "relayd/http/Transport.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fernpaste::relayd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto closeNotifyWait = std::chrono::seconds(1);

std::variant<beast::tcp_stream, Transport::Tls> makeStream(asio::ip::tcp::socket socket,
                                                           asio::ssl::context* context) {
    if (context == nullptr) {
        return beast::tcp_stream(std::move(socket));
    }
    return Transport::Tls(std::move(socket), *context);
}

} // namespace

Transport::Transport(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), stream_(makeStream(std::move(socket), context_.get())) {}

beast::tcp_stream& Transport::tcp() noexcept {
    if (auto* tls = std::get_if<Tls>(&stream_)) {
        return tls->next_layer();
    }
    return std::get<beast::tcp_stream>(stream_);
}

asio::awaitable<beast::error_code> Transport::handshake() {
    beast::error_code ec;
    if (auto* tls = std::get_if<Tls>(&stream_)) {
        co_await tls->async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

asio::awaitable<void> Transport::shutdown() {
    if (auto* tls = std::get_if<Tls>(&stream_)) {
        beast::error_code ec;
        tcp().expires_after(closeNotifyWait);
        co_await tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        tcp().expires_never();
    }
}

} // namespace fernpaste::relayd::http
