/*
 * Queues chunks of bytes between a writing and a reading thread under one mutex, with one
 * condition variable for both new bytes and the close. held_ counts the unread bytes over the
 * whole queue and offset_ how far its first chunk is consumed, so code that takes or drops bytes
 * must keep both in step with chunks_. The first close ends the waits and settles whether the end
 * is whole.
 */
#include "image/BytePipe.h"

#include <algorithm>
#include <cstring>

namespace fernpaste::image {

void BytePipe::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    base::MutexLock lock(mutex_);
    if (stopped_ || closed_) {
        return;
    }
    chunks_.emplace_back(bytes.begin(), bytes.end());
    held_ += bytes.size();
    changed_.notify_all();
}

void BytePipe::close(bool whole) {
    base::MutexLock lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    whole_ = whole;
    changed_.notify_all();
}

std::optional<std::size_t> BytePipe::read(std::span<std::uint8_t> out) {
    base::MutexLock lock(mutex_);
    while (held_ == 0 && !closed_) {
        lock.wait(changed_);
    }
    if (closed_ && !whole_) {
        return std::nullopt;
    }
    std::size_t done = 0;
    // Takes what is there rather than waiting to fill out. With chunks of 3 and 5 bytes and room
    // for 6, it copies 3, drops the first chunk, copies 3 more and leaves offset_ at 3 and held_
    // at 2.
    while (done < out.size() && !chunks_.empty()) {
        const std::vector<std::uint8_t>& front = chunks_.front();
        const std::size_t take = std::min(out.size() - done, front.size() - offset_);
        std::memcpy(out.data() + done, front.data() + offset_, take);
        done += take;
        offset_ += take;
        held_ -= take;
        if (offset_ == front.size()) {
            chunks_.pop_front();
            offset_ = 0;
        }
    }
    return done;
}

std::vector<std::uint8_t> BytePipe::peek(std::size_t n) {
    base::MutexLock lock(mutex_);
    while (held_ < n && !closed_) {
        lock.wait(changed_);
    }
    std::vector<std::uint8_t> head;
    // Only the first chunk can be partly read, so the skip falls to zero after it.
    std::size_t skip = offset_;
    for (const std::vector<std::uint8_t>& chunk : chunks_) {
        if (head.size() >= n) {
            break;
        }
        const std::size_t take = std::min(n - head.size(), chunk.size() - skip);
        head.insert(head.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip),
                    chunk.begin() + static_cast<std::ptrdiff_t>(skip + take));
        skip = 0;
    }
    return head;
}

std::optional<std::vector<std::uint8_t>> BytePipe::readAll() {
    base::MutexLock lock(mutex_);
    while (!closed_) {
        lock.wait(changed_);
    }
    if (!whole_) {
        return std::nullopt;
    }
    return takeHeld();
}

std::optional<std::vector<std::uint8_t>> BytePipe::readAllIfClosedWhole() {
    const base::MutexLock lock(mutex_);
    if (!closed_ || !whole_) {
        return std::nullopt;
    }
    return takeHeld();
}

std::vector<std::uint8_t> BytePipe::takeHeld() {
    std::vector<std::uint8_t> all;
    all.reserve(held_);
    for (const std::vector<std::uint8_t>& chunk : chunks_) {
        all.insert(all.end(), chunk.begin() + static_cast<std::ptrdiff_t>(offset_), chunk.end());
        offset_ = 0;
    }
    chunks_.clear();
    held_ = 0;
    return all;
}

void BytePipe::stopReading() {
    base::MutexLock lock(mutex_);
    // closed_ stays as it is: waitClosed must still wait for the writer's own verdict.
    stopped_ = true;
    chunks_.clear();
    offset_ = 0;
    held_ = 0;
}

bool BytePipe::waitClosed() {
    base::MutexLock lock(mutex_);
    while (!closed_) {
        lock.wait(changed_);
    }
    return whole_;
}

} // namespace fernpaste::image
