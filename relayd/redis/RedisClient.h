#pragma once

#include "relayd/redis/RedisConnection.h"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace fernpaste::relayd::redis {

// Commands to a single Redis or to a Redis Cluster, found out from the seed: on a cluster
// every command goes to the primary of its first key's slot (the slot map read with
// CLUSTER SLOTS), MOVED and ASK are followed, and the map is read again after a redirect,
// a lost node, and every few seconds, so a replica promoted after its primary died takes
// over by itself. Commands never wait for a node: one that cannot be reached fails at once.
class Client {
public:
    using Answer = Connection::Answer;

    Client(boost::asio::io_context& io, Endpoint seed,
           std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void start();
    // Lets go of every socket (before the io_context goes); pending answers run with nothing.
    void close();

    // Commands can be sent: the single Redis is connected, or the slot map is known and some
    // node is connected.
    bool up() const;
    // Every node that holds slots is connected: for the start.
    bool ready() const;
    // Up, and no failed answer is on its way to its caller. An answer that was an error
    // reply, a lost connection or a time-out is never "no such room": a caller that got an
    // empty answer checks this (inside the completion) to tell the two apart.
    bool healthy() const { return up() && *failing_ == 0; }
    bool cluster() const { return mode_ == Mode::cluster; }

    void command(const std::vector<std::string>& args, Answer answer);
    // The node whose primary holds the key's slot now (the seed on a single Redis).
    Endpoint nodeOf(std::string_view key) const;
    // Runs after every change of the slot map.
    void onTopology(std::function<void()> listener) { onTopology_ = std::move(listener); }
    void refreshSoon();

    boost::asio::io_context& io() { return io_; }
    const Endpoint& seed() const { return seed_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    enum class Mode { unknown, single, cluster };
    struct Node {
        Endpoint endpoint;
        std::unique_ptr<Connection> connection;
    };
    static constexpr std::uint16_t noNode = 0xffff;

    void detect();
    void route(std::shared_ptr<const std::vector<std::string>> args, Answer answer, int hops,
               std::uint16_t askNode);
    void finish(const Answer& answer, std::optional<Reply> reply);
    void refresh();
    void apply(const Reply& slots, const std::string& askedHost);
    std::uint16_t nodeNamed(const std::string& host, int port);
    std::uint16_t nodeFor(const std::vector<std::string>& args) const;
    Connection* anyUp();
    std::unique_ptr<Connection> connectionTo(const Endpoint& endpoint);

    boost::asio::io_context& io_;
    const Endpoint seed_;
    const std::chrono::milliseconds timeout_;
    Connection seedConnection_;
    Mode mode_ = Mode::unknown;
    bool detecting_ = false;
    bool closing_ = false;
    std::vector<Node> nodes_;
    std::vector<std::uint16_t> slots_; // node index per slot; empty until the map is known
    bool refreshing_ = false;
    bool refreshPending_ = false;
    std::chrono::steady_clock::time_point lastRefresh_{};
    boost::asio::steady_timer refreshTimer_;
    boost::asio::steady_timer periodic_;
    std::function<void()> onTopology_;
    // Failed answers posted to callers and not yet read; shared with the posts that lower it.
    std::shared_ptr<std::size_t> failing_ = std::make_shared<std::size_t>(0);
};

} // namespace fernpaste::relayd::redis
