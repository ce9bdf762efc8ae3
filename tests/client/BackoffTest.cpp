/*
 * Checks how a retry delay grows, where it stops growing and that a reset starts it over. Each row
 * drives a fresh Backoff through a run of failures and compares the delay after each one.
 */
#include "client/Backoff.h"

#include <gtest/gtest.h>
#include <vector>

namespace fernpaste::testing {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, GrowsByItsFactorUpToTheMaximumAndCountsUpToTheCap) {
    struct Case {
        BackoffPolicy policy;
        std::vector<Seconds> delays; // after the 1st, 2nd, ... failure
    };
    // The delay after failure n is the initial delay times the factor to the power n - 1, with n
    // held at the cap. From 2 s the fifth failure would give 32 s and is cut to 30 s.
    const Case cases[] = {
        {{2s, 2.0, 30s, 5}, {2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        {{10s, 2.0, 30s, 5}, {10s, 20s, 30s, 30s}},
        // The cap stops the growth before the maximum does: 16 s stays 16 s.
        {{1s, 2.0, 30s, 5}, {1s, 2s, 4s, 8s, 16s, 16s, 16s}},
        {{500ms, 3.0, 10s, 3}, {500ms, 1500ms, 4500ms, 4500ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy.initialDelay.count());
        Backoff backoff(c.policy);
        EXPECT_EQ(backoff.delay(), 0s);
        std::vector<Seconds> delays;
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            backoff.fail();
            delays.push_back(backoff.delay());
        }
        EXPECT_EQ(delays, c.delays);
        // Seven failures with a cap of 5 count as 5; the four of the 10 s row stay 4.
        EXPECT_EQ(backoff.failures(),
                  std::min<std::int64_t>(static_cast<std::int64_t>(c.delays.size()),
                                         c.policy.failureCap));
        backoff.reset();
        EXPECT_EQ(backoff.failures(), 0);
        backoff.fail();
        EXPECT_EQ(backoff.delay(), c.policy.initialDelay) << "a reset starts over";
    }
}

} // namespace
} // namespace fernpaste::testing
