/*
 * Carries room events between nodes: publish() sends an event to Redis, and this node's streams
 * get it only when it returns through onPush(). local_ holds the streams and drives the
 * subscriptions, its hooks calling listen() and forget(). homes_ keeps the node each room was last
 * subscribed on and confirmed_ the rooms Redis acknowledged; onState(), rehome() and heal() use
 * them to find rooms that must be subscribed again. Nothing here takes a lock, so calls and the
 * io_context's handlers must not overlap.
 */
#include "relayd/redis/RedisEventFanout.h"

#include <algorithm>

namespace fernpaste::relayd::redis {

namespace {

// The first byte of a message says what it is: an event for the streams, or the room's end.
constexpr char eventMark = 'e';
constexpr char endMark = 'x';

// In "fp:{AB12}:events" the braces are at 3 and 8, so the four characters from 4 are the code.
// Without an opening brace the second search starts at npos and fails too.
std::optional<std::string> codeOfChannel(const std::string& channel) {
    const auto open = channel.find('{');
    const auto close = channel.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    return channel.substr(open + 1, close - open - 1);
}

} // namespace

RedisEventFanout::RedisEventFanout(Client& client)
    : client_(client), local_({.opened = [this](const std::string& code) { listen(code); },
                               .closed = [this](const std::string& code) { forget(code); }}),
      healTimer_(client.io()) {
    listenerOn(client_.seed());
    client_.onTopology([this] { rehome(); });
    heal();
}

void RedisEventFanout::heal() {
    for (const auto& code : local_.listenedRooms()) {
        if (!confirmed_.contains(code)) {
            listen(code);
        }
    }
    healTimer_.expires_after(std::chrono::seconds(1));
    // A cancelled wait arrives with an error code, which ends the chain of passes.
    healTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            heal();
        }
    });
}

RedisEventFanout::~RedisEventFanout() {
    close();
}

void RedisEventFanout::close() {
    client_.onTopology({});
    healTimer_.cancel();
    for (auto& [name, listener] : listeners_) {
        listener->close();
    }
}

std::string RedisEventFanout::channelOf(const std::string& code) {
    return "fp:{" + code + "}:events";
}

bool RedisEventFanout::reachable() const {
    if (!client_.up()) {
        return false;
    }
    if (client_.cluster()) {
        return true; // each room's channel is reached through its own shard
    }
    // A working command connection does not prove that events arrive, so without a cluster the
    // seed's subscribing connection must be up too.
    const auto seed = listeners_.find(client_.seed().name());
    return seed != listeners_.end() && seed->second->up();
}

Connection& RedisEventFanout::listenerOn(const Endpoint& node) {
    const std::string name = node.name();
    auto& listener = listeners_[name];
    if (!listener) {
        listener = std::make_unique<Connection>(client_.io(), node);
        listener->commandTimeout = client_.timeout();
        // Handlers are set before start(), so no reply or state change can come before there is
        // someone to take it.
        listener->setPushHandler([this, name](const Reply& reply) { onPush(name, reply); });
        listener->start([this, name](bool up) { onState(name, up); });
    }
    return *listener;
}

void RedisEventFanout::listen(const std::string& code) {
    const std::string channel = channelOf(code);
    const Endpoint node = client_.nodeOf(channel);
    // Recorded before the command goes out, because onPush() accepts a confirmation only from the
    // room's home, and onState() finds the rooms to subscribe through this entry once the
    // connection is up.
    homes_[code] = node.name();
    listenerOn(node).subscribeCommand(
        {client_.cluster() ? "SSUBSCRIBE" : "SUBSCRIBE", channel}); // or once it is up
}

void RedisEventFanout::forget(const std::string& code) {
    confirmed_.erase(code);
    const auto home = homes_.find(code);
    if (home == homes_.end()) {
        return;
    }
    // Only a live connection is told to unsubscribe: a lost one takes its subscriptions with it
    // and would send no confirmation to count.
    if (const auto listener = listeners_.find(home->second);
        listener != listeners_.end() && listener->second->up()) {
        ++leaving_[code]; // its confirmation is not the server dropping the channel
        listener->second->subscribeCommand(
            {client_.cluster() ? "SUNSUBSCRIBE" : "UNSUBSCRIBE", channelOf(code)});
    }
    homes_.erase(home);
}

