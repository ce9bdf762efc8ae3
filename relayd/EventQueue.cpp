/*
 * Hands strings from pushing threads to a waiting one in arrival order, with one mutex guarding
 * both the deque and the closed flag. Waiters are notified after the lock is released, so a woken
 * one need not block on it. Closing is permanent and takes precedence over events still queued.
 */
#include "relayd/EventQueue.h"

#include <utility>

namespace fernpaste::relayd {

namespace {
// A reader that stops reading must not make the relay hold its events without bound.
constexpr std::size_t maxQueued = 64;
} // namespace

void EventQueue::push(std::string data) {
    {
        const std::scoped_lock lock(mutex_);
        if (closed_) {
            return;
        }
        // With 64 events waiting the oldest is dropped, so a slow reader keeps the latest.
        if (events_.size() == maxQueued) {
            events_.pop_front();
        }
        events_.push_back(std::move(data));
    }
    changed_.notify_all();
}

void EventQueue::close() {
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventQueue::closed() const {
    const std::scoped_lock lock(mutex_);
    return closed_;
}

EventQueue::Wait EventQueue::wait(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate handles spurious wakeups and events pushed before the wait began.
    changed_.wait_until(lock, deadline, [&] { return closed_ || !events_.empty(); });
    if (closed_) {
        return {Wait::Kind::closed, {}};
    }
    if (events_.empty()) {
        return {Wait::Kind::timeout, {}};
    }
    Wait result{Wait::Kind::event, std::move(events_.front())};
    events_.pop_front();
    return result;
}

} // namespace fernpaste::relayd
