// relayd on a real Redis as an operator's bad day goes: error replies, a hung server, codes
// that are not codes, rooms that expired while no relayd ran; and on a Redis Cluster of
// three primaries with a replica each, two relayd sharing rooms and events through a
// failover.
#include "relayd/redis/RedisSlot.h"
#include "relayd/testing/RedisClusterProcess.h"
#include "relayd/testing/RedisServerProcess.h"
#include "tests/relayd/RelaydTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace fernpaste::relayd::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks until `status` comes back; the last status seen.
int awaitStatus(const std::function<HttpReply()>& ask, int status,
                std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int seen = ask().status;
    while (seen != status && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        seen = ask().status;
    }
    return seen;
}

struct Probe {
    std::string name;
    std::function<HttpReply(const Relayd&, const std::string& code)> ask;
};

const std::vector<Probe>& everyRoute() {
    static const std::vector<Probe> probes = {
        {"meta", [](const Relayd& r, const std::string& c) { return r.get(metaPath(c)); }},
        {"image", [](const Relayd& r, const std::string& c) { return r.get(imagePath(c)); }},
        {"events", [](const Relayd& r, const std::string& c) { return r.get(eventsPath(c)); }},
        {"upload",
         [](const Relayd& r, const std::string& c) { return r.upload(c, pngBytes("p")); }},
        {"status",
         [](const Relayd& r, const std::string& c) { return r.get("/api/room/" + c + "/status"); }},
    };
    return probes;
}

TEST(RelaydRedisFaults, ErrorRepliesAndAHungRedisAre503NeverAMissingRoom) {
    RedisServerProcess redis;
    Relayd relay({"--redis", redis.url(), "--redis-timeout", "1", "--upload-rate", "0"});
    const std::string code = relay.createRoom();
    ASSERT_EQ(relay.upload(code, pngBytes(std::string(1U << 20U, 'x'))).status, 201);

    // Out of memory: every write is an error reply.
    redis.cli({"CONFIG", "SET", "maxmemory", "1mb"});
    for (const auto& probe : everyRoute()) {
        SCOPED_TRACE(probe.name);
        const HttpReply reply = probe.ask(relay, code);
        EXPECT_NE(reply.status, 404);
        if (probe.name != "status") { // a read-only look may still be answered
            EXPECT_EQ(reply.status, 503);
            EXPECT_FALSE(reply.header("retry-after").empty());
        }
    }
    const HttpReply session = relay.post("/api/session");
    EXPECT_EQ(session.status, 503);
    EXPECT_FALSE(session.header("retry-after").empty());
    redis.cli({"CONFIG", "SET", "maxmemory", "0"});
    EXPECT_EQ(relay.get(metaPath(code)).status, 200);

    // Stopped with its socket open: the command time-out answers, and service comes back.
    ::kill(redis.pid(), SIGSTOP);
    const auto stopped = Clock::now();
    const HttpReply hung = relay.get(metaPath(code));
    EXPECT_EQ(hung.status, 503);
    EXPECT_FALSE(hung.header("retry-after").empty());
    EXPECT_LT(Clock::now() - stopped, 3s); // the 1 s time-out, and a loaded machine
    EXPECT_EQ(relay.post("/api/session").status, 503);
    ::kill(redis.pid(), SIGCONT);
    EXPECT_EQ(awaitStatus([&] { return relay.get(metaPath(code)); }, 200, 10s), 200);
}

TEST(RelaydRedisFaults, CodesThatAreNotSixDigitsReachNoKey) {
    RedisServerProcess redis;
    Relayd relay({"--redis", redis.url(), "--miss-rate", "0"});
    const std::string live = relay.createRoom();
    for (const std::string bad :
         {"12345", "1234567", "12a456", "%7Bx%7D", "1%7D2345", "12345%00"}) {
        for (const auto& probe : everyRoute()) {
            SCOPED_TRACE(bad + " " + probe.name);
            EXPECT_EQ(probe.ask(relay, bad).status, 404);
        }
    }
    // Every key is a room's ({six digits}), the accounts' or a limit's.
    std::istringstream keys(redis.cli({"--scan"}));
    std::string key;
    int seen = 0;
    while (std::getline(keys, key)) {
        ++seen;
        SCOPED_TRACE(key);
        if (key.starts_with("fp:{")) {
            const std::string tag = key.substr(4, key.find('}') - 4);
            EXPECT_TRUE(
                tag == "fp-accounts" ||
                (tag.size() == 6 && tag.find_first_not_of("0123456789") == std::string::npos));
        } else {
            EXPECT_TRUE(key.starts_with("fp:limit:") || key.starts_with("fp:hosted:"));
        }
    }
    EXPECT_GT(seen, 0);
    EXPECT_EQ(relay.get(metaPath(live)).status, 200);
}

TEST(RelaydRedisFaults, RoomsThatExpiredWhileNoRelaydRanLeaveTheAccounts) {
    RedisServerProcess redis;
    Relayd relay({"--redis", redis.url(), "--max-rooms", "5", "--room-idle", "1", "--session-rate",
                  "0", "--client-rooms", "0"});
    std::vector<std::string> codes;
    for (int i = 0; i < 5; ++i) {
        codes.push_back(relay.createRoom());
    }
    EXPECT_EQ(relay.post("/api/session").status, 503); // full
    relay.stop();
    std::this_thread::sleep_for(3s); // the room keys expire (twice the idle time)
    relay.restart();
    EXPECT_EQ(awaitStatus([&] { return relay.post("/api/session"); }, 201, 5s), 201);
    for (const auto& code : codes) {
        EXPECT_EQ(relay.get(metaPath(code)).status, 404);
    }
    // The five new rooms fit again: the counts went back to what exists.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(relay.post("/api/session").status, 201);
    }
    EXPECT_EQ(relay.post("/api/session").status, 503);
}

