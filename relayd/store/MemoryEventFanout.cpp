/*
 * Keeps a list of open streams per room and hands events to them by direct calls. Subscribing adds
 * an entry and returns a handle whose destruction takes it out again through remove, so a room
 * stays in the map only while it has an entry. endRoom marks streams as ended but leaves their
 * entries, so they stay counted until their handles go.
 */
#include "relayd/store/MemoryEventFanout.h"

#include <algorithm>
#include <utility>

namespace fernpaste::relayd::store {

// Holds a reference to the fan-out, so it must be destroyed before the fan-out is.
class MemoryEventFanout::Handle final : public Subscription {
public:
    Handle(MemoryEventFanout& fanout, std::string code, Subscriber& subscriber)
        : fanout_(fanout), code_(std::move(code)), subscriber_(&subscriber) {}
    ~Handle() override { fanout_.remove(code_, subscriber_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    MemoryEventFanout& fanout_;
    const std::string code_;
    Subscriber* const subscriber_;
};

std::unique_ptr<Subscription> MemoryEventFanout::subscribe(const std::string& code,
                                                           Subscriber& subscriber) {
    auto& entries = rooms_[code];
    entries.push_back({&subscriber});
    ++count_;
    // The entry is already in the map here, so listened() is true for the hook. A second stream on
    // the same room does not trigger it again.
    if (entries.size() == 1 && hooks_.opened) {
        hooks_.opened(code);
    }
    return std::make_unique<Handle>(*this, code, subscriber);
}

void MemoryEventFanout::remove(const std::string& code, Subscriber* subscriber) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    count_ -= std::erase_if(
        it->second, [subscriber](const Entry& entry) { return entry.subscriber == subscriber; });
    if (it->second.empty()) {
        // Erased before the hook runs, so the hook sees the room as no longer listened to, and a
        // later stream triggers opened again.
        rooms_.erase(it);
        if (hooks_.closed) {
            hooks_.closed(code);
        }
    }
}

void MemoryEventFanout::publish(const std::string& code, std::string event) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    const auto shared = std::make_shared<const std::string>(std::move(event));
    // A copy: a subscriber may end (and unsubscribe) while it is handed the event.
    std::vector<Subscriber*> targets;
    for (const auto& entry : it->second) {
        if (!entry.ended) {
            targets.push_back(entry.subscriber);
        }
    }
    for (Subscriber* subscriber : targets) {
        subscriber->deliver(shared);
    }
}

void MemoryEventFanout::endRoom(const std::string& code) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    // Marked first, then told: a stream may unsubscribe while it ends.
    std::vector<Subscriber*> ending;
    for (auto& entry : it->second) {
        if (!entry.ended) {
            entry.ended = true;
            ending.push_back(entry.subscriber);
        }
    }
    for (Subscriber* subscriber : ending) {
        subscriber->end();
    }
}

void MemoryEventFanout::endAll() {
    // listenedRooms returns a copy of the codes, so streams that unsubscribe while ending can
    // erase rooms without disturbing this loop.
    for (const auto& code : listenedRooms()) {
        endRoom(code);
    }
}

std::vector<std::string> MemoryEventFanout::listenedRooms() const {
    std::vector<std::string> codes;
    codes.reserve(rooms_.size());
    for (const auto& [code, subscribers] : rooms_) {
        codes.push_back(code);
    }
    return codes;
}

} // namespace fernpaste::relayd::store
