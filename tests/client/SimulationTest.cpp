// Seeded simulation: a client on virtual time against a randomly misbehaving relay, with the
// client's invariants checked after every step. FERNPASTE_SIM_SEED=<n> replays one seed.

#include "client/RelayClient.h"
#include "client/wire/PairingCode.h"
#include "tests/client/ClientFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace fernpaste::testing {
namespace {

// Delay after `failures` failures in a row, doubling from the interval up to 30 s: with 2 s it
// gives 2, 4, 8, 16 and then 30 instead of 32. `failures` must be at least 1; zero would give half
// the interval.
Seconds backoff(Seconds interval, std::int64_t failures) {
    return std::min(interval * std::pow(2.0, static_cast<double>(failures - 1)), Seconds{30.0});
}

// Plays relay, network, clock and owner around one client. rooms_ is what the relay knows,
// delivered_ is what the owner has taken, and running_ is whether the owner wants the client
// active. run() takes random steps, empties the loop and calls check() after each, then lets
// calm() prove that the client recovers. The first error ends the run.
class Simulation {
public:
    // The order of draws is part of what a seed means: a draw added or moved anywhere changes
    // every run after that point.
    explicit Simulation(std::uint64_t seed) : rng_(seed) {
        interval_ = Seconds{pick({1.0, 2.0, 2.0, 10.0})};
        fallback_ = Seconds{pick({5.0, 10.0, 10.0})};
        eventsEnabled_ = chance(0.8);
        RelayClient::Configuration configuration;
        configuration.loop = &loop_;
        configuration.makeSession = net_.factory();
        configuration.makeWorker = &makeInlineWorker;
        configuration.convert = fakeConvert;
        client_ =
            std::make_unique<RelayClient>(kOrigin, std::move(configuration),
                                          RelayClient::Options{.interval = interval_,
                                                               .eventsEnabled = eventsEnabled_,
                                                               .fallbackInterval = fallback_});
        client_->onSession = [this](const std::string& code) {
            callback("onSession");
            sessions_.push_back(code);
        };
        client_->onStatus = [this](const std::string&) { callback("onStatus"); };
        client_->onMetadata = [this](const RelayImage&) { callback("onMetadata"); };
        client_->onImage = [this](const RelayImage& image, const std::vector<std::uint8_t>&) {
            callback("onImage");
            // A refused image is not entered in delivered_, so the client may offer it again later
            // without it counting as a second delivery.
            if (!accept_) {
                return false;
            }
            const std::string& code = RelayClientProbe(*client_).code();
            // `at` only grows within one room, so deliveries are kept per code; the same `at` in
            // two rooms is no duplicate.
            if (!delivered_[code].insert(image.at).second) {
                fail("image at=" + std::to_string(image.at) + " delivered twice");
            }
            return true;
        };
    }

    // Returns an empty string, or what went wrong and at which step.
    std::string run(int steps) {
        // Set before start(), since callback() takes a callback that comes while running_ is false
        // for activity after a stop.
        running_ = true;
        client_->start();
        check();
        for (step_ = 0; step_ < steps && error_.empty(); ++step_) {
            chaosStep();
            loop_.runPending();
            check();
        }
        if (error_.empty()) {
            calm();
        }
        return error_;
    }

    Seconds virtualTime() const { return loop_.now(); }

private:
    struct Room {
        std::int64_t at = 0; // 0: no image yet
        int version = 0;     // moves with every change of the latest record
        std::string hosted;
    };

