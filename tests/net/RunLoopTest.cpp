/*
 * Exercises the run loop's posts, timers, quitting and bounded runs, and then a worker thread
 * whose jobs throw. Callbacks run on the thread that is inside run(), runFor() or runUntil(), so
 * the tests collect results in plain vectors without a lock. A timer lives only as long as the
 * handle that after() returns, which is why handles are kept in locals even when nothing reads
 * them. The 5 s given to runUntil() is a ceiling, as it returns once its condition holds.
 */
#include "client/net/RunLoop.h"

#include "client/net/Worker.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fernpaste::net {
namespace {

using namespace std::chrono_literals;

// While "a" runs, "b" is already queued, so the post made from within lands behind it and the
// order is a, b, c.
TEST(RunLoop, RunsPostsInOrderAndPostsFromWithinAfterwards) {
    RunLoop loop;
    std::vector<std::string> ran;
    loop.post([&] {
        ran.push_back("a");
        loop.post([&] { ran.push_back("c"); });
    });
    loop.post([&] { ran.push_back("b"); });
    EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 3; }, 5s));
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

// The nested timer is armed at about 30 ms for 10 ms more, so it falls due near 40 ms, ahead of
// "late" at 60 ms. "negative" must follow "now": sorted by its raw deadline, a second in the past,
// it would come first.
TEST(RunLoop, FiresTimersByDeadlineThenByArmingOrder) {
    RunLoop loop;
    std::vector<std::string> ran;
    const auto note = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    const auto late = loop.after(60ms, note("late"));
    const auto tieFirst = loop.after(20ms, note("tie 1"));
    const auto tieSecond = loop.after(20ms, note("tie 2"));
    const auto now = loop.after(0s, note("now"));
    const auto negative = loop.after(-1s, note("negative")); // due at once, like 0
    // Lives outside the callback that fills it, since a handle local to the callback would cancel
    // its timer on return.
    std::unique_ptr<Timer> nested;
    const auto armsAnother = loop.after(30ms, [&] {
        ran.push_back("arms");
        nested = loop.after(10ms, note("nested"));
    });

    EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 7; }, 5s));
    const std::vector<std::string> expected = {"now",  "negative", "tie 1", "tie 2",
                                               "arms", "nested",   "late"};
    EXPECT_EQ(ran, expected);
}

TEST(RunLoop, InvalidatedTimersNeverRun) {
    std::vector<std::string> ran;
    // Declared before the block so that the handle is still there after the loop is destroyed.
    std::unique_ptr<Timer> outlivesLoop;
    {
        RunLoop loop;
        const auto invalidated = loop.after(10ms, [&] { ran.push_back("invalidated"); });
        invalidated->invalidate();
        invalidated->invalidate();                                  // twice is harmless
        loop.after(10ms, [&] { ran.push_back("handle dropped"); }); // handle destroyed at once

        // Both fall due together; the first cancels the second.
        std::unique_ptr<Timer> second;
        // The callback reaches the second handle by reference, so it may be created before that
        // handle is set. No timer fires until runUntil() below, and by then it is.
        const auto first = loop.after(20ms, [&] {
            ran.push_back("first");
            second->invalidate();
        });
        second = loop.after(20ms, [&] { ran.push_back("second"); });
        // Due after the 10 ms and 20 ms timers, so a cancelled one that still fired would already
        // be in the list when the marker ends the run.
        const auto marker = loop.after(50ms, [&] { ran.push_back("marker"); });

        outlivesLoop = loop.after(10s, [&] { ran.push_back("never"); });
        loop.runUntil([&] { return !ran.empty() && ran.back() == "marker"; }, 5s);
    }
    outlivesLoop->invalidate(); // the loop is gone: nothing to do, nothing to crash
    outlivesLoop.reset();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "marker"}));
}

// Only the loop's thread touches the inner vectors, so they need no lock. Order is checked within
// each poster's numbers, not between posters.
TEST(RunLoop, TakesPostsFromManyThreadsInEachThreadsOrder) {
    RunLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&loop, &seen, t] {
            for (int i = 0; i < kPosts; ++i) {
                loop.post([&seen, t, i] { seen[static_cast<std::size_t>(t)].push_back(i); });
            }
        });
    }
    // Joining happens on a thread of its own so that the loop can run while posts still arrive.
    // The quit is posted, not called directly, to queue it behind all 4 * 2000 = 8000 posts; a
    // direct quit could end the run with some left over.
    std::thread quitter([&] {
        for (auto& poster : posters) {
            poster.join();
        }
        // Posted after every other post, so run() has done them all when it returns.
        loop.post([&loop] { loop.quit(); });
    });
    loop.run();
    quitter.join();
    for (const auto& numbers : seen) {
        // The size is checked first, as the loop below indexes up to kPosts.
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(RunLoop, QuitFromAnotherThreadWakesASleepingRun) {
    RunLoop loop;
    const auto farAway = loop.after(3600s, [] {});
    // The pause gives run() time to fall asleep. A quit that came earlier would end the run too,
    // but without testing the wake-up.
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.quit();
    });
    loop.run(); // would sleep an hour without the wake-up
    quitter.join();

    loop.quit(); // a quit while not running ends the next run at once
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.run();
    EXPECT_FALSE(ran);
}

// runFor() goes on to its limit, past the 10 ms timer but far short of the 30 s one. runUntil()
// returns whether its condition was met, and looks at it even when given no time at all.
TEST(RunLoop, BoundedRunsStopAtTheirTime) {
    RunLoop loop;
    std::vector<std::string> ran;
    const auto inside = loop.after(10ms, [&] { ran.push_back("inside"); });
    const auto outside = loop.after(30s, [&] { ran.push_back("outside"); });
    loop.runFor(50ms);
    EXPECT_EQ(ran, std::vector<std::string>{"inside"});
    EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
    EXPECT_TRUE(loop.runUntil([] { return true; }, 0s));
}

// The jobs throw a standard exception and a plain int, which a handler for std::exception alone
// would miss. An exception that left the thread's function would terminate the program, so the
// third job running shows that the thread survived both.
TEST(WorkerThread, AJobThatThrowsEndsOnlyItself) {
    RunLoop loop;
    std::atomic<int> ran{0};
    {
        // Made inside the block so that the worker is destroyed before the loop its job posts to.
        const auto worker = makeWorkerThread();
        worker->run([] {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        worker->run([] { throw 7; });
        worker->run([&] {
            // Counted once the post is done, so the loop is not torn down under it.
            loop.post([] {});
            ++ran;
        });
        EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 1; }, 5s));
    }
    EXPECT_EQ(ran.load(), 1);
}

} // namespace
} // namespace fernpaste::net
