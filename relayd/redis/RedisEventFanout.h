#pragma once

#include "relayd/redis/RedisConnection.h"
#include "relayd/store/EventFanout.h"
#include "relayd/store/MemoryEventFanout.h"

#include <unordered_set>
#include <vector>

namespace fernpaste::relayd::redis {

// Fan-out across nodes on Redis pub/sub: a channel per room, subscribed by a node while it
// holds a stream of that room, on a connection of its own (a subscribing connection can
// send nothing else). Every event, this node's own included, comes back from Redis once and
// is made into one shared text for all local streams of the room.
class RedisEventFanout final : public store::EventFanout {
public:
    // `publisher` is a connection in normal mode, shared with the room store.
    RedisEventFanout(boost::asio::io_context& io, const Endpoint& endpoint, Connection& publisher);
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
    bool reachable() const { return subscriber_.up() && publisher_.up(); }
    // Closes the subscribing connection for good (before the io_context goes).
    void close() { subscriber_.close(); }

    static std::string channelOf(const std::string& code);

private:
    void onPush(const Reply& reply);
    void onState(bool up);

    Connection& publisher_;
    Connection subscriber_;
    std::unordered_set<std::string> confirmed_;
    // This node's streams; a room's channel is subscribed while it has one.
    store::MemoryEventFanout local_;
};

} // namespace fernpaste::relayd::redis