    // The list must not be empty, as the draw is taken modulo its size. Taking % of the
    // generator's output gives the same choice with every standard library, which the std
    // distributions do not promise.
    template <typename T> T pick(std::initializer_list<T> values) {
        return *(values.begin() + static_cast<std::ptrdiff_t>(rng_() % values.size()));
    }
    bool chance(double p) { return static_cast<double>(rng_() % 1'000'000) < p * 1'000'000; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    // Keeps the first message only, as later ones may just follow from it. Step -1 stands for the
    // calm phase.
    void fail(const std::string& what) {
        if (error_.empty()) {
            std::ostringstream out;
            out << "step " << step_ << " (t=" << loop_.now().count() << "s): " << what;
            error_ = out.str();
        }
    }
    void callback(const char* name) {
        if (!running_) {
            fail(std::string(name) + " after stop");
        }
        // The owner may stop or restart the client from inside any callback.
        if (!calm_ && chance(0.005)) {
            // running_ goes false before stop(), so a callback from inside stop() already counts
            // as an error.
            running_ = false;
            client_->stop();
        } else if (!calm_ && chance(0.005)) {
            running_ = true;
            client_->start();
        }
    }

    // Cancelled calls stay open in the network until they complete, so they are filtered out here;
    // cancelledOpen() returns just those.
    std::vector<FakeCall*> liveData() const {
        auto calls = net_.openData();
        std::erase_if(calls, [](FakeCall* c) { return c->cancelled(); });
        return calls;
    }
    std::vector<FakeCall*> liveStreams() const {
        auto calls = net_.openStreams();
        std::erase_if(calls, [](FakeCall* c) { return c->cancelled(); });
        return calls;
    }
    std::vector<FakeCall*> cancelledOpen() const {
        auto calls = net_.open();
        std::erase_if(calls, [](FakeCall* c) { return !c->cancelled(); });
        return calls;
    }

    // Right only for room URLs. A session URL would give "on" and match no room, so callers sort
    // out session requests first.
    static std::string codeOf(const std::string& url) {
        const std::string prefix = kOrigin + "/api/room/";
        return url.substr(prefix.size(), 6);
    }
    // The tag names room and version, such as W/"123456-3", so a tag from another room cannot
    // match. The room must exist, or at() throws.
    std::string etagOf(const std::string& code) const {
        const Room& room = rooms_.at(code);
        return "W/\"" + code + "-" + std::to_string(room.version) + "\"";
    }
    enum class Data { left, included };
    std::string recordOf(const Room& room, Data data) const {
        return imageJson(
            room.at, data == Data::included ? std::optional<std::string>("aGk=") : std::nullopt,
            room.hosted.empty() ? std::nullopt : std::optional<std::string>(room.hosted));
    }

    // What a well-behaved relay answers.
    void answer(FakeCall& call) {
        const std::string& url = call.request.url;
        if (url == kOrigin + "/api/session") {
            std::string code = std::to_string(100000 + below(900000));
            if (chance(0.1)) {
                // The numbers drawn start at 100000, so a leading zero has to be forced; it
                // catches a code that is handled as a number.
                code[0] = '0';
            }
            rooms_[code] = Room{};
            call.respond(201, R"({"code":")" + code + "\"}");
            return;
        }
        const std::string code = codeOf(url);
        const auto room = rooms_.find(code);
        if (room == rooms_.end()) {
            call.respond(404, "{}");
            return;
        }
        if (url.ends_with("?meta=1")) {
            const std::string tag = etagOf(code);
            // Nothing changed since the poll that brought this tag: 304 without a body. An upload
            // or an archive moves the version and so leads to a full answer.
            if (call.header("If-None-Match") == tag) {
                call.respondNoBody(304, {{"ETag", tag}});
                return;
            }
            FakeCall::Headers headers;
            if (!chance(0.1)) {
                headers.emplace_back("ETag", tag);
            }
            call.respond(200,
                         room->second.at == 0
                             ? "{}"
                             : R"({"image":)" + recordOf(room->second, Data::left) + "}",
                         std::move(headers));
            return;
        }
        if (room->second.at == 0) {
            call.respond(200, "{}");
            return;
        }
        call.respond(200, R"({"image":)" + recordOf(room->second, Data::included) + "}");
    }