std::vector<std::string> clusterArgs(const RedisClusterProcess& cluster) {
    return {"--redis",     cluster.url(), "--session-rate", "0", "--upload-rate", "0",
            "--miss-rate", "0",           "--client-rooms", "0"};
}

TEST(RelaydCluster, TwoRelaydShareRoomsAndEventsAndOutliveAFailover) {
    RedisClusterProcess cluster;
    Relayd a(clusterArgs(cluster));
    Relayd b(clusterArgs(cluster));
    std::vector<std::string> codes;
    std::set<int> shards;
    for (int i = 0; i < 30; ++i) {
        codes.push_back((i % 2 == 0 ? a : b).createRoom());
        shards.insert(cluster.primaryOf("fp:{" + codes.back() + "}:room"));
    }
    EXPECT_EQ(shards.size(), 3U); // spread over every primary
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ((i % 2 == 0 ? b : a).get(metaPath(codes[i])).status, 200) << codes[i];
    }

    // A stream on one relayd hears an upload made on the other, over its room's shard only.
    const std::string code = codes.front();
    const int primary = cluster.primaryOf("fp:{" + code + "}:room");
    StreamReader stream(a.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    const auto subscribed = [&] {
        return cluster.cli(primary, {"PUBSUB", "SHARDNUMSUB", "fp:{" + code + "}:events"})
                   .find("\n1") != std::string::npos;
    };
    const auto deadline = Clock::now() + 5s;
    while (!subscribed() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(subscribed());
    ASSERT_EQ(b.upload(code, pngBytes("across")).status, 201);
    EXPECT_TRUE(stream.waitFor("event: image"));

    // Another room's slot moves to another primary while both relayd serve it: its keys
    // first (the old primary answers ASK), then the slot (MOVED).
    const std::string moving = codes[1];
    const int slot = redis::slotOf(moving);
    const int from = cluster.primaryOf("fp:{" + moving + "}:room");
    int to = 0;
    for (const int shard : shards) {
        to = shard != from && shard != primary ? shard : to;
    }
    ASSERT_EQ(a.upload(moving, pngBytes("before")).status, 201); // every key of the room
    StreamReader follower(b.origin(), eventsPath(moving));
    ASSERT_EQ(follower.status(), 200);
    cluster.migrate(slot, from, to);
    for (const Relayd* relay : {&a, &b}) {
        EXPECT_EQ(relay->get(metaPath(moving)).status, 200) << "while migrating";
    }
    EXPECT_EQ(b.upload(moving, pngBytes("asked")).status, 201);
    cluster.settle(slot, to);
    // The stream's subscription follows the slot to its new primary.
    const auto listened = [&] {
        return cluster.cli(to, {"PUBSUB", "SHARDNUMSUB", "fp:{" + moving + "}:events"})
                   .find("\n1") != std::string::npos;
    };
    for (const Relayd* relay : {&a, &b}) {
        const HttpReply image = relay->get(imagePath(moving));
        ASSERT_EQ(image.status, 200) << "moved";
        simdjson::dom::parser parser;
        EXPECT_EQ(decodeBase64(std::string_view(parseJson(parser, image.body)["image"]["data"])),
                  pngBytes("asked"));
    }
    const auto settled = Clock::now();
    while (!listened() && Clock::now() - settled < 10s) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listened());
    const auto events = [&] {
        const std::string body = follower.body();
        std::size_t count = 0;
        for (auto at = body.find("event: image"); at != std::string::npos;
             at = body.find("event: image", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::size_t heard = events();
    ASSERT_EQ(a.upload(moving, pngBytes("followed")).status, 201);
    const auto uploaded = Clock::now();
    while (events() == heard && Clock::now() - uploaded < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(events(), heard);

    // The room's primary dies: its replica takes over, both relayd serve every room again.
    cluster.kill(primary);
    const auto killed = Clock::now();
    std::set<int> seen;
    bool all = false;
    while (!all && Clock::now() - killed < 30s) {
        all = true;
        for (std::size_t i = 0; i < codes.size() && all; ++i) {
            for (const Relayd* relay : {&a, &b}) {
                const int status = relay->get(metaPath(codes[i])).status;
                seen.insert(status);
                all = all && status == 200;
            }
        }
        if (!all) {
            std::this_thread::sleep_for(100ms);
        }
    }
    const auto outage = Clock::now() - killed;
    EXPECT_TRUE(all);
    EXPECT_LT(outage, 20s);
    EXPECT_FALSE(seen.contains(404)); // unavailable for a while, never gone
    std::printf("failover: service back on both relayd after %.1f s\n",
                std::chrono::duration<double>(outage).count());
    EXPECT_EQ(a.upload(code, pngBytes("after")).status, 201);
    EXPECT_EQ(b.get(imagePath(code)).status, 200);
}

} // namespace
} // namespace fernpaste::relayd::test
