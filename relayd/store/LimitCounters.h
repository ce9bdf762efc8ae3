#pragma once

#include "relayd/store/Completion.h"

#include <string>

namespace fernpaste::relayd::store {

// The per-minute allowances, counted per client key; relayMisses is one bucket for the whole
// relay (any key), so a surge of unknown codes from many networks slows every such lookup.
enum class Allowance { sessions, uploads, misses, relayMisses };

// Token buckets: `perMinute` in a burst, refilled evenly over a minute; zero means no limit.
class LimitCounters {
public:
    virtual ~LimitCounters() = default;

    // Spends one token; false when none was left.
    virtual void take(Allowance kind, const std::string& client, Done<bool> done) = 0;
    // Returns a token taken for a lookup that turned out to find its room.
    virtual void giveBack(Allowance kind, const std::string& client) = 0;
    // True while the client has used up its allowance; spends nothing.
    virtual void exhausted(Allowance kind, const std::string& client, Done<bool> done) = 0;
    // Forgets buckets that have refilled, so the table stays small.
    virtual void prune() = 0;

    // False while shared counters cannot be reached. A bucket that could not be read refuses
    // nothing (take answers true, exhausted false): the store call that follows fails too
    // and answers 503, where a refusal would be a 429 the client did not earn.
    virtual bool reachable() const { return true; }
};

} // namespace fernpaste::relayd::store
