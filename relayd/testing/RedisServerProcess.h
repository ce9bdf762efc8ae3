#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fernpaste::relayd {

// A private redis-server child on a unix socket in a fresh temporary folder, with nothing
// saved to disk. stop() and the destructor stop it by its process id and reap it; start()
// brings it back on the same socket, empty. Errors throw std::runtime_error.
class RedisServerProcess {
public:
    RedisServerProcess();
    ~RedisServerProcess();
    RedisServerProcess(const RedisServerProcess&) = delete;
    RedisServerProcess& operator=(const RedisServerProcess&) = delete;

    void start();
    void stop();
    bool running() const { return pid_ > 0; }
    const std::string& socketPath() const { return socket_; }
    std::string url() const { return "unix:" + socket_; }
    pid_t pid() const { return pid_; }
    // What redis-cli prints for one command to this server.
    std::string cli(const std::vector<std::string>& args) const;

private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Starts args[0] from PATH with these arguments, its standard output thrown away.
pid_t spawnQuietly(std::vector<std::string> args);

// Runs redis-cli with these arguments (each quoted for the shell) and returns its output.
std::string runRedisCli(const std::vector<std::string>& args);

} // namespace fernpaste::relayd
