// Two relayd instances on one Redis, or on a Redis Cluster, behind a round-robin haproxy,
// with the real client: a room, its images, its events and its limits belong to the pair,
// not to one process.

#include "relayd/testing/RedisClusterProcess.h"
#include "relayd/testing/RedisServerProcess.h"
#include "tests/integration/LiveRelay.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fernpaste::testing {
namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// haproxy in the foreground, round robin over the given loopback ports; event streams stay
// open through it (server-side close per request, a long tunnel timeout).
class Haproxy {
public:
    explicit Haproxy(const std::vector<int>& backends) : port_(freePort()) {
        dir_ =
            std::filesystem::temp_directory_path() / ("fp-haproxy-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const auto config = dir_ / "haproxy.cfg";
        std::ofstream out(config);
        out << "global\n  maxconn 4000\n"
            << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 90s\n"
            << "  timeout server 90s\n  timeout tunnel 1h\n  option http-server-close\n"
            << "  retries 3\n  option redispatch\n"
            << "frontend relay\n  bind 127.0.0.1:" << port_ << "\n  default_backend relays\n"
            << "backend relays\n  balance roundrobin\n  option httpchk GET /healthz\n";
        for (std::size_t i = 0; i < backends.size(); ++i) {
            out << "  server r" << i << " 127.0.0.1:" << backends[i]
                << " check inter 300ms fall 1 rise 1\n";
        }
        out.close();
        std::vector<std::string> args = {"haproxy", "-db", "-q", "-f", config.string()};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "haproxy", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start haproxy (is it installed?)");
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!accepts(port_) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Haproxy() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Haproxy(const Haproxy&) = delete;
    Haproxy& operator=(const Haproxy&) = delete;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// Two relayd on one Redis URL (a single server or a cluster's seed) behind haproxy, and the
// real client.
class RelayPair {
protected:
    static std::vector<std::string> args(const std::string& url,
                                         const std::string& missRate = "0") {
        return {"--redis",       url, "--session-rate", "0",
                "--upload-rate", "0", "--miss-rate",    missRate};
    }

    explicit RelayPair(const std::string& url)
        : a(args(url)), b(args(url)), proxy({a.port(), b.port()}) {}

    void make(const std::string& origin,
              const RelayClient::Options& options = {.interval = 200ms}) {
        RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
        configuration.convert = [](std::span<const std::uint8_t> bytes) {
            return image::Conversion::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        };
        // The product's road: the bytes taken as they arrive, as they are.
        configuration.convertArriving = [](image::BytePipe& pipe) {
            const auto bytes = pipe.readAll();
            return bytes ? image::Conversion::of(*bytes) : image::Conversion::failedThisTime();
        };
        client = std::make_unique<RelayClient>(origin, std::move(configuration), options);
        client->onSession = [this](const std::string& code) { sessions.push_back(code); };
        client->onStatus = [](const std::string&) {};
        client->onMetadata = [](const RelayImage&) {};
        client->onImage = [this](const RelayImage&, const std::vector<std::uint8_t>& png) {
            images.emplace_back(png.begin(), png.end());
            return true;
        };
    }
    std::string pair() {
        client->start();
        EXPECT_TRUE(loop.runUntil([&] { return !sessions.empty(); }, 10s));
        return sessions.empty() ? std::string() : sessions.back();
    }
    bool connected() const { return RelayClientProbe(*client).sseConnected(); }
    // Paired through the balancer, the client gets an upload made on each instance.
    void uploadsOnEitherInstanceReachTheClient() {
        make(proxy.origin());
        const std::string code = pair();
        ASSERT_TRUE(wire::isPairingCode(code));
        // By the stream, or by the next poll (every 10 s while a stream is up) when the upload
        // came before the stream's instance had subscribed: either way within 20 s.
        ASSERT_EQ(a.upload(code, relayd::pngBytes("from a")).status, 201);
        ASSERT_TRUE(loop.runUntil([&] { return images.size() == 1; }, 20s));
        ASSERT_EQ(b.upload(code, relayd::pngBytes("from b")).status, 201);
        ASSERT_TRUE(loop.runUntil([&] { return images.size() == 2; }, 20s));
        EXPECT_EQ(images, (std::vector<std::string>{relayd::pngBytes("from a"),
                                                    relayd::pngBytes("from b")}));
    }

    relayd::RelaydProcess a;
    relayd::RelaydProcess b;
    Haproxy proxy;
    net::RunLoop loop;
    std::unique_ptr<RelayClient> client;
    std::vector<std::string> sessions;
    std::vector<std::string> images;
};

// Constructed before the pair that uses it.
struct OneRedis {
    relayd::RedisServerProcess redis;
};
struct OneCluster {
    relayd::RedisClusterProcess cluster;
};

class TwoRelays : public ::testing::Test, protected OneRedis, protected RelayPair {
protected:
    TwoRelays() : RelayPair(redis.url()) {}
};

class TwoRelaysOnACluster : public ::testing::Test, protected OneCluster, protected RelayPair {
protected:
    TwoRelaysOnACluster() : RelayPair(cluster.url()) {}
};

TEST_F(TwoRelaysOnACluster, ClientThroughTheBalancerGetsUploadsMadeOnEitherInstance) {
    uploadsOnEitherInstanceReachTheClient();
    EXPECT_EQ(sessions.size(), 1U);
}

TEST_F(TwoRelays, ClientThroughTheBalancerGetsUploadsMadeOnEitherInstance) {
    uploadsOnEitherInstanceReachTheClient();
    if (HasFatalFailure()) {
        return;
    }
    const std::string code = sessions.back();

    // An instance restarted (rooms live in Redis): the same code keeps working.
    a.restart();
    ASSERT_EQ(a.upload(code, relayd::pngBytes("after restart")).status, 201);
    ASSERT_TRUE(loop.runUntil([&] { return images.size() == 3; }, 15s));
    EXPECT_EQ(images.back(), relayd::pngBytes("after restart"));
    EXPECT_EQ(sessions.size(), 1U); // never paired anew
}

TEST_F(TwoRelays, InstanceKilledMidStreamMissesNoImage) {
    make(proxy.origin());
    const std::string code = pair();
    ASSERT_TRUE(loop.runUntil([&] { return connected(); }, 10s));
    // Whichever instance held the stream, the desktop ends up on the one left.
    a.kill();
    ASSERT_EQ(b.upload(code, relayd::pngBytes("while a is down")).status, 201);
    ASSERT_TRUE(loop.runUntil([&] { return !images.empty(); }, 15s));
    EXPECT_EQ(images, std::vector<std::string>{relayd::pngBytes("while a is down")});
    EXPECT_EQ(sessions.size(), 1U);
}

TEST_F(TwoRelays, StreamHeldByOneInstanceHearsAnUploadOnTheOther) {
    // Straight to instance a, polling only every 30 s: a quick delivery came by the stream.
    make(a.origin(), {.interval = 30s, .fallbackInterval = 30s});
    const std::string code = pair();
    ASSERT_TRUE(loop.runUntil([&] { return connected(); }, 10s));
    // The stream is open before its instance's subscription reaches Redis; wait for that.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return redis.cli({"PUBSUB", "NUMSUB", "fp:{" + code + "}:events"}).find("\n1") !=
                   std::string::npos;
        },
        10s));
    const auto sent = Clock::now();
    ASSERT_EQ(b.upload(code, relayd::pngBytes("over the stream")).status, 201);
    ASSERT_TRUE(loop.runUntil([&] { return !images.empty(); }, 10s));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
}

