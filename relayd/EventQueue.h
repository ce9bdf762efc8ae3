#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace fernpaste::relayd {

// The events waiting for one open event stream. The room pushes, the stream's writer
// waits; closing wakes the writer so that the stream ends at once.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Wait {
        enum class Kind { event, timeout, closed } kind = Kind::timeout;
        std::string data;
    };

    void push(std::string data);
    void close();
    bool closed() const;

    // Returns the oldest event, or timeout once `deadline` passes, or closed.
    Wait wait(Clock::time_point deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;
    bool closed_ = false;
};

} // namespace fernpaste::relayd
