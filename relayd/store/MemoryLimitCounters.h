/*
 * Declares token buckets held in this process, with the capacities fixed at construction and the
 * clock passed in. The default clock is steady, so a change of the wall clock neither fills nor
 * starves a bucket.
 */
#pragma once

#include "relayd/store/LimitCounters.h"

#include <array>
#include <chrono>
#include <functional>
#include <unordered_map>

namespace fernpaste::relayd::store {

struct Allowances {
    unsigned sessionsPerMinute = 60;
    unsigned uploadsPerMinute = 120;
    unsigned missesPerMinute = 120;
    unsigned relayMissesPerMinute = 6000;
};

class MemoryLimitCounters final : public LimitCounters {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit MemoryLimitCounters(Allowances allowances, Now now = Clock::now);

    void take(Allowance kind, const std::string& client, Done<bool> done) override;
    void giveBack(Allowance kind, const std::string& client) override;
    void exhausted(Allowance kind, const std::string& client, Done<bool> done) override;
    void prune() override;
    std::size_t trackedClients() const;

private:
    struct Bucket {
        // Fractional, because the refill between two calls can be less than one token.
        double tokens = 0;
        Clock::time_point last;
    };
    using Buckets = std::unordered_map<std::string, Bucket>;

    double refilled(Allowance kind, const Bucket& bucket, Clock::time_point now) const;
    unsigned perMinute(Allowance kind) const;

    const Allowances allowances_;
    const Now now_;
    // Indexed by the value of Allowance, so a new kind needs a larger array.
    std::array<Buckets, 4> buckets_;
};

} // namespace fernpaste::relayd::store
