#include "relayd/store/MemoryEventFanout.h"

#include <algorithm>
#include <utility>

namespace fernpaste::relayd::store {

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
    rooms_[code].push_back(&subscriber);
    ++count_;
    return std::make_unique<Handle>(*this, code, subscriber);
}

void MemoryEventFanout::remove(const std::string& code, Subscriber* subscriber) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    count_ -= std::erase(it->second, subscriber);
    if (it->second.empty()) {
        rooms_.erase(it);
    }
}

void MemoryEventFanout::publish(const std::string& code, std::string event) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    const auto shared = std::make_shared<const std::string>(std::move(event));
    // A copy: a subscriber may end (and unsubscribe) while it is handed the event.
    const auto subscribers = it->second;
    for (Subscriber* subscriber : subscribers) {
        subscriber->deliver(shared);
    }
}

void MemoryEventFanout::endRoom(const std::string& code) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    const auto subscribers = it->second;
    for (Subscriber* subscriber : subscribers) {
        subscriber->end();
    }
}

void MemoryEventFanout::endAll() {
    std::vector<Subscriber*> all;
    for (const auto& [code, subscribers] : rooms_) {
        all.insert(all.end(), subscribers.begin(), subscribers.end());
    }
    for (Subscriber* subscriber : all) {
        subscriber->end();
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
