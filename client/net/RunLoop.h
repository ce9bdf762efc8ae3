#pragma once
// A plain main loop on the standard library: the real MainLoop for relayd, the integration
// tests and the benchmarks. The thread that calls run(), runFor() or runUntil() is its main
// thread; it sleeps until the next timer falls due or something is posted.

#include "client/net/MainLoop.h"

#include <chrono>
#include <functional>
#include <memory>

namespace fernpaste::net {

class RunLoop final : public MainLoop {
public:
    RunLoop();
    ~RunLoop() override;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void post(std::function<void()> fn) override;
    // Also safe from other threads. A handle that outlives the loop is inert.
    std::unique_ptr<Timer> after(Seconds delay, std::function<void()> fn) override;

    // Runs posted functions and due timers until quit(). A quit() that arrives while the
    // loop is not running ends the next run at once.
    void run();
    // Any thread.
    void quit();
    // Runs for `duration`, or until quit(); everything due within that time runs.
    void runFor(Seconds duration);
    // Runs until `done()` holds (checked before the first and after every function run),
    // `timeout` passes, or quit(). Returns done().
    bool runUntil(const std::function<bool()>& done, Seconds timeout);

private:
    struct Core;
    using Clock = std::chrono::steady_clock;
    bool runUntilDeadline(const std::function<bool()>& done, Clock::time_point deadline);

    std::shared_ptr<Core> core_;
};

} // namespace fernpaste::net
