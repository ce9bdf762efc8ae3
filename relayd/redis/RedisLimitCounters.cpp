/*
 * Limits how often a client may act, with a token bucket per client and kind kept in Redis.
 * take(), giveBack() and exhausted() all go through run(), which picks the capacity for the kind
 * and has one script refill, check and write the bucket in a single atomic step. No bucket state
 * is held here, and the script takes the time from its caller.
 */
#include "relayd/redis/RedisLimitCounters.h"

#include <chrono>
#include <string_view>

namespace fernpaste::relayd::redis {

namespace {

// KEYS[1] bucket; ARGV capacity, now (ms), spend (1), only look (0) or give back (2). Answers 1
// for a token spent, or for "exhausted" when looking.
constexpr const char* bucketScript = R"lua(
local capacity = tonumber(ARGV[1])
local now = tonumber(ARGV[2])
local held = redis.call('HMGET', KEYS[1], 't', 'l')
local tokens = capacity
if held[1] then
  local elapsed = math.max(0, now - tonumber(held[2]))
  tokens = math.min(capacity, tonumber(held[1]) + elapsed * capacity / 60000)
elseif ARGV[3] ~= '1' then
  return 0
end
if ARGV[3] == '2' then
  redis.call('HSET', KEYS[1], 't', tostring(math.min(capacity, tokens + 1)), 'l', ARGV[2])
  return 1
end
if ARGV[3] == '0' then
  if tokens < 1 then return 1 end
  return 0
end
if tokens < 1 then return 0 end
redis.call('HSET', KEYS[1], 't', tostring(tokens - 1), 'l', ARGV[2])
redis.call('PEXPIRE', KEYS[1], 60000)
return 1
)lua";

// These names are part of the Redis keys, so nodes must agree on them to share a bucket, and two
// kinds with one name would spend from each other.
const char* kindName(store::Allowance kind) {
    switch (kind) {
    case store::Allowance::sessions:
        return "sessions";
    case store::Allowance::uploads:
        return "uploads";
    case store::Allowance::misses:
        return "misses";
    case store::Allowance::relayMisses:
        return "relay-misses";
    }
    return "other";
}

} // namespace

// The script compares a time written by one node with the time of another, which steady_clock,
// with its machine-specific starting point, would not allow.
std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RedisLimitCounters::RedisLimitCounters(Client& connection, store::Allowances allowances,
                                       NowMillis now)
    : connection_(connection), allowances_(allowances), now_(std::move(now)) {}

void RedisLimitCounters::take(store::Allowance kind, const std::string& client,
                              store::Done<bool> done) {
    run(kind, client, "1", std::move(done));
}

// Nobody waits for the outcome. The script caps the tokens at the capacity and leaves a missing
// bucket alone, since that one counts as full.
void RedisLimitCounters::giveBack(store::Allowance kind, const std::string& client) {
    run(kind, client, "2", [](bool) {});
}

void RedisLimitCounters::exhausted(store::Allowance kind, const std::string& client,
                                   store::Done<bool> done) {
    run(kind, client, "0", std::move(done));
}

void RedisLimitCounters::run(store::Allowance kind, const std::string& client, const char* mode,
                             store::Done<bool> done) {
    // Also the answer when no bucket decides: true lets a take() pass, false tells exhausted()
    // that tokens remain. The string_view compares the text, not the pointers.
    const bool spend = std::string_view(mode) == "1";
    unsigned capacity = 0;
    switch (kind) {
    case store::Allowance::sessions:
        capacity = allowances_.sessionsPerMinute;
        break;
    case store::Allowance::uploads:
        capacity = allowances_.uploadsPerMinute;
        break;
    case store::Allowance::misses:
        capacity = allowances_.missesPerMinute;
        break;
    case store::Allowance::relayMisses:
        capacity = allowances_.relayMissesPerMinute;
        break;
    }
    if (capacity == 0) {
        done(spend); // no limit: every take succeeds and nothing is ever exhausted
        return;
    }
    // Tokens refill evenly over a minute: with capacity 30, a bucket left at 10 holds 10 + 20000 *
    // 30 / 60000 = 20 after 20 seconds. Fractions are kept, but a take needs a whole token.
    connection_.command({"EVAL", bucketScript, "1",
                         std::string("fp:limit:") + kindName(kind) + ":" + client,
                         std::to_string(capacity), std::to_string(now_()), mode},
                        [spend, done = std::move(done)](std::optional<Reply> reply) {
                            if (!reply || reply->type != Reply::Type::integer) {
                                // No answer from the bucket is no refusal: the request goes on to
                                // the store, whose own failure answers 503 rather than a 429 the
                                // client did not earn.
                                done(spend);
                                return;
                            }
                            done(reply->integer == 1);
                        });
}

} // namespace fernpaste::relayd::redis
