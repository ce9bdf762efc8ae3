#include "client/net/StallRule.h"

#include <gtest/gtest.h>

namespace fernpaste::net {
namespace {

using namespace std::chrono_literals;
using Verdict = StallRule::Verdict;

const StallRule::Clock::time_point t0{};

TEST(StallRule, SlowButSteadyNeverStallsWhileIdleAndTrickleDo) {
    // 15 s idle limit, floor of 4 KiB/s judged over 30 s windows.
    const RateFloor floor{4096.0, Seconds{30.0}};

    // 250 KB/s (2 Mbit/s) for ten minutes: far past any 30-s total, never a stall.
    StallRule steady(15s, floor);
    steady.start(t0);
    for (int s = 1; s <= 600; ++s) {
        steady.progress(t0 + std::chrono::seconds(s), 250'000);
        ASSERT_EQ(steady.check(t0 + std::chrono::seconds(s)), Verdict::moving) << s;
    }

    // Silence for the idle limit.
    StallRule silent(15s, floor);
    silent.start(t0);
    silent.progress(t0 + 2s, 100'000);
    EXPECT_EQ(silent.check(t0 + 16s), Verdict::moving);
    EXPECT_EQ(silent.deadline(), t0 + 17s);
    EXPECT_EQ(silent.check(t0 + 17s), Verdict::idle);

    // A byte every 10 s keeps the idle limit happy but not the floor, once the window ends.
    StallRule trickle(15s, floor);
    trickle.start(t0);
    for (int s = 10; s < 30; s += 10) {
        trickle.progress(t0 + std::chrono::seconds(s), 1);
        EXPECT_EQ(trickle.check(t0 + std::chrono::seconds(s)), Verdict::moving);
    }
    EXPECT_EQ(trickle.deadline(), t0 + 30s);
    EXPECT_EQ(trickle.check(t0 + 30s), Verdict::tooSlow);

    // A fast first window does not pay for a slow second one.
    StallRule burst(15s, floor);
    burst.start(t0);
    burst.progress(t0 + 20s, 10'000'000);
    EXPECT_EQ(burst.check(t0 + 30s), Verdict::moving);
    for (int s = 40; s < 60; s += 10) {
        burst.progress(t0 + std::chrono::seconds(s), 100);
        EXPECT_EQ(burst.check(t0 + std::chrono::seconds(s)), Verdict::moving);
    }
    EXPECT_EQ(burst.check(t0 + 60s), Verdict::tooSlow);
}

TEST(StallRule, WithoutLimitsNothingEnds) {
    StallRule none(0s, std::nullopt);
    none.start(t0);
    EXPECT_FALSE(none.deadline());
    EXPECT_EQ(none.check(t0 + 24h), Verdict::moving);

    // A floor of zero is no floor; the idle limit still holds.
    StallRule idleOnly(5s, RateFloor{0.0, Seconds{1.0}});
    idleOnly.start(t0);
    EXPECT_EQ(idleOnly.deadline(), t0 + 5s);
    EXPECT_EQ(idleOnly.check(t0 + 4s), Verdict::moving);
    EXPECT_EQ(idleOnly.check(t0 + 5s), Verdict::idle);
}

} // namespace
} // namespace fernpaste::net
