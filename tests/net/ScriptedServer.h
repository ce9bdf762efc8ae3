#pragma once
// A loopback HTTP peer whose every byte a test writes by hand: each accepted connection runs
// the test's script on a thread of its own. Nothing is parsed beyond the request head.

#include "base/Seconds.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fernpaste::test {

class ScriptedServer;

class Connection {
public:
    Connection(int fd, ScriptedServer& server) : fd_(fd), server_(server) {}
    // The request head up to its blank line; empty if the peer closed or the server stops.
    std::string readHead();
    // False once the peer is gone.
    bool send(std::string_view bytes);
    // Waits up to `duration` (less if the server stops); false if the server is stopping.
    bool pause(Seconds duration);
    // Reads and drops until the peer closes. True if it did within `patience`.
    bool waitForClose(Seconds patience);

private:
    // Polls the socket for input alongside the server's stop signal.
    enum class Wait { ready, timeout, stopping };
    Wait waitReadable(int timeoutMs);

    int fd_;
    ScriptedServer& server_;
};

class ScriptedServer {
public:
    using Script = std::function<void(Connection&)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const;
    // True once `count` request heads have been read.
    bool waitForRequests(std::size_t count, Seconds patience);

    // A port on which nothing listens (bound once, then released).
    static std::uint16_t unusedPort();

private:
    friend class Connection;
    void acceptLoop();
    void record(std::string head);

    Script script_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable recorded_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_; // accept thread only, joined after it ends
    std::thread acceptor_;
};

// The head of a response with `status` and extra header lines, each ending in CRLF.
std::string responseHead(int status, std::string_view headerLines = {});

} // namespace fernpaste::test
