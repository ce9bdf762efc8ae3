/*
 * Runs the relay as a process: options are parsed, the relay is built and checked step by step,
 * and then a single event loop runs until something stops it. SIGTERM, SIGINT and, if asked for,
 * the end of standard input all lead to the same stop call. Readiness is announced to systemd only
 * once TLS, the listening socket and the store have each succeeded.
 */
#include "relayd/LanAddress.h"
#include "relayd/Options.h"
#include "relayd/Relay.h"

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <span>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <variant>

namespace {

namespace asio = boost::asio;

// Reads standard input until its end, then stops the relay: the parent is gone.
void watchStdin(asio::posix::stream_descriptor& input, std::array<char, 256>& buffer,
                fernpaste::relayd::Relay& relay) {
    input.async_read_some(asio::buffer(buffer),
                          [&](const boost::system::error_code& ec, std::size_t) {
                              // The end of input arrives here as an error code too. A cancelled
                              // read comes from this side, so it must not stop the relay.
                              if (ec) {
                                  if (ec != asio::error::operation_aborted) {
                                      relay.stop();
                                  }
                                  return;
                              }
                              // Each read completes once, so it is started again; whatever was
                              // read is dropped.
                              watchStdin(input, buffer, relay);
                          });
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
    if (std::holds_alternative<VersionRequested>(parsed)) {
        std::cout << "relayd " << RELAYD_VERSION << "\n";
        return 0;
    }
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "relayd: " << *error << "\n" << usageText;
        return 2;
    }
    // A copy, because the parsed value is const and the LAN choice below changes it before the
    // relay is built.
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
    // A dead client must not kill the relay.
    std::signal(SIGPIPE, SIG_IGN);

    Relay relay(options);
    std::string error;
    if (!relay.loadTls(error) || !relay.bind(error)) {
        std::cerr << "relayd: " << error << "\n";
        return 1;
    }
    if (!relay.reachStore(error)) {
        std::cerr << "relayd: " << error << "\n";
        return 1;
    }
    // Declared after the relay, like the objects below, so they are destroyed before the loop they
    // are tied to.
    asio::signal_set signals(relay.io(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            sd_notify(0, "STOPPING=1");
            relay.stop();
        }
    });
    // SIGHUP reads the certificate again (and is harmless without one). Only the outcome is
    // reported: systemd's status line and the reload counters of /metrics.
    asio::signal_set reload(relay.io(), SIGHUP);
    // A signal wait fires once, so the handler has to start the next one. It calls itself by
    // reference, which holds because this function outlives the run of the loop.
    std::function<void()> awaitReload = [&] {
        reload.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            std::string status;
            relay.reloadTls(status);
            sd_notifyf(0, "STATUS=%s", status.c_str());
            awaitReload();
        });
    };
    awaitReload();
    std::unique_ptr<asio::posix::stream_descriptor> input;
    std::array<char, 256> buffer{};
    if (options.exitWithStdin) {
        // The descriptor object closes what it owns, so it gets a duplicate and standard input
        // itself stays open.
        input = std::make_unique<asio::posix::stream_descriptor>(relay.io(), ::dup(STDIN_FILENO));
        watchStdin(*input, buffer, relay);
    }
    std::cout << "relayd listening on " << relay.origin() << std::endl;
    if (options.lan) {
        std::cout << "phones on this network open " << relay.publicOrigin() << "/"
                  << (relay.secure() ? "" : " (plain http: anyone on the network can reach it)")
                  << std::endl;
    }
    sd_notify(0, "READY=1");
    relay.run();
    return 0;
}
