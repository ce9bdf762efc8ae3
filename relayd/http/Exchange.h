#pragma once

// clang-format off
#include <utility> // first: Asio's awaitable.hpp uses std::exchange without including it
// clang-format on

#include "relayd/http/BodyBudget.h"
#include "relayd/http/HttpText.h"

// clang-format off
#include <utility> // before Asio's awaitable.hpp, which uses std::exchange without including it
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fernpaste::relayd {

class Connection;

// A reply body in shared pieces, sent one after the other without being joined.
using Body = std::vector<std::shared_ptr<const std::string>>;

struct Reply {
    Reply() = default;
    explicit Reply(int code) : status(code) {}

    int status = 200;
    Body body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    // Announce the whole body, send this many bytes, close: a transport error on purpose.
    std::optional<std::size_t> truncate;

    Reply& text(std::string content, std::string type) {
        body.clear();
        if (!content.empty()) {
            body.push_back(std::make_shared<const std::string>(std::move(content)));
        }
        contentType = std::move(type);
        return *this;
    }
    Reply& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// One request on one connection, as a route handler sees it. The body is not read until
// the handler asks, so limits are checked first.
class Exchange {
public:
    Exchange(Connection& connection, std::string path, http::Params query, std::string client)
        : connection_(connection), path_(std::move(path)), query_(std::move(query)),
          client_(std::move(client)) {}

    const std::string& path() const { return path_; }
    // The request's method as sent: "GET", "POST", ...
    std::string_view method() const;
    // The client key: its address, an IPv6 /64, or the forwarded address behind a trusted proxy.
    const std::string& client() const { return client_; }
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The peer is a loopback address and names no one behind it (X-Forwarded-For, Forwarded).
    bool localPeer() const;
    const http::Params& query() const { return query_; }
    bool hasParam(const std::string& name) const { return query_.contains(name); }
    std::string param(const std::string& name) const {
        const auto it = query_.find(name);
        return it == query_.end() ? std::string() : it->second;
    }
    std::string capture(const std::string& name) const {
        const auto it = captures.find(name);
        return it == captures.end() ? std::string() : it->second;
    }
    // The declared body length; none for a chunked body. Zero when there is no body.
    std::optional<std::uint64_t> declaredLength() const;

    // What a refused body is answered with, by status: 413 (past `limit`), 429 (the client's
    // body budget is spent) or 503 (the relay's is); a JSON error when none is given.
    using BodyRefusal = std::function<Reply(int status)>;
    // The whole body, never more than `limit` bytes in memory, charged to the body budget
    // before it is read (as it arrives when chunked) and held there until this exchange ends,
    // read at no less than the minimum rate over a sliding window. None when it was refused
    // (answered) or the client was cut off.
    boost::asio::awaitable<std::optional<std::string>> readBody(std::size_t limit,
                                                                BodyRefusal refusal = {});

    // True once the whole reply went out (not cut short on purpose, nor by the client).
    boost::asio::awaitable<bool> send(Reply reply);
    bool replied() const { return replied_; }
    // The connection closes after this exchange (e.g. a body left unread).
    void closeAfter() { close_ = true; }
    bool closing() const { return close_; }

    // An open-ended chunked reply (event streams): false once the client is gone.
    boost::asio::awaitable<bool> startStream(Reply head);
    boost::asio::awaitable<bool> writeChunk(std::string_view a, std::string_view b = {},
                                            std::string_view c = {});
    boost::asio::awaitable<void> endStream();

    std::unordered_map<std::string, std::string> captures;

private:
    friend class Connection;
    Connection& connection_;
    std::string path_;
    http::Params query_;
    std::string client_;
    std::optional<http::BodyBudget::Hold> bodyHold_;
    bool replied_ = false;
    bool close_ = false;
    bool bodyRead_ = false;
};

} // namespace fernpaste::relayd
