#pragma once

#include "relayd/store/EventFanout.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fernpaste::relayd::store {

// A stream as the fan-out sees it: keeps what it was sent and how often it was ended.
struct Recorder : Subscriber {
    std::vector<std::string> events;
    int ended = 0;
    std::function<void()> onDeliver;
    void deliver(const std::shared_ptr<const std::string>& event) override {
        events.push_back(*event);
        if (onDeliver) {
            onDeliver();
        }
    }
    void end() override { ++ended; }
};

} // namespace fernpaste::relayd::store
