#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fernpaste::relayd {

// A token bucket per client address: `perMinute` requests in a burst, refilled evenly over
// a minute. Zero means no limit. The caller passes the time, so the rule is testable.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(unsigned perMinute) : perMinute_(perMinute) {}

    bool allow(const std::string& address, Clock::time_point now);

    // True while `address` has used up its allowance; consumes nothing.
    bool exhausted(const std::string& address, Clock::time_point now) const;

    // Forgets addresses whose bucket has refilled, so the table stays small.
    void prune(Clock::time_point now);

    std::size_t trackedAddresses() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point last;
    };

    double refilled(const Bucket& bucket, Clock::time_point now) const;

    const unsigned perMinute_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

} // namespace fernpaste::relayd
