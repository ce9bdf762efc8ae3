#pragma once

#include "relayd/http/BodyBudget.h"
#include "relayd/http/ClientAddress.h"

// clang-format off
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
#include <boost/asio/awaitable.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::relayd {

class Connection;
class Exchange;

// How long a connection waits for a client, and which peers may name the client.
struct ConnectionLimits {
    std::chrono::milliseconds headTimeout;
    std::chrono::milliseconds keepAliveIdle;
    std::size_t minBodyRate; // bytes per second, at least 1
    const std::vector<http::Cidr>& trustProxy;
};

// What a connection calls: the HTTP layer reads heads and bodies and writes replies; what a
// request means (routes, pauses, admission) is the handler's.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    virtual ConnectionLimits connectionLimits() const = 0;
    // A connection's life, so that the handler can count and close them.
    virtual void opened(Connection& connection, const std::string& client) = 0;
    virtual void closed(Connection& connection, const std::string& client) = 0;
    // What request bodies may hold in memory, per client and in all.
    virtual http::BodyBudget& bodyBudget() = 0;
    // Counts a refusal by reason.
    virtual void refuse(std::string_view reason) = 0;
    // True once the server is shutting down: no more keep-alive.
    virtual bool stopping() const = 0;
    // Answers one request whose head (and no body yet) has been read.
    virtual boost::asio::awaitable<void> handle(Exchange& exchange) = 0;
};

} // namespace fernpaste::relayd
