#pragma once

#include "relayd/http/Exchange.h"
#include "relayd/http/RequestHandler.h"
#include "relayd/http/Transport.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

namespace fernpaste::relayd {

// One client connection: the TLS handshake (with a context) and the request heads under one
// deadline, each request handed to its handler; closes when asked, idle or stopped.
class Connection {
public:
    Connection(RequestHandler& handler, boost::asio::ip::tcp::socket socket,
               std::shared_ptr<boost::asio::ssl::context> tls, boost::asio::ip::address peer,
               std::string client);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::awaitable<void> run();
    // For shutdown: a connection waiting for its next request goes at once.
    void closeIfIdle();

private:
    friend class Exchange;

    // Reads one request head. Control bytes in it become 0xFF first, so that a hostile
    // header value reaches the route (and is refused there, e.g. as a media type) instead
    // of failing the whole request.
    boost::asio::awaitable<boost::beast::error_code> readHead();
    boost::asio::awaitable<void> dispatch(Exchange& ex);
    // The client key of the current request (behind a trusted proxy, the forwarded one).
    std::string requestClient() const;
    boost::asio::awaitable<bool> write(std::string head, const Body& body, std::size_t bodyBytes);
    // Reads and drops what the client still sends, briefly, so that the reply is not lost
    // to a reset when the socket closes with unread data.
    boost::asio::awaitable<void> linger();

    RequestHandler& handler_;
    http::Transport stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    boost::asio::ip::address peer_;
    std::string client_; // the peer's key: connections count against it
    bool idle_ = true;
    bool unreadBody_ = false;
    bool cutOff_ = false; // too slow or broken: no lingering for it
};

} // namespace fernpaste::relayd
