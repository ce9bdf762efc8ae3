/*
 * Runs one private redis-server for tests and holds the spawn and redis-cli helpers that the
 * cluster fixture shares. The constructor makes the folder and calls start(), which returns once
 * the socket takes connections. pid_ is the state that start() and stop() go by: above zero means
 * a child is running. The folder and socket path outlive a stop, so a restart is reached at the
 * same address.
 */
#include "relayd/testing/RedisServerProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fernpaste::relayd {

namespace {

// A socket file alone does not prove that a server listens, so this makes a connection and drops
// it.
bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

RedisServerProcess::RedisServerProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fp-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for redis-server");
    }
    dir_ = pattern;
    socket_ = dir_ + "/redis.sock";
    start();
}

RedisServerProcess::~RedisServerProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void RedisServerProcess::start() {
    if (pid_ > 0) {
        return;
    }
    // Port 0 turns TCP off. Without daemonizing, the server stays the direct child whose id was
    // returned, so it can be signalled and reaped.
    std::vector<std::string> args = {"redis-server", "--port",      "0",      "--unixsocket",
                                     socket_,        "--save",      "",       "--appendonly",
                                     "no",           "--daemonize", "no",     "--dir",
                                     dir_,           "--loglevel",  "warning"};
    const pid_t pid = spawnQuietly(args);
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket_)) {
        int status = 0;
        // With WNOHANG a child that has already exited is noticed, and reaped, on the next round
        // instead of after the full ten seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            throw std::runtime_error("redis-server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The argv pointers lead into the strings of `args`, which is why it is taken by value and left
// unchanged until the spawn. Standard error is still inherited, and reaping the child is up to the
// caller.
pid_t spawnQuietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + args.front() + " (is it installed?)");
    }
    return pid;
}

std::string runRedisCli(const std::vector<std::string>& args) {
    std::string command = "redis-cli";
    for (const auto& arg : args) {
        command += " '";
        for (const char c : arg) {
            // A quote inside an argument closes the quoting, adds an escaped quote and opens it
            // again: it's becomes 'it'\''s'.
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += "'";
    }
    // Errors of redis-cli join the output, so callers see them as text.
    command += " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    return out;
}

std::string RedisServerProcess::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-s", socket_};
    all.insert(all.end(), args.begin(), args.end());
    return runRedisCli(all);
}

void RedisServerProcess::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here a second stop() does nothing and start() may spawn again. SIGKILL gives the server
    // no chance to remove its socket file, so that is done here.
    pid_ = -1;
    ::unlink(socket_.c_str());
}

} // namespace fernpaste::relayd
