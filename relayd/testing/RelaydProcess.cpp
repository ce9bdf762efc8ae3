/*
 * Runs the relayd binary as a child for tests and talks to it over HTTP. start() spawns it with
 * pipes on its stdin and stdout and reads the first line to learn the origin, which the requests
 * then use. Room and upload calls take the public API, while faults, pauses, archive states and
 * statistics go through paths under /_test/. stop() and kill() both end in waitForExit(), which
 * reaps the child and closes the pipes, so that restart() can start again on the same port.
 */
#include "relayd/testing/RelaydProcess.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fernpaste::relayd {

namespace {

constexpr auto startTimeout = std::chrono::seconds(10);
constexpr auto stopTimeout = std::chrono::seconds(10);

// Resets the caller's variable, so that closing twice cannot hit a descriptor number that has
// since been reused.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// True for empty text as well, so callers check the length themselves.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
        // tolower is undefined for negative values, which a plain char may hold, hence the cast.
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return s;
}

HttpReply toReply(const httplib::Result& result) {
    HttpReply reply;
    // Without any response, as when the connection is refused, the caller gets a default reply and
    // no exception.
    if (!result) {
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    for (const auto& [name, value] : result->headers) {
        // Names are stored in lower case, and HttpReply::header() lowers what it is asked for, so
        // the case sent does not matter.
        reply.headers.emplace(lower(name), value);
    }
    return reply;
}

// Made anew for each request, so no connection is carried over a restart of the child.
httplib::Client client(const std::string& origin) {
    httplib::Client c(origin);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    c.set_write_timeout(30);
    return c;
}

} // namespace

std::string HttpReply::header(std::string_view name) const {
    const auto it = headers.find(lower(std::string(name)));
    return it == headers.end() ? std::string() : it->second;
}

// Keeps letters, digits and - _ . ~ and writes every other byte as a percent sign and two hex
// digits. A slash is 0x2F: the high half gives 2, the low half 15, so it becomes %2F.
std::string urlEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4U];
            out += hex[u & 15U];
        }
    }
    return out;
}

RelaydProcess::RelaydProcess(std::vector<std::string> args, bool testControl)
    : args_(std::move(args)), testControl_(testControl) {
    // Port 0 lets the system pick a free port; start() reads the real one from the child's first
    // line.
    start(0);
}

RelaydProcess::~RelaydProcess() {
    try {
        stop();
    } catch (...) { // NOLINT(bugprone-empty-catch): a destructor must not throw
    }
}