TEST_F(TwoRelays, RedisLostAnswers503AndServiceReturnsByItself) {
    const std::string code = a.createRoom();
    redis.stop();
    const auto lost = Clock::now();
    EXPECT_EQ(b.get("/api/room/" + code + "/latest?meta=1").status, 503);
    EXPECT_EQ(a.post("/api/session").status, 503);
    EXPECT_LT(Clock::now() - lost, std::chrono::seconds(2));
    redis.start(); // empty: this Redis keeps nothing on disk
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (status != 201 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = b.post("/api/session").status;
    }
    EXPECT_EQ(status, 201);
    EXPECT_EQ(a.get("/api/room/" + code + "/latest?meta=1").status, 404);
}

TEST(TwoRelaysLimits, MissesSpreadOverBothInstancesAreCountedOnce) {
    relayd::RedisServerProcess redis;
    relayd::RelaydProcess a({"--redis", redis.url(), "--miss-rate", "4"});
    relayd::RelaydProcess b({"--redis", redis.url(), "--miss-rate", "4"});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ((i % 2 == 0 ? a : b).get("/api/room/000000/latest?meta=1").status, 404);
    }
    EXPECT_EQ(a.get("/api/room/000000/latest?meta=1").status, 429);
    EXPECT_EQ(b.get("/api/room/000000/latest?meta=1").status, 429);
}

} // namespace
} // namespace fernpaste::testing
