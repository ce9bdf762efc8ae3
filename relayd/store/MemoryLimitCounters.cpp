/*
 * Limits how often a client may act, with one token bucket per client and allowance, refilled by
 * arithmetic on the elapsed time instead of by a timer. take and giveBack store the refilled
 * level, while exhausted and prune only compute it. An absent bucket counts as full, which is why
 * take can create one on first use and prune can erase full ones without changing an answer.
 */
#include "relayd/store/MemoryLimitCounters.h"

#include <algorithm>
#include <utility>

namespace fernpaste::relayd::store {

MemoryLimitCounters::MemoryLimitCounters(Allowances allowances, Now now)
    : allowances_(allowances), now_(std::move(now)) {}

unsigned MemoryLimitCounters::perMinute(Allowance kind) const {
    switch (kind) {
    case Allowance::sessions:
        return allowances_.sessionsPerMinute;
    case Allowance::uploads:
        return allowances_.uploadsPerMinute;
    case Allowance::misses:
        return allowances_.missesPerMinute;
    case Allowance::relayMisses:
        return allowances_.relayMissesPerMinute;
    }
    return 0;
}

double MemoryLimitCounters::refilled(Allowance kind, const Bucket& bucket,
                                     Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - bucket.last).count();
    const double capacity = perMinute(kind);
    // At 120 per minute the rate is 2 tokens a second, so an empty bucket holds 20 after 10
    // seconds and stops at 120 after a minute. A negative elapsed time adds nothing.
    return std::min(capacity, bucket.tokens + std::max(0.0, seconds) * capacity / 60.0);
}

void MemoryLimitCounters::take(Allowance kind, const std::string& client, Done<bool> done) {
    const unsigned capacity = perMinute(kind);
    if (capacity == 0) {
        done(true);
        return;
    }
    const auto now = now_();
    auto& buckets = buckets_[static_cast<std::size_t>(kind)];
    auto [it, inserted] = buckets.try_emplace(client, Bucket{static_cast<double>(capacity), now});
    Bucket& bucket = it->second;
    if (!inserted) {
        // Stored even when the take is then refused, so part tokens add up: at 60 per minute,
        // tries half a second and one second after the bucket emptied see 0.5, then 1.0.
        bucket.tokens = refilled(kind, bucket, now);
        bucket.last = now;
    }
    if (bucket.tokens < 1.0) {
        done(false);
        return;
    }
    bucket.tokens -= 1.0;
    done(true);
}

void MemoryLimitCounters::giveBack(Allowance kind, const std::string& client) {
    auto& buckets = buckets_[static_cast<std::size_t>(kind)];
    const auto it = buckets.find(client);
    if (it == buckets.end()) {
        return;
    }
    const auto now = now_();
    it->second.tokens =
        std::min(static_cast<double>(perMinute(kind)), refilled(kind, it->second, now) + 1.0);
    it->second.last = now;
}

void MemoryLimitCounters::exhausted(Allowance kind, const std::string& client, Done<bool> done) {
    if (perMinute(kind) == 0) {
        done(false);
        return;
    }
    const auto& buckets = buckets_[static_cast<std::size_t>(kind)];
    const auto it = buckets.find(client);
    done(it != buckets.end() && refilled(kind, it->second, now_()) < 1.0);
}

void MemoryLimitCounters::prune() {
    const auto now = now_();
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        const auto kind = static_cast<Allowance>(i);
        std::erase_if(buckets_[i], [&](const auto& entry) {
            return refilled(kind, entry.second, now) >= static_cast<double>(perMinute(kind));
        });
    }
}

// Counts buckets, so a client with buckets under two allowances counts twice.
std::size_t MemoryLimitCounters::trackedClients() const {
    std::size_t count = 0;
    for (const auto& buckets : buckets_) {
        count += buckets.size();
    }
    return count;
}

} // namespace fernpaste::relayd::store
