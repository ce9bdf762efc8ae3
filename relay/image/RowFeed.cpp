/*
 * Paces a thread that makes rows against one that uses them, by row counts under one mutex.
 * publish sets the count that waitFor waits on, release raises the one that lets waitForRoom go
 * on, and fail and close end the other side's waits for good.
 */
#include "relay/image/RowFeed.h"

#include <algorithm>

namespace fernpaste::image {

void RowFeed::publish(std::uint32_t rows) {
    {
        const std::lock_guard lock{mutex_};
        ready_ = rows;
    }
    changed_.notify_all();
}

void RowFeed::fail() {
    {
        const std::lock_guard lock{mutex_};
        failed_ = true;
    }
    changed_.notify_all();
}

bool RowFeed::waitForRoom() {
    std::unique_lock lock{mutex_};
    // With a window of 8, 20 rows ready and 11 released block; releasing 12 lets it go on.
    changed_.wait(lock, [&] { return closed_ || ready_ - released_ <= window_; });
    return !closed_;
}

void RowFeed::setWindow(std::uint32_t rows) {
    {
        const std::lock_guard lock{mutex_};
        window_ = std::max<std::uint32_t>(rows, 1);
    }
    changed_.notify_all();
}

bool RowFeed::waitFor(std::uint32_t rows) {
    std::unique_lock lock{mutex_};
    // A failure wins even when enough rows are ready.
    changed_.wait(lock, [&] { return failed_ || ready_ >= rows; });
    return !failed_;
}

void RowFeed::release(std::uint32_t rows) {
    {
        const std::lock_guard lock{mutex_};
        released_ = std::max(released_, rows);
    }
    changed_.notify_all();
}

void RowFeed::close() {
    {
        const std::lock_guard lock{mutex_};
        closed_ = true;
    }
    changed_.notify_all();
}

} // namespace fernpaste::image
