#pragma once

#include "relayd/store/EventFanout.h"

#include <functional>
#include <unordered_map>
#include <vector>

namespace fernpaste::relayd::store {

// Fan-out within this process: the event text is made once and shared by every stream. A
// stream is ended at most once and hears nothing after. The shared form keeps its local
// streams here too, told when a room gets its first stream and loses its last.
class MemoryEventFanout final : public EventFanout {
public:
    struct RoomHooks {
        std::function<void(const std::string& code)> opened;
        std::function<void(const std::string& code)> closed;
    };
    explicit MemoryEventFanout(RoomHooks hooks = {}) : hooks_(std::move(hooks)) {}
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
    struct Entry {
        Subscriber* subscriber;
        bool ended = false;
    };
    void remove(const std::string& code, Subscriber* subscriber);

    const RoomHooks hooks_;
    std::unordered_map<std::string, std::vector<Entry>> rooms_;
    std::size_t count_ = 0;
};

} // namespace fernpaste::relayd::store