// Returns once relayd has named its origin, and throws otherwise. Must not be called while a child
// runs, since it overwrites the process id and both pipe ends.
void RelaydProcess::start(int port) {
    // A test needs few connections at once, and each idle worker costs time at exit under
    // the sanitizers.
    std::vector<std::string> argv = {RELAYD_PATH,         "--port",    std::to_string(port),
                                     "--exit-with-stdin", "--threads", "16"};
    if (testControl_) {
        argv.emplace_back("--test-control");
    }
    argv.insert(argv.end(), args_.begin(), args_.end());
    if (port != 0) {
        // A restart keeps the port even if the caller's own options named another.
        argv.insert(argv.end(), {"--port", std::to_string(port)});
    }
    std::vector<char*> cargv;
    for (auto& arg : argv) {
        cargv.push_back(arg.data());
    }
    cargv.push_back(nullptr);

    // Close-on-exec keeps these ends out of the child; the copies made by dup2 below do not carry
    // the flag and stay open. As this process alone holds the writing end of `in`, the child's
    // stdin reaches its end when this process ends, however that happens.
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> in{-1, -1};
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(in.data(), O_CLOEXEC) != 0) {
        closeFd(out[0]);
        closeFd(out[1]);
        throw std::runtime_error("relayd: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A child inherits blocked and ignored signals. Were SIGTERM blocked in the test program,
    // stop() would wait out its limit and then kill, so the child starts with an empty mask and
    // default handling of these three.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the defaults set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, &attributes, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must be closed here. With a writing end of stdout still open in this
    // process, read() below would never see the end of a child that died early.
    closeFd(out[1]);
    closeFd(in[0]);
    if (spawned != 0) {
        closeFd(out[0]);
        closeFd(in[1]);
        throw std::runtime_error(std::string("relayd: cannot start ") + RELAYD_PATH);
    }
    // Stored before the wait below, because kill() needs them to clean up when that wait fails.
    pid_ = pid;
    stdoutFd_ = out[0];
    stdinFd_ = in[1];

    // The first line names the origin; nothing else comes on stdout.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    // The line may arrive in pieces. Each poll gets the time that is left, so the whole wait keeps
    // to one deadline.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{stdoutFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            kill();
            throw std::runtime_error("relayd: no listening line in time");
        }
        std::array<char, 256> buffer{};
        const ssize_t n = ::read(stdoutFd_, buffer.data(), buffer.size());
        // Zero means that the child closed its stdout, which it does by exiting.
        if (n <= 0) {
            kill();
            throw std::runtime_error("relayd: exited before listening");
        }
        line.append(buffer.data(), static_cast<std::size_t>(n));
    }
    static constexpr std::string_view prefix = "relayd listening on ";
    const std::string origin =
        line.substr(0, line.size() - 1).substr(std::min(prefix.size(), line.size() - 1));
    const std::size_t colon = origin.rfind(':');
    const std::string portText =
        colon == std::string::npos ? std::string() : origin.substr(colon + 1);
    // The line break must be the last character read, so extra output fails too. At most five
    // digits keep stoi within range.
    if (!line.starts_with(prefix) || line.find('\n') != line.size() - 1 ||
        !origin.starts_with("http://") || portText.empty() || portText.size() > 5 ||
        !allDigits(portText)) {
        kill();
        throw std::runtime_error("relayd: unexpected first line: " + line);
    }
    origin_ = origin;
    port_ = std::stoi(portText);
}

// Expects that a signal was sent already. Polls every 5 ms so that a child which does not go can
// be killed at the deadline, and returns its exit code.
int RelaydProcess::waitForExit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + stopTimeout;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // An interrupted call is tried again; any other error means that there is no child left to
        // wait for.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cleared together with the pipes, so a later stop() or kill() returns at once. Stdin stays
    // open until this point, so the child ends by the signal and not by the end of its input.
    pid_ = -1;
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // The shell's convention for a death by signal: SIGKILL is 9, which gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Asks with SIGTERM and returns the exit code, so a test can check a clean shutdown; -1 when
// nothing runs.
int RelaydProcess::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    return waitForExit();
}

void RelaydProcess::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    waitForExit();
}

void RelaydProcess::restart() {
    stop();
    // stop() leaves port_ as it was, so the origin known to clients stays the same.
    start(port_);
}

HttpReply
RelaydProcess::get(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers) const {
    auto c = client(origin_);
    // Headers may hold the same name more than once, so repeated pairs are all sent.
    httplib::Headers h;
    for (const auto& [name, value] : headers) {
        h.emplace(name, value);
    }
    return toReply(c.Get(path, h));
}

HttpReply RelaydProcess::post(const std::string& path, const std::string& body,
                              const std::string& contentType) const {
    auto c = client(origin_);
    return toReply(c.Post(path, body, contentType));
}

std::string RelaydProcess::createRoom() const {
    // The body must begin {"code":"123456". The opening is 9 characters long, so the digits sit at
    // 9 to 14 and the closing quote at 15. A code of another length leaves the text empty, and the
    // check below throws.
    const HttpReply reply = post("/api/session");
    static constexpr std::string_view open = "{\"code\":\"";
    // The code first, then whatever else the reply carries (the pairing link).
    const std::string code =
        reply.body.size() >= open.size() + 7 && reply.body[open.size() + 6] == '"'
            ? reply.body.substr(open.size(), 6)
            : std::string();
    if (reply.status != 201 || !reply.body.starts_with(open) || code.size() != 6 ||
        !allDigits(code)) {
        throw std::runtime_error("relayd: session creation gave " + std::to_string(reply.status) +
                                 " " + reply.body);
    }
    return code;
}

