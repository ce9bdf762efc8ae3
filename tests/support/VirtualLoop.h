#pragma once
// A MainLoop whose clock moves only when the test says so.

#include "client/net/MainLoop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace fernpaste::testing {

class VirtualLoop final : public net::MainLoop {
public:
    struct ArmedTimer {
        Seconds delay{}; // as passed to after()
        Seconds due{};   // virtual time at which it fires
    };

    VirtualLoop();
    ~VirtualLoop() override;

    void post(std::function<void()> fn) override;
    std::unique_ptr<net::Timer> after(Seconds delay, std::function<void()> fn) override;

    Seconds now() const { return now_; }
    // Runs posted work, including what it posts in turn; returns how many ran.
    std::size_t runPending();
    // Moves the clock forward, firing every timer that falls due in due order (ties in arming
    // order) with posted work run before and after each.
    void advance(Seconds duration);
    // Jumps to the earliest armed timer and fires it; false when none is armed.
    bool fireNext();
    // Timers armed and neither fired nor invalidated, earliest first.
    std::vector<ArmedTimer> armedTimers() const;
    std::size_t pendingPosts() const;

private:
    struct Entry;
    class Handle;
    std::shared_ptr<Entry> nextDue() const;
    void fire(const std::shared_ptr<Entry>& entry);

    Seconds now_{};
    std::uint64_t armed_ = 0;
    std::vector<std::shared_ptr<Entry>> timers_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posts_;
};

} // namespace fernpaste::testing
