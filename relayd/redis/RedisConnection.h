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

struct redisAsyncContext;
struct redisReply;

namespace fernpaste::relayd::redis {

// Where the server listens: "redis://host:port" or "unix:/path".
struct Endpoint {
    std::string host;
    int port = 6379;
    std::string unixPath; // set: a unix socket, host and port unused

    static std::optional<Endpoint> parse(const std::string& url);
};

// One hiredis async connection driven by an io_context: hiredis' read and write hooks become
// waits on the socket, so no call ever blocks the loop. It connects by itself, and again
// with growing pauses after a loss; while it is down, commands fail at once. hiredis writes
// with plain write(2): the process must ignore SIGPIPE (relayd does).
class Connection {
public:
    // Nothing: the command did not reach the server or its answer was lost with the link.
    using Answer = std::function<void(std::optional<Reply>)>;
    // Messages of a subscribing connection: ["message", channel, text] and the like.
    using PushHandler = std::function<void(const Reply&)>;
    using StateHandler = std::function<void(bool up)>;

    Connection(boost::asio::io_context& io, Endpoint endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts connecting; `onState` learns of every change between up and down.
    void start(StateHandler onState = {});
    // Lets go of the socket for good (before the io_context goes); pending answers run
    // with nothing.
    void close();
    bool up() const { return up_; }

    void command(const std::vector<std::string>& args, Answer answer);
    // For SUBSCRIBE and UNSUBSCRIBE: every push of the connection goes to `onPush`.
    void setPushHandler(PushHandler onPush) { onPush_ = std::move(onPush); }
    void subscribeCommand(const std::vector<std::string>& args);

    std::chrono::milliseconds backoffLimit = std::chrono::seconds(2);
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(2);

private:
    class Watcher;
    static void onConnect(const redisAsyncContext* context, int status);
    static void onDisconnect(const redisAsyncContext* context, int status);
    static void onReply(redisAsyncContext* context, void* reply, void* privdata);
    static void onPushReply(redisAsyncContext* context, void* reply, void* privdata);

    void connect();
    void lost();
    void scheduleReconnect();
    void setUp(bool up);

    boost::asio::io_context& io_;
    const Endpoint endpoint_;
    redisAsyncContext* context_ = nullptr;
    std::shared_ptr<Watcher> watcher_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer connectDeadline_;
    std::chrono::milliseconds backoff_{50};
    bool up_ = false;
    bool stopping_ = false;
    StateHandler onState_;
    PushHandler onPush_;
};

Reply copyReply(const redisReply& reply);

} // namespace fernpaste::relayd::redis
