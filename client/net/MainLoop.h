#pragma once

#include "base/Seconds.h"

#include <functional>
#include <memory>

namespace fernpaste::net {

// A one-shot timer armed on a MainLoop. Invalidating it (or destroying the handle)
// guarantees the action will not run afterwards. Main thread only.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
};

// The thread that owns all client and controller state.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Thread-safe. Functions run on the main thread, in posting order.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread only. Runs fn once after `delay` unless the timer is invalidated first; a
    // delay of zero or less (or NaN) falls due at once.
    virtual std::unique_ptr<Timer> after(Seconds delay, std::function<void()> fn) = 0;
};

} // namespace fernpaste::net
