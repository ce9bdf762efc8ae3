#include "relayd/LanAddress.h"
#include "relayd/Options.h"
#include "relayd/Relay.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for SIGTERM or SIGINT (or the end of standard input, if asked), then stops the
// relay; `done` wakes it when the relay ended on its own.
void watch(fernpaste::relayd::Relay& relay, int signals, int done, bool watchStdin) {
    std::array<pollfd, 3> fds{{{signals, POLLIN, 0}, {done, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    const nfds_t count = watchStdin ? 3 : 2;
    for (;;) {
        if (::poll(fds.data(), count, -1) < 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
        if (watchStdin && fds[2].revents != 0) {
            std::array<char, 256> buffer{};
            if (::read(STDIN_FILENO, buffer.data(), buffer.size()) <= 0) {
                break;
            }
        }
    }
    relay.stop();
}

} // namespace

int main(int argc, char** argv) {
    using namespace fernpaste::relayd;
    const auto parsed =
        parseOptions(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::cout << usageText;
        return 0;
    }
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "relayd: " << *error << "\n" << usageText;
        return 2;
    }
    Options options = std::get<Options>(parsed);
    if (options.lan) {
        const auto address = chooseLanAddress(interfaceAddresses());
        if (!address) {
            std::cerr << "relayd: no LAN address found; use --host and --public-origin\n";
            return 1;
        }
        options.host = "0.0.0.0";
        options.lanAddress = *address;
    }

    // Blocked before any thread starts, so that every thread inherits the mask and only the
    // watcher receives them; a dead client must not kill the relay through SIGPIPE.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    const Fd done(::eventfd(0, EFD_CLOEXEC));
    if (signals.get() < 0 || done.get() < 0) {
        std::cerr << "relayd: cannot set up signal handling\n";
        return 1;
    }

    Relay relay(options);
    std::string error;
    if (!relay.bind(error)) {
        std::cerr << "relayd: " << error << "\n";
        return 1;
    }
    std::cout << "relayd listening on " << relay.origin() << std::endl;
    if (options.lan) {
        std::cout << "phones on this network open " << relay.publicOrigin()
                  << "/ (plain http: anyone on the network can reach it)" << std::endl;
    }

    std::thread watcher(watch, std::ref(relay), signals.get(), done.get(), options.exitWithStdin);
    const bool ok = relay.run();
    const std::uint64_t one = 1;
    if (::write(done.get(), &one, sizeof one) != sizeof one) {
        std::terminate();
    }
    watcher.join();
    return ok ? 0 : 1;
}
