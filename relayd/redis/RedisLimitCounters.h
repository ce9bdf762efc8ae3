#pragma once

#include "relayd/redis/RedisClient.h"
#include "relayd/store/LimitCounters.h"
#include "relayd/store/MemoryLimitCounters.h"

#include <cstdint>
#include <functional>

namespace fernpaste::relayd::redis {

// Milliseconds on a clock that every node shares closely enough (the wall clock, by default).
using NowMillis = std::function<std::int64_t()>;
std::int64_t wallMillis();

// The same token buckets as in memory, one hash per client and kind, moved by a script so
// that nodes spending from one bucket at once never overspend it. A bucket expires a minute
// after its last use, when it would be full again anyway.
class RedisLimitCounters final : public store::LimitCounters {
public:
    RedisLimitCounters(Client& connection, store::Allowances allowances,
                       NowMillis now = wallMillis);

    void take(store::Allowance kind, const std::string& client, store::Done<bool> done) override;
    void giveBack(store::Allowance kind, const std::string& client) override;
    void exhausted(store::Allowance kind, const std::string& client,
                   store::Done<bool> done) override;
    void prune() override {} // Redis forgets buckets by itself
    bool reachable() const override { return connection_.healthy(); }

private:
    // mode: "1" spends a token, "0" only looks, "2" gives one back.
    void run(store::Allowance kind, const std::string& client, const char* mode,
             store::Done<bool> done);

    Client& connection_;
    const store::Allowances allowances_;
    const NowMillis now_;
};

} // namespace fernpaste::relayd::redis
