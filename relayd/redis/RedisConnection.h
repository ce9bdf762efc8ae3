#pragma once

#include "relayd/redis/RedisReply.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisReply;

namespace fernpaste::relayd::redis {

// Where the server listens: "redis://host:port" or "unix:/path".
struct Endpoint {
    std::string host;
    int port = 6379;
    std::string unixPath; // set: a unix socket, host and port unused

    static std::optional<Endpoint> parse(const std::string& url);
    // "host:port" or the socket path: how a cluster names its nodes.
    std::string name() const;
};

// One connection to one Redis server, on the io_context's own sockets: hiredis only formats
// commands and parses replies, so no call ever blocks the loop. It connects by itself, and
// again with growing pauses after a loss; it counts as up once the server has answered a
// PING, so a server that accepts but does not answer (stopped, swapped out) is never up.
// While it is down commands fail at once; a command unanswered for `commandTimeout` takes the
// connection down with every command waiting on it.
class Connection {
public:
    // Nothing: the command did not reach the server, or its answer was lost or late.
    using Answer = std::function<void(std::optional<Reply>)>;
    // Every reply of a subscribing connection: ["message", channel, text] and the like.
    using PushHandler = std::function<void(const Reply&)>;
    using StateHandler = std::function<void(bool up)>;

    Connection(boost::asio::io_context& io, Endpoint endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts connecting; `onState` learns of every change between up and down.
    void start(StateHandler onState = {});
    // Lets go of the socket for good; pending answers run with nothing.
    void close();
    bool up() const { return up_; }
    const Endpoint& endpoint() const { return endpoint_; }
    boost::asio::io_context& io() { return io_; }

    void command(const std::vector<std::string>& args, Answer answer);
    // The command after ASKING, for a slot that is moving to this node.
    void askingCommand(const std::vector<std::string>& args, Answer answer);
    // A subscribing connection: every reply goes to `onPush`, none to an Answer.
    void setPushHandler(PushHandler onPush) { onPush_ = std::move(onPush); }
    void subscribeCommand(const std::vector<std::string>& args);

    std::chrono::milliseconds backoffLimit = std::chrono::seconds(2);
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(2);
    std::chrono::milliseconds commandTimeout = std::chrono::seconds(3);

private:
    struct Link;

    void connect();
    void connected(const std::shared_ptr<Link>& link);
    void read(const std::shared_ptr<Link>& link);
    void flush(const std::shared_ptr<Link>& link);
    void send(const std::vector<std::string>& args, Answer answer, bool discard);
    void watch(const std::shared_ptr<Link>& link);
    void fail(const std::shared_ptr<Link>& link);
    void scheduleReconnect();
    void setUp(bool up);

    boost::asio::io_context& io_;
    const Endpoint endpoint_;
    std::shared_ptr<Link> link_;
    boost::asio::steady_timer retry_;
    std::chrono::milliseconds backoff_{50};
    bool up_ = false;
    bool stopping_ = false;
    StateHandler onState_;
    PushHandler onPush_;
};

Reply copyReply(const redisReply& reply);

} // namespace fernpaste::relayd::redis