    // Faults come in two kinds: those that leave the relay's state alone, after which the same
    // request can still succeed, and those that also remove the room, so that later requests for
    // it get 404 and the client has to find its way to a new one.
    void answerBadly(FakeCall& call) {
        const bool session = call.request.url.ends_with("/api/session");
        switch (below(7)) {
        case 0:
            call.fail("timed out");
            break;
        case 1:
            call.respond(pick({500L, 502L, 503L, 204L, 301L}), "{}");
            break;
        case 2:
            call.respond(200, pick<std::string>({"", "{", "[]", R"({"image":{"at":"1"}})"}));
            break;
        case 3:
            if (session) {
                // Two codes are malformed; the third has the right form but normally names no room
                // in rooms_, so the client can pair and then meet 404.
                call.respond(pick({200L, 201L}),
                             pick<std::string>({R"({"code":"12345"})", R"({"code":"12a456"})",
                                                R"({"code":"123456"})"}));
            } else {
                rooms_.erase(codeOf(call.request.url)); // the room vanishes
                call.respond(404, "{}");
            }
            break;
        case 4:
            if (session) {
                call.fail();
            } else {
                call.respond(200, latestJson(7, "aG\nk="));
            }
            break;
        case 5: {
            net::HttpResult result; // a 404 head with a cut body
            result.response = net::HttpResponse{404, {}};
            result.error = "cut";
            if (!session) {
                rooms_.erase(codeOf(call.request.url));
            }
            call.complete(std::move(result));
            break;
        }
        default:
            call.respondNoBody(200);
            break;
        }
    }

    void upload() {
        const std::string& code = RelayClientProbe(*client_).code();
        const auto room = rooms_.find(code);
        if (room == rooms_.end()) {
            return;
        }
        // Grows by 1 to 1000, so the newest image in a room has the largest `at` and no value
        // comes twice.
        room->second.at += 1 + static_cast<std::int64_t>(below(1000));
        room->second.version++;
        room->second.hosted = "pending";
        for (FakeCall* stream : liveStreams()) {
            // One event in ten gets lost, also in the calm phase, and then polling has to find the
            // image.
            if (opened_.contains(stream) && chance(0.9)) {
                stream->chunk("event: image\ndata: " + recordOf(room->second, Data::left) + "\n\n");
            }
        }
    }

    void archive() {
        const std::string& code = RelayClientProbe(*client_).code();
        const auto room = rooms_.find(code);
        if (room != rooms_.end() && room->second.at != 0) {
            room->second.hosted = pick<std::string>({"completed", "failed"});
            // The version moves while `at` stays: the next poll gets a full answer for an image
            // that may already be delivered, and a second delivery would be an error.
            room->second.version++;
        }
    }

    void streamStep(FakeCall& stream) {
        if (!opened_.contains(&stream)) {
            const std::string code = codeOf(stream.request.url);
            // A stream for a lost room is always refused; one for a known room is refused here in
            // three cases of ten.
            if (!rooms_.contains(code) || chance(0.3)) {
                stream.head(pick({404L, 503L, 204L}));
            } else if (chance(0.1)) {
                stream.end("connection refused");
            } else if (stream.head(200)) {
                opened_.insert(&stream);
            }
            return;
        }
        switch (below(4)) {
        case 0:
            stream.chunk(": keep-alive\n\n");
            break;
        case 1:
            stream.chunk("event: image\ndata: {broken\n\n");
            break;
        case 2:
            stream.end(chance(0.5) ? std::optional<std::string>("idle") : std::nullopt);
            break;
        default:
            // An event for at=1 is mostly older than what the room holds; in a room without an
            // image it announces something that the download will not find.
            stream.chunk("event: image\ndata: " + imageJson(1) + "\n\n");
            break;
        }
    }

