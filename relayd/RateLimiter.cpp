/*
 * Limits requests per address with token buckets refilled on demand from the elapsed time, so no
 * timer runs; allow() stores the refilled amount, while exhausted() and prune() only compute it.
 */
#include "relayd/RateLimiter.h"

#include <algorithm>

namespace fernpaste::relayd {

// Callers hold mutex_. At 30 per minute, 0.5 tokens and one second give 1.0, just enough for a
// request; a `now` before `last` adds nothing.
double RateLimiter::refilled(const Bucket& bucket, Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - bucket.last).count();
    const double capacity = perMinute_;
    return std::min(capacity, bucket.tokens + std::max(0.0, seconds) * capacity / 60.0);
}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
    if (perMinute_ == 0) {
        return true;
    }
    const std::scoped_lock lock(mutex_);
    // A new address starts with a full bucket, so its first request passes.
    auto [it, inserted] =
        buckets_.try_emplace(address, Bucket{static_cast<double>(perMinute_), now});
    Bucket& bucket = it->second;
    if (!inserted) {
        bucket.tokens = refilled(bucket, now);
        bucket.last = now;
    }
    if (bucket.tokens < 1.0) {
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

bool RateLimiter::exhausted(const std::string& address, Clock::time_point now) const {
    if (perMinute_ == 0) {
        return false;
    }
    const std::scoped_lock lock(mutex_);
    const auto it = buckets_.find(address);
    return it != buckets_.end() && refilled(it->second, now) < 1.0;
}

void RateLimiter::prune(Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    // A full bucket equals a new one, so dropping it costs the address nothing.
    std::erase_if(buckets_, [&](const auto& entry) {
        return refilled(entry.second, now) >= static_cast<double>(perMinute_);
    });
}

std::size_t RateLimiter::trackedAddresses() const {
    const std::scoped_lock lock(mutex_);
    return buckets_.size();
}

} // namespace fernpaste::relayd
