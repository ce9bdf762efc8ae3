#pragma once

#include "relayd/store/EventFanout.h"

#include <unordered_map>
#include <vector>

namespace fernpaste::relayd::store {

// Fan-out within this process: the event text is made once and shared by every stream.
class MemoryEventFanout final : public EventFanout {
public:
    MemoryEventFanout() = default;
    MemoryEventFanout(const MemoryEventFanout&) = delete;
    MemoryEventFanout& operator=(const MemoryEventFanout&) = delete;

    std::unique_ptr<Subscription> subscribe(const std::string& code,
                                            Subscriber& subscriber) override;
    void publish(const std::string& code, std::string event) override;
    void endRoom(const std::string& code) override;
    void endAll() override;
    std::size_t streamCount() const override { return count_; }
    std::vector<std::string> listenedRooms() const override;
    bool listened(const std::string& code) const override { return rooms_.contains(code); }

private:
    class Handle;
    void remove(const std::string& code, Subscriber* subscriber);

    std::unordered_map<std::string, std::vector<Subscriber*>> rooms_;
    std::size_t count_ = 0;
};

} // namespace fernpaste::relayd::store