    // Out of 100: 35 answer a request, 15 touch the stream, 8 upload, 4 archive, 2 finish a
    // cancelled call, 1 stops, 2 start whether running or not. 67 starts a stopped client and
    // otherwise joins the remaining 32, which let time pass.
    void chaosStep() {
        const std::size_t action = below(100);
        if (action < 35) {
            if (const auto calls = liveData(); !calls.empty()) {
                // Drawn before the answer, since that answer may lead straight to onImage; the
                // choice holds until the next request is answered.
                accept_ = !chance(0.05);
                if (chance(0.35)) {
                    answerBadly(*calls.front());
                } else {
                    answer(*calls.front());
                }
            }
        } else if (action < 50) {
            if (const auto streams = liveStreams(); !streams.empty()) {
                streamStep(*streams.front());
            }
        } else if (action < 58) {
            upload();
        } else if (action < 62) {
            archive();
        } else if (action < 64) {
            // A cancelled request still completes; the client must not care.
            if (const auto late = cancelledOpen(); !late.empty()) {
                FakeCall& call = *late[below(late.size())];
                if (call.stream) {
                    call.end("cancelled");
                } else if (chance(0.5)) {
                    answer(call);
                } else {
                    call.fail("cancelled");
                }
            }
        } else if (action < 65) {
            running_ = false;
            client_->stop();
        } else if (action < 67) {
            running_ = true;
            client_->start();
        } else if (action < 68 && !running_) {
            running_ = true;
            client_->start();
        } else {
            // Let time pass: up to 40 s, sometimes exactly to the next timer, now and then a
            // long quiet stretch (a stalled request, a phone left alone).
            if (chance(0.3)) {
                loop_.fireNext();
            } else if (chance(0.1)) {
                loop_.advance(Seconds{static_cast<double>(below(3600))});
            } else {
                loop_.advance(Seconds{static_cast<double>(below(40'000)) / 1000.0});
            }
        }
    }

    void check() {
        const RelayClientProbe p(*client_);
        const auto data = liveData();
        if (data.size() > 1) {
            fail(std::to_string(data.size()) + " requests in flight");
        }
        if (p.task() != (data.empty() ? nullptr : data.front())) {
            fail("task does not name the request in flight");
        }
        if (p.failures() < 0 || p.failures() > 5) {
            fail("failures " + std::to_string(p.failures()));
        }
        if (p.sseFailures() < 0 || p.sseFailures() > 5) {
            fail("sseFailures " + std::to_string(p.sseFailures()));
        }
        if (!p.code().empty() && !wire::isPairingCode(p.code())) {
            fail("code " + p.code());
        }
        if (p.timerArmed()) {
            // Failures come first, then the stream: with interval 2 s and fallback 10 s, three
            // failures give 8 s even while connected, no failures give 10 s with a stream and 2 s
            // without.
            const Seconds rule = p.failures() > 0   ? backoff(interval_, p.failures())
                                 : p.sseConnected() ? fallback_
                                                    : interval_;
            if (p.task() != nullptr) {
                fail("poll timer armed while a request is in flight");
            }
            if (p.nextDelay() != rule) {
                fail("poll timer armed with " + std::to_string(p.nextDelay().count()) +
                     " s, rule says " + std::to_string(rule.count()));
            }
        }
        if (p.reconnectArmed()) {
            if (p.reconnectDelay() != backoff(interval_, p.sseFailures())) {
                fail("reconnect armed with " + std::to_string(p.reconnectDelay().count()));
            }
            if (p.hasConnection()) {
                fail("reconnect armed while connected");
            }
        }
        // Compares the loop's own timers with those the client admits to, which finds a timer left
        // armed after a restart. A multiset, because both may have the same delay: with interval 2
        // s and one failure each, both wait 2 s.
        std::multiset<Seconds> expected;
        if (p.timerArmed()) {
            expected.insert(p.nextDelay());
        }
        if (p.reconnectArmed()) {
            expected.insert(p.reconnectDelay());
        }
        std::multiset<Seconds> armed;
        for (const auto& timer : loop_.armedTimers()) {
            armed.insert(timer.delay);
        }
        if (armed != expected) {
            fail("the loop holds " + std::to_string(armed.size()) + " timers, the client " +
                 std::to_string(expected.size()));
        }
        const auto streams = liveStreams();
        // Three views must agree: the network's live streams, the probe's connection and its
        // connection ID; there is at most one live stream.
        if (streams.size() > 1 || p.hasConnection() != (streams.size() == 1) ||
            p.hasConnection() != p.connectionID().has_value()) {
            fail("stream bookkeeping: " + std::to_string(streams.size()) + " live streams");
        }
        if (p.sseConnected() && !p.hasConnection()) {
            fail("sseConnected without a connection");
        }
        // After stop() nothing may be left. Cancelled calls that have not completed yet do not
        // count, as the live lists drop them. The checks further down hold only for a running
        // client, hence the return.
        if (!running_) {
            if (p.task() || p.converting() || p.timerArmed() || p.reconnectArmed() ||
                p.hasConnection()) {
                fail("activity after stop");
            }
            return;
        }
        // A running client is never stuck: something is in flight or armed.
        if (!p.task() && !p.converting() && !p.timerArmed()) {
            fail("running client with neither request nor timer");
        }
        if (eventsEnabled_ && !p.code().empty() && !p.hasConnection() && !p.reconnectArmed()) {
            fail("paired client with neither stream nor reconnect");
        }
        if (!eventsEnabled_ && net_.sessions().size() != 1) {
            fail("a stream session although events are off");
        }
    }

    // The relay behaves from now on: the newest image must arrive, once.
    void calm() {
        step_ = -1;
        calm_ = true;
        accept_ = true;
        if (!running_) {
            running_ = true;
            client_->start();
        }
        // Each round answers everything live; only a round with nothing to answer fires the next
        // timer, so time moves just when the client waits. The rounds are limited because a
        // running client goes on polling and would never come to rest.
        const auto settle = [this] {
            for (int i = 0; i < 200; ++i) {
                loop_.runPending();
                bool acted = false;
                for (FakeCall* call : liveData()) {
                    answer(*call);
                    acted = true;
                }
                for (FakeCall* stream : liveStreams()) {
                    if (!opened_.contains(stream)) {
                        if (stream->head(200)) {
                            opened_.insert(stream);
                        }
                        acted = true;
                    }
                }
                loop_.runPending();
                check();
                if (!error_.empty()) {
                    return;
                }
                if (!acted) {
                    loop_.fireNext();
                }
            }
        };
        settle();
        const std::string code = RelayClientProbe(*client_).code();
        if (code.empty() || !rooms_.contains(code)) {
            fail("not paired once the relay behaves");
            return;
        }
        // A fresh upload has an `at` above all earlier ones in the room, so it cannot have been
        // delivered during the chaos.
        upload();
        const std::int64_t newest = rooms_.at(code).at;
        settle();
        if (!delivered_[code].contains(newest)) {
            const RelayClientProbe p(*client_);
            fail("code " + p.code() + " room " + code + " last " + std::to_string(p.lastImageAt()) +
                 " failures " + std::to_string(p.failures()) + " task " +
                 std::to_string(p.task() != nullptr) + " timer " + std::to_string(p.timerArmed()) +
                 " delay " + std::to_string(p.nextDelay().count()) + " calls " +
                 std::to_string(net_.count()) + " t " + std::to_string(loop_.now().count()) + "; ");
            fail("newest image at=" + std::to_string(newest) + " not delivered once calm");
        }
        if (RelayClientProbe(*client_).lastImageAt() != newest) {
            fail("lastImageAt does not follow the delivery");
        }
    }

    std::mt19937_64 rng_;
    Seconds interval_{2.0};
    Seconds fallback_{10.0};
    bool eventsEnabled_ = true;
    // The network and the loop are declared before the client, so the client is destroyed first
    // while both still exist; its configuration holds a pointer to the loop.
    FakeNetwork net_;
    VirtualLoop loop_;
    std::unique_ptr<RelayClient> client_;
    std::map<std::string, Room> rooms_;
    std::set<const FakeCall*> opened_;
    std::map<std::string, std::set<std::int64_t>> delivered_;
    std::vector<std::string> sessions_;
    // What the owner wants, set before each stop() or start(), not what the client reports.
    bool running_ = false;
    bool accept_ = true;
    bool calm_ = false;
    int step_ = 0;
    std::string error_;
};

// 200 fixed seeds of 4000 steps make the same test every time, and the environment variable
// narrows it to one seed for replay. Text that is no number gives seed 0, as strtoull returns 0
// for it.
TEST(ClientSimulation, InvariantsHoldUnderRandomRelayBehaviour) {
    std::vector<std::uint64_t> seeds;
    if (const char* replay = std::getenv("FERNPASTE_SIM_SEED")) {
        seeds.push_back(std::strtoull(replay, nullptr, 10));
    } else {
        for (std::uint64_t seed = 1; seed <= 200; ++seed) {
            seeds.push_back(seed);
        }
    }
    Seconds shortest{1e300};
    for (const std::uint64_t seed : seeds) {
        Simulation simulation(seed);
        const std::string error = simulation.run(4000);
        ASSERT_TRUE(error.empty())
            << "seed " << seed << ": " << error << "\nreplay: FERNPASTE_SIM_SEED=" << seed
            << " fp_client_tests --gtest_filter=ClientSimulation.*";
        shortest = std::min(shortest, simulation.virtualTime());
    }
    // Every run covers days of virtual time, not just a burst of steps.
    EXPECT_GT(shortest, 24h);
}

} // namespace
} // namespace fernpaste::testing
