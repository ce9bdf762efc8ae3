/*
 * Carries a signal from its handler to the Qt event loop through a socket pair. The handler writes
 * one byte to the first end; the notifier on the second drains it and calls onSignal_, where
 * ordinary code may run. If the pair cannot be made, no handler is installed.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fernpaste::app {

namespace {

// The one thing a signal handler may reach: the write end of the pipe.
volatile std::sig_atomic_t signalWriteFd = -1;

extern "C" void onTerminationSignal(int) {
    // write() may change errno while the interrupted code is still about to read it.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalWriteFd, &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        return;
    signalWriteFd = fds_[0];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char drained[16];
        // Non-blocking reads end the loop once empty; signals that pile up meanwhile share one
        // call.
        while (::read(fds_[1], drained, sizeof drained) > 0) {
        }
        if (onSignal_)
            onSignal_();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // Handlers are removed before the descriptors they write to are closed.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    signalWriteFd = -1;
    notifier_.reset();
    for (const int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

} // namespace fernpaste::app
