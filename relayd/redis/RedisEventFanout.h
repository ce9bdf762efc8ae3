#pragma once

#include "relayd/redis/RedisClient.h"
#include "relayd/store/EventFanout.h"
#include "relayd/store/MemoryEventFanout.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fernpaste::relayd::redis {

// Fan-out across nodes on Redis pub/sub: a channel per room (fp:{CODE}:events, in the room's
// slot), subscribed by a node while it holds a stream of that room, on a subscribing
// connection to the server that owns the channel. On a cluster the channel is sharded
// (SSUBSCRIBE/SPUBLISH), so an event crosses only the shard that holds the room. Every
// event, this node's own included, comes back from Redis once and is made into one shared
// text for all local streams of the room.
class RedisEventFanout final : public store::EventFanout {
public:
    explicit RedisEventFanout(Client& client);
    ~RedisEventFanout() override;
    RedisEventFanout(const RedisEventFanout&) = delete;
    RedisEventFanout& operator=(const RedisEventFanout&) = delete;

    std::unique_ptr<store::Subscription> subscribe(const std::string& code,
                                                   store::Subscriber& subscriber) override;
    void publish(const std::string& code, std::string event) override;
    // Ends the room's streams here and on every other node.
    void endRoom(const std::string& code) override;
    // Ends this node's streams only.
    void endAll() override;
    std::size_t streamCount() const override { return local_.streamCount(); }
    std::vector<std::string> listenedRooms() const override { return local_.listenedRooms(); }
    bool listened(const std::string& code) const override { return local_.listened(code); }

    // True once Redis confirmed this node's subscription to the room: from then on an event
    // published anywhere reaches it.
    bool listening(const std::string& code) const { return confirmed_.contains(code); }
    bool reachable() const;
    // Closes the subscribing connections for good (before the io_context goes).
    void close();

    static std::string channelOf(const std::string& code);

private:
    Connection& listenerOn(const Endpoint& node);
    void listen(const std::string& code);
    void forget(const std::string& code);
    void onPush(const std::string& node, const Reply& reply);
    void onState(const std::string& node, bool up);
    void rehome();
    void heal();

    Client& client_;
    // Subscribing connections by node name; the seed's is made at once.
    std::unordered_map<std::string, std::unique_ptr<Connection>> listeners_;
    std::unordered_map<std::string, std::string> homes_; // room -> node its channel is on
    std::unordered_set<std::string> confirmed_;
    std::unordered_map<std::string, int> leaving_; // unsubscriptions not yet confirmed
    // This node's streams; a room's channel is subscribed while it has one.
    store::MemoryEventFanout local_;
    // Subscribes again, every second, each listened room Redis has not confirmed: a refused
    // subscription (a slot between two owners) or a lost confirmation heals by itself.
    boost::asio::steady_timer healTimer_;
};

} // namespace fernpaste::relayd::redis
