#pragma once
// How long to wait after a run of consecutive failures, in the manner of Chromium's
// net::BackoffEntry: the first failure waits the initial delay, each further one multiplies
// it by the factor, up to the maximum; failures beyond the cap are not counted.

#include "base/Seconds.h"
#include "client/Defaults.h"

#include <cstdint>

namespace fernpaste {

struct BackoffPolicy {
    Seconds initialDelay = defaults::kPollInterval;
    double factor = defaults::kBackoffFactor;
    Seconds maximumDelay = defaults::kBackoffMaximum;
    std::int64_t failureCap = defaults::kBackoffFailureCap;

    // The client's policy for a poll period: its first step is that period.
    static BackoffPolicy startingAt(Seconds interval) {
        BackoffPolicy policy;
        policy.initialDelay = interval;
        return policy;
    }
};

class Backoff {
public:
    explicit Backoff(const BackoffPolicy& policy) : policy_(policy) {}

    void fail();
    void reset() { failures_ = 0; }
    std::int64_t failures() const { return failures_; }
    // The wait after the failures counted so far; zero before the first.
    Seconds delay() const;

private:
    BackoffPolicy policy_;
    std::int64_t failures_ = 0;
};

} // namespace fernpaste
