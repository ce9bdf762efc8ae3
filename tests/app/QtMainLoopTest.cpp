/*
 * Checks timers and posted calls of QtMainLoop against a running Qt event loop. Callbacks record
 * into local counters or vectors, and nothing fires until a test spins the loop, so each test can
 * set up or cancel work first. Timer handles must stay alive while their timers are wanted, since
 * dropping one cancels it.
 */
#include "app/QtMainLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace fernpaste::app {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or five seconds have passed.
bool spinUntil(const std::function<bool()>& done) {
    // Returns as soon as the condition holds, and false on timeout.
    return QTest::qWaitFor(done, 5000);
}

TEST(QtMainLoop, TimersFireInDueOrderOnceAndNotAfterInvalidation) {
    QtMainLoop loop;
    std::vector<int> fired;
    // Started out of due order, so the result 1, 2, 3 can only come from the delays.
    const auto late = loop.after(60ms, [&] { fired.push_back(3); });
    const auto early = loop.after(10ms, [&] { fired.push_back(1); });
    const auto cancelled = loop.after(20ms, [&] { fired.push_back(99); });
    auto dropped = loop.after(20ms, [&] { fired.push_back(98); });
    const auto middle = loop.after(30ms, [&] { fired.push_back(2); });
    cancelled->invalidate();
    dropped.reset();

    ASSERT_TRUE(spinUntil([&] { return fired.size() >= 3; }));
    // Stays past all the due times, so a timer that repeats or survived its cancellation would
    // still add an entry.
    QTest::qWait(80);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainLoop, AnOldHandleNeverCancelsALaterTimer) {
    QtMainLoop loop;
    int first = 0;
    int second = 0;
    auto stale = loop.after(0s, [&] { ++first; });
    ASSERT_TRUE(spinUntil([&] { return first == 1; }));
    // Qt may hand the freed timer id to the next timer; the old handle must not reach it.
    const auto fresh = loop.after(10ms, [&] { ++second; });
    stale->invalidate();
    stale.reset();
    EXPECT_TRUE(spinUntil([&] { return second == 1; }));
}

TEST(QtMainLoop, ATimerMayReplaceItselfFromItsOwnAction) {
    QtMainLoop loop;
    std::unique_ptr<net::Timer> timer;
    int runs = 0;
    // Captured by reference, so the function can pass itself on. Runs 1 and 2 each start another
    // timer; run 3 does not, which ends the chain.
    std::function<void()> rearm = [&] {
        if (++runs < 3)
            timer = loop.after(0s, rearm); // drops the handle of the timer now running
    };
    timer = loop.after(0s, rearm);
    EXPECT_TRUE(spinUntil([&] { return runs == 3; }));
}

TEST(QtMainLoop, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
    QtMainLoop loop;
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    const QThread* const mainThread = QThread::currentThread();
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                if (QThread::currentThread() != mainThread)
                    offMain = true;
                order.push_back(i);
            });
    });
    // After the join all 100 calls are queued, so the empty check below cannot race with the
    // worker.
    worker.join();
    EXPECT_TRUE(order.empty()); // nothing runs until the loop does
    ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
    EXPECT_FALSE(offMain);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(QtMainLoop, NothingRunsOnceTheLoopIsGone) {
    int runs = 0;
    std::unique_ptr<net::Timer> survivor;
    {
        QtMainLoop loop;
        loop.post([&] { ++runs; });
        survivor = loop.after(0s, [&] { ++runs; });
    }
    // Qt's events are still processed here, so a call left behind by the destroyed loop would get
    // its chance to run.
    QTest::qWait(30);
    survivor->invalidate(); // harmless after the loop
    survivor.reset();
    EXPECT_EQ(runs, 0);
}

} // namespace
} // namespace fernpaste::app
