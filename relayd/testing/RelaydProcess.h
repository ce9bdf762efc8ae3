#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace fernpaste::relayd {

// One HTTP exchange with the relay; status 0 means no response arrived.
struct HttpReply {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers; // names in lower case

    std::string header(std::string_view name) const; // "" when absent
};

// The relayd binary as a child process on an ephemeral loopback port, with the test
// controls on. The child exits with its parent (its standard input is a pipe from us), and
// stop() and the destructor always reap it. Errors throw std::runtime_error.
class RelaydProcess {
public:
    // `args` follow the defaults "--port 0 --threads 16" and "--test-control" (unless
    // `testControl` is false) and win over them.
    explicit RelaydProcess(std::vector<std::string> args = {}, bool testControl = true);
    ~RelaydProcess();
    RelaydProcess(const RelaydProcess&) = delete;
    RelaydProcess& operator=(const RelaydProcess&) = delete;

    const std::string& origin() const { return origin_; } // http://127.0.0.1:PORT
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // SIGTERM, then waits; returns the exit status (128 + signal if it was killed).
    int stop();
    // SIGKILL, then waits: a relay that vanishes without closing anything.
    void kill();
    // Stops it if it runs and starts it again on the same port, with no rooms.
    void restart();

    HttpReply get(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
    HttpReply post(const std::string& path, const std::string& body = {},
                   const std::string& contentType = "application/octet-stream") const;

    // The phone and the receiver in one call each.
    std::string createRoom() const; // the code of a new room
    HttpReply upload(const std::string& code, const std::string& bytes,
                     const std::string& mime = "image/png") const;

    // Test controls; each throws unless the relay accepted it.
    // `query` as for POST /_test/fault, e.g. "endpoint=meta&status=500&count=1".
    void fault(const std::string& query) const;
    void clearFaults() const;
    void dropRoom(const std::string& code) const;
    void closeStreams() const;
    void pause() const;
    void resume() const;
    // Stores exactly `size` bytes (`payload`, cut or padded) as the room's latest image.
    void setImage(const std::string& code, std::size_t size, const std::string& mime = "image/png",
                  const std::string& payload = {}) const;
    void archive(const std::string& code, const std::string& status, const std::string& url = {},
                 const std::string& error = {}) const;
    // Request counts per endpoint (session, meta, image, events, upload, hosted, page),
    // notModified, rateLimited, refusedWhilePaused, openStreams, rooms.
    std::map<std::string, std::uint64_t> stats() const;
    std::uint64_t stat(const std::string& name) const;

private:
    void start(int port);
    int waitForExit();
    void control(const std::string& pathAndQuery, const std::string& body = {}) const;

    std::vector<std::string> args_;
    bool testControl_ = true;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
    std::string origin_;
};

// Percent-encodes a query value.
std::string urlEncode(std::string_view text);

} // namespace fernpaste::relayd
