#pragma once

#include "client/net/MainLoop.h"

#include <memory>

namespace fernpaste::app {

class TimerHost;

// MainLoop on the Qt event loop of the thread that creates it (the GUI thread).
// Destroying it cancels every pending timer and drops posts that have not run yet.
class QtMainLoop final : public net::MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(std::function<void()> fn) override;
    std::unique_ptr<net::Timer> after(Seconds delay, std::function<void()> fn) override;

private:
    std::shared_ptr<TimerHost> host_;
};

} // namespace fernpaste::app
