#include "relay/Backoff.h"

#include <gtest/gtest.h>
#include <vector>

namespace fernpaste::testing {
namespace {

TEST(Backoff, GrowsByItsFactorUpToTheMaximumAndCountsUpToTheCap) {
    struct Case {
        BackoffPolicy policy;
        std::vector<double> delays; // after the 1st, 2nd, ... failure
    };
    const Case cases[] = {
        {{2.0, 2.0, 30.0, 5}, {2, 4, 8, 16, 30, 30, 30}},
        {{10.0, 2.0, 30.0, 5}, {10, 20, 30, 30}},
        // The cap stops the growth before the maximum does: 16 s stays 16 s.
        {{1.0, 2.0, 30.0, 5}, {1, 2, 4, 8, 16, 16, 16}},
        {{0.5, 3.0, 10.0, 3}, {0.5, 1.5, 4.5, 4.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy.initialDelay);
        Backoff backoff(c.policy);
        EXPECT_EQ(backoff.delay(), 0.0);
        std::vector<double> delays;
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            backoff.fail();
            delays.push_back(backoff.delay());
        }
        EXPECT_EQ(delays, c.delays);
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
