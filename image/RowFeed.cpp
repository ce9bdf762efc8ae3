/*
 * Lets a decoder and the threads that use its rows pace each other through row counts under one
 * mutex, with every change waking all waiters to test their own condition again.
 */
#include "image/RowFeed.h"

#include <algorithm>

namespace fernpaste::image {

void RowFeed::publish(std::uint32_t rows) {
    {
        const base::MutexLock lock{mutex_};
        ready_ = rows;
    }
    changed_.notify_all();
}

void RowFeed::fail() {
    {
        const base::MutexLock lock{mutex_};
        failed_ = true;
    }
    changed_.notify_all();
}

bool RowFeed::waitForRoom() {
    base::MutexLock lock{mutex_};
    // With a window of 100, 250 rows ready and 150 released may go on; 251 must wait.
    while (!closed_ && ready_ - released_ > window_) {
        lock.wait(changed_);
    }
    return !closed_;
}

void RowFeed::setWindow(std::uint32_t rows) {
    {
        const base::MutexLock lock{mutex_};
        window_ = std::max<std::uint32_t>(rows, 1);
    }
    changed_.notify_all();
}

bool RowFeed::waitFor(std::uint32_t rows) {
    base::MutexLock lock{mutex_};
    while (!failed_ && ready_ < rows) {
        lock.wait(changed_);
    }
    return !failed_;
}

void RowFeed::release(std::uint32_t rows) {
    {
        const base::MutexLock lock{mutex_};
        // Releases may arrive out of order, so the count never falls back.
        released_ = std::max(released_, rows);
    }
    changed_.notify_all();
}

void RowFeed::close() {
    {
        const base::MutexLock lock{mutex_};
        closed_ = true;
    }
    changed_.notify_all();
}

} // namespace fernpaste::image
