/*
 * Listens on a loopback port picked by the kernel and runs the test's script for each accepted
 * connection on a separate thread, closing the socket when the script returns. Request heads read
 * by a script go into a shared list under a mutex, where the test thread can wait for them.
 * Shutdown goes through a pipe: the destructor writes one byte that nobody reads, so the pipe
 * stays readable and ends the accept loop as well as the polling waits in readHead(), pause() and
 * waitForClose().
 */
#include "tests/net/ScriptedServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fernpaste::test {

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// caller owns the returned descriptor, which is bound but not yet listening.
int bindLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

Connection::Wait Connection::waitReadable(int timeoutMs) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    // The stop signal is looked at first, so it wins even when the socket has data too. A closed
    // or broken connection counts as ready, and the following recv() then reports it.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        return Wait::stopping;
    }
    return ready > 0 ? Wait::ready : Wait::timeout;
}

std::string Connection::readHead() {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The ten seconds apply to each byte, not to the whole head. A head cut short yields an
        // empty string and is not recorded.
        if (waitReadable(10'000) != Wait::ready) {
            return {};
        }
        // Byte by byte, so that nothing after the head is swallowed.
        const auto got = ::recv(fd_, buffer, 1, 0);
        if (got <= 0) {
            return {};
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    server_.record(head);
    return head;
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL makes a vanished peer show up as an error here instead of a SIGPIPE that
        // would kill the test process.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool Connection::pause(Seconds duration) {
    pollfd stop{server_.stopPipe_[0], POLLIN, 0};
    // poll() returns 0 only when the time ran out, so 0.25 s gives a wait of 250 ms and then true.
    return ::poll(&stop, 1, static_cast<int>(std::lround(duration.count() * 1000))) == 0;
}

bool Connection::waitForClose(Seconds patience) {
    // Fixed once, so a peer that keeps sending can't stretch the wait: each round polls only for
    // the time left.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || waitReadable(static_cast<int>(left)) != Wait::ready) {
            return false;
        }
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return true;
        }
    }
}

// The socket listens and the pipe exists before the accept thread starts, since that thread polls
// both. A client can connect as soon as the constructor returns.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listenFd_ = bindLoopback(port_);
    if (::listen(listenFd_, 64) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("listen");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    const char stop = 's';
    [[maybe_unused]] const auto written = ::write(stopPipe_[1], &stop, 1);
    // The accept thread is joined first because it alone adds to the worker list. The descriptors
    // are closed last, once no thread can still be polling them.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void ScriptedServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Counted before the script starts, so a script already sees its own connection in the
        // total.
        ++connections_;
        workers_.emplace_back([this, fd] {
            Connection connection(fd, *this);
            script_(connection);
            ::close(fd);
        });
    }
}

void ScriptedServer::record(std::string head) {
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(head));
    }
    recorded_.notify_all();
}

// Counts all heads since the server started, so it returns at once if enough have already come in.
bool ScriptedServer::waitForRequests(std::size_t count, Seconds patience) {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
}

std::vector<std::string> ScriptedServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::string ScriptedServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::uint16_t ScriptedServer::unusedPort() {
    std::uint16_t port = 0;
    ::close(bindLoopback(port));
    return port;
}

// Status 200 with "A: b\r\n" gives "HTTP/1.1 200 X\r\nA: b\r\n\r\n". The last CRLF is the blank
// line that ends the head, so header lines must not bring their own.
std::string responseHead(int status, std::string_view headerLines) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headerLines) + "\r\n";
}

} // namespace fernpaste::test
