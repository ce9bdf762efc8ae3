#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace fernpaste::app {

// Turns SIGTERM and SIGINT into a call on the main thread, so that a signal ends the
// program the way the quit command does. One instance per process.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    int fds_[2] = {-1, -1};
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace fernpaste::app
