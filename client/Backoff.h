#pragma once
// How long to wait after a run of consecutive failures, in the manner of Chromium's
// net::BackoffEntry: the first failure waits the initial delay, each further one multiplies
// it by the factor, up to the maximum; failures beyond the cap are not counted.

#include "base/Seconds.h"

#include <cstdint>

namespace fernpaste {

struct BackoffPolicy {
    Seconds initialDelay{2.0};
    double factor = 2.0;
    Seconds maximumDelay{30.0};
    std::int64_t failureCap = 5;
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
