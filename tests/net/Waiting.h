#pragma once
// Hands values from callback threads to the test thread.

#include "base/Seconds.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace fernpaste::test {

// Generous: only a broken build ever waits this long.
inline constexpr Seconds kPatience{10.0};

template <class T> class Inbox {
public:
    // Notifies under the lock: a waiter that got its value may destroy the inbox at once.
    void push(T value) {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        ready_.notify_all();
    }

    std::optional<T> pop(Seconds patience = kPatience) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, patience, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

} // namespace fernpaste::test