// Hands back the reply whatever its status, so a test can look at a refusal. The code goes into
// the path as it is, unlike in the control calls, which encode it.
HttpReply RelaydProcess::upload(const std::string& code, const std::string& bytes,
                                const std::string& mime) const {
    return post("/api/room/" + code + "/upload", bytes, mime);
}

// Throws on any status outside 200 to 299, so a test stops where its setup failed and not at some
// later check.
void RelaydProcess::control(const std::string& pathAndQuery, const std::string& body) const {
    const HttpReply reply = post(pathAndQuery, body);
    if (reply.status < 200 || reply.status >= 300) {
        throw std::runtime_error("relayd: " + pathAndQuery + " gave " +
                                 std::to_string(reply.status) + " " + reply.body);
    }
}

void RelaydProcess::fault(const std::string& query) const {
    // The query is passed on unchanged; the caller encodes any values in it.
    control("/_test/fault?" + query);
}
void RelaydProcess::clearFaults() const {
    control("/_test/clear");
}
void RelaydProcess::dropRoom(const std::string& code) const {
    control("/_test/drop_room?code=" + urlEncode(code));
}
void RelaydProcess::closeStreams() const {
    control("/_test/close_streams");
}
void RelaydProcess::pause() const {
    control("/_test/pause");
}
void RelaydProcess::resume() const {
    control("/_test/resume");
}

void RelaydProcess::setImage(const std::string& code, std::size_t size, const std::string& mime,
                             const std::string& payload) const {
    // The size travels in the query and the payload as the body, and nothing here ties one to the
    // other. The type needs encoding for its slash: image/png becomes image%2Fpng.
    control("/_test/set_image?code=" + urlEncode(code) + "&bytes=" + std::to_string(size) +
                "&mime=" + urlEncode(mime),
            payload);
}

void RelaydProcess::archive(const std::string& code, const std::string& status,
                            const std::string& url, const std::string& error) const {
    std::string query = "/_test/archive?code=" + urlEncode(code) + "&status=" + urlEncode(status);
    // Empty text means not given: the parameter is left out instead of being sent with no value.
    if (!url.empty()) {
        query += "&url=" + urlEncode(url);
    }
    if (!error.empty()) {
        query += "&error=" + urlEncode(error);
    }
    control(query);
}

// Reads the reply without a JSON parser, so it relies on whole numbers without a sign; a value
// that does not start with a digit makes stoull throw. From {"a":2,"b":10} the first round takes
// the name a and the digit 2, and the next search starts at the comma.
std::map<std::string, std::uint64_t> RelaydProcess::stats() const {
    const HttpReply reply = get("/_test/stats");
    if (reply.status != 200) {
        throw std::runtime_error("relayd: stats gave " + std::to_string(reply.status));
    }
    std::map<std::string, std::uint64_t> counts;
    // A flat object of "name":number pairs.
    std::size_t at = 0;
    while ((at = reply.body.find('"', at)) != std::string::npos) {
        const std::size_t end = reply.body.find("\":", at + 1);
        if (end == std::string::npos) {
            break;
        }
        const std::string name = reply.body.substr(at + 1, end - at - 1);
        std::size_t digits = end + 2;
        while (digits < reply.body.size() &&
               std::isdigit(static_cast<unsigned char>(reply.body[digits])) != 0) {
            ++digits;
        }
        counts[name] = std::stoull(reply.body.substr(end + 2, digits - end - 2));
        // Going on after the digits makes the next quote found the opening one of the next name.
        at = digits;
    }
    return counts;
}

// Fetches all figures afresh on each call. An unknown name throws, since a zero would let a
// misspelt one pass for a real count.
std::uint64_t RelaydProcess::stat(const std::string& name) const {
    const auto counts = stats();
    const auto it = counts.find(name);
    if (it == counts.end()) {
        throw std::runtime_error("relayd: no statistic " + name);
    }
    return it->second;
}

} // namespace fernpaste::relayd