std::unique_ptr<store::Subscription> RedisEventFanout::subscribe(const std::string& code,
                                                                 store::Subscriber& subscriber) {
    return local_.subscribe(code, subscriber);
}

void RedisEventFanout::publish(const std::string& code, std::string event) {
    // The mark keeps event text apart from the end signal: "xy" travels as "exy", and onPush()
    // strips the first letter again.
    event.insert(event.begin(), eventMark);
    client_.command({client_.cluster() ? "SPUBLISH" : "PUBLISH", channelOf(code), event},
                    [](std::optional<Reply>) {});
}

void RedisEventFanout::endRoom(const std::string& code) {
    local_.endRoom(code);
    client_.command(
        {client_.cluster() ? "SPUBLISH" : "PUBLISH", channelOf(code), std::string(1, endMark)},
        [](std::optional<Reply>) {});
}

void RedisEventFanout::endAll() {
    local_.endAll();
}

void RedisEventFanout::onState(const std::string& node, bool up) {
    // Collected first, because ending a room can lead through the closed hook to forget(), which
    // erases from homes_ and would invalidate a loop over it.
    std::vector<std::string> homed;
    for (const auto& [code, home] : homes_) {
        if (home == node) {
            homed.push_back(code);
        }
    }
    for (const auto& code : homed) {
        confirmed_.erase(code);
        leaving_.erase(code);
        if (!up) {
            // Events published while this node cannot hear them are lost: the streams end so
            // their clients reconnect (and poll) instead of waiting on a silent stream.
            local_.endRoom(code);
        } else if (local_.listened(code)) {
            listen(code);
        }
    }
}

void RedisEventFanout::rehome() {
    for (const auto& code : local_.listenedRooms()) {
        const auto home = homes_.find(code);
        if (home != homes_.end() && home->second == client_.nodeOf(channelOf(code)).name()) {
            continue;
        }
        // forget() must run first: it finds the old node in homes_, which listen() then
        // overwrites.
        forget(code);
        listen(code);
    }
}

void RedisEventFanout::onPush(const std::string& node, const Reply& reply) {
    if (reply.type != Reply::Type::array || reply.elements.size() < 3) {
        return;
    }
    const auto kind = reply.elements[0].text();
    const auto channel = reply.elements[1].text();
    if (!kind || !channel) {
        return;
    }
    const auto code = codeOfChannel(*channel);
    if (!code) {
        return;
    }
    const auto home = homes_.find(*code);
    const bool here = home != homes_.end() && home->second == node;
    if (*kind == "subscribe" || *kind == "ssubscribe") {
        if (here && local_.listened(*code)) {
            confirmed_.insert(*code);
        }
        return;
    }
    if (*kind == "unsubscribe" || *kind == "sunsubscribe") {
        // A room left and joined again at once still has its old unsubscription under way. Its
        // count of 1 drops to 0 here and the new home stays; without the count this reply would
        // look like a slot that moved.
        if (const auto leaving = leaving_.find(*code); leaving != leaving_.end()) {
            if (--leaving->second == 0) {
                leaving_.erase(leaving);
            }
            return;
        }
        if (here) {
            // The slot left this node (moved or failed over): follow it once the map says where.
            confirmed_.erase(*code);
            homes_.erase(home);
            client_.refreshSoon();
        }
        return;
    }
    if (*kind != "message" && *kind != "smessage") {
        return;
    }
    const auto payload = reply.elements[2].text();
    if (!payload || payload->empty()) {
        return;
    }
    if (payload->front() == endMark) {
        // Ends the local streams only; this class's own endRoom() would publish the mark again and
        // keep it circling between nodes.
        local_.endRoom(*code);
        return;
    }
    if (payload->front() == eventMark) {
        local_.publish(*code, payload->substr(1));
    }
}

} // namespace fernpaste::relayd::redis
