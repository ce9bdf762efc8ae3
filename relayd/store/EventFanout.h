#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fernpaste::relayd::store {

// One open event stream as the fan-out sees it. Both calls run on the server's loop and
// must not block: the stream queues the event (bounded) and writes when the socket allows.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual void deliver(const std::shared_ptr<const std::string>& event) = 0;
    // The room went away or the relay closes its streams: the stream ends.
    virtual void end() = 0;
};

// Unsubscribes when destroyed.
class Subscription {
public:
    virtual ~Subscription() = default;
};

// Carries each room's events to the streams open on it, on this node or (shared) on others.
class EventFanout {
public:
    virtual ~EventFanout() = default;

    // The subscriber must outlive the returned subscription.
    virtual std::unique_ptr<Subscription> subscribe(const std::string& code,
                                                    Subscriber& subscriber) = 0;
    virtual void publish(const std::string& code, std::string event) = 0;
    // Ends the streams of one room (dropped or expired), or of every room.
    virtual void endRoom(const std::string& code) = 0;
    virtual void endAll() = 0;

    virtual std::size_t streamCount() const = 0;
    // A stream is open on the room on this node.
    virtual bool listened(const std::string& code) const = 0;
    // The rooms with at least one stream on this node, so the store keeps them alive.
    virtual std::vector<std::string> listenedRooms() const = 0;
};

} // namespace fernpaste::relayd::store
