// Construction, start/stop, release, the generation guard and session creation.

#include "tests/client/ClientFixture.h"

#include <stdexcept>

namespace fernpaste::testing {
namespace {

// Drives a relay client through a fake network and a hand-run loop, and checks which requests,
// timers, statuses and callbacks come out. A start asks for a room; a good reply is reported, then
// opens an event stream in a session of its own and sends the first poll. Later tests answer a
// request that the client has already given up, or restart or drop the client in the middle of a
// callback, and expect no trace of the old run. Tests that loop over cases share one network and
// loop between passes.
TEST_F(ClientTest, CreatesRoomThenOpensStreamThenPolls) {
    make();
    ASSERT_EQ(net.sessions().size(), 1u);
    EXPECT_EQ(net.sessions()[0].options.idleTimeout, 15s);
    EXPECT_EQ(net.sessions()[0].options.totalTimeout, 30s);
    EXPECT_EQ(net.count(), 0u) << "no request before start";

    client->start();
    EXPECT_EQ(statuses, std::vector<std::string>{kCreating});
    FakeCall& create = inFlight();
    EXPECT_EQ(create.request.method, "POST");
    EXPECT_EQ(create.request.url, kOrigin + "/api/session");
    EXPECT_TRUE(create.request.headers.empty());
    EXPECT_EQ(create.request.idleTimeout, 60s);

    reply(201, R"({"code":"012345","extra":1})");
    EXPECT_EQ(sessions, std::vector<std::string>{"012345"});
    EXPECT_EQ(statuses, (std::vector<std::string>{kCreating, kWaiting}));
    EXPECT_EQ(probe().code(), "012345");

    // Three calls: the creation at index 0, the stream at 1 and the poll at 2, so the stream is
    // opened before the first poll is sent.
    ASSERT_EQ(net.count(), 3u);
    const FakeCall& events = *net.calls()[1];
    EXPECT_TRUE(events.stream);
    EXPECT_EQ(events.request.url, kOrigin + "/api/room/012345/events");
    EXPECT_TRUE(events.request.headers.empty());
    EXPECT_NE(events.session, 0u) << "the stream gets a session of its own";
    EXPECT_EQ(net.sessions()[events.session].options.idleTimeout, 60s);
    EXPECT_EQ(net.sessions()[events.session].options.totalTimeout, 0s);

    const FakeCall& first = *net.calls()[2];
    EXPECT_EQ(first.request.url, kOrigin + "/api/room/012345/latest?meta=1");
    EXPECT_EQ(first.request.method, "GET");
    EXPECT_EQ(first.request.idleTimeout, 60s);
    EXPECT_FALSE(first.header("If-None-Match"));
    // The stream is open at this point too, yet inFlight() gives the poll: an open stream does not
    // count as the pending request.
    EXPECT_EQ(&inFlight(), &first);
}

// The phone link is in place when onSession reports the code, and a new start forgets it.
TEST_F(ClientTest, PairingLinkComesWithTheCode) {
    make();
    std::vector<std::string> linksSeen;
    // Without the room key's fragment, whose own test is in SealedDownloadTest.
    client->onSession = [&](const std::string&) {
        // When the link has no fragment, find() returns npos and substr() keeps the whole string,
        // so an empty link stays empty.
        linksSeen.push_back(client->pairUrl().substr(0, client->pairUrl().find("#k=")));
    };
    client->start();
    EXPECT_EQ(client->pairUrl(), "");
    reply(201, R"({"code":"012345","pairUrl":"http://10.1.2.3:8787/p/012345"})");
    client->start();
    EXPECT_EQ(client->pairUrl(), "") << "no link while no room is held";
    reply(201, R"({"code":"654321","pairUrl":"ftp://10.1.2.3/p/654321"})");
    EXPECT_EQ(linksSeen, (std::vector<std::string>{"http://10.1.2.3:8787/p/012345", ""}));
}

// The relay's read key goes on every read of its room (poll, download, event stream), and
// only a key that fits; otherwise, and in a room whose reply held none, the reads go out as
// to a relay without keys. Each new room starts from its own reply: no key is carried over.
TEST_F(ClientTest, ReadKeyGoesOnEveryReadOfItsRoomOnlyWhenItFits) {
    const std::string key = "Qm9vbGVhbnMgYXJlIG5vdCBrZXlz_-0123456789abcd";
    struct Case {
        const char* name;
        // Text spliced into the reply right after the code, so it brings its own leading comma; an
        // empty string leaves a reply with the code alone.
        std::string member;
        std::optional<std::string> sent;
    };
    // The order matters, since one client runs through all rows: each usable key is followed by a
    // row without one, where a key left from the previous room would show up. In the line break
    // row the raw string holds JSON escapes, so the reply parses, and it is the decoded key, with
    // a real line break in it, that must not reach a header.
    const Case cases[] = {
        {"a key", R"(,"readKey":")" + key + "\"", "Bearer " + key},
        {"no key", "", std::nullopt},
        {"a space", R"(,"readKey":"abcdefgh ijklmnopq")", std::nullopt},
        {"a line break", R"(,"readKey":"abcdefghijklmnop\r\nX-Injected: 1")", std::nullopt},
        {"a key again", R"(,"readKey":")" + key + "\"", "Bearer " + key},
        {"not a string", R"(,"readKey":7)", std::nullopt},
    };
    const auto authorizations = [](const FakeCall& call) {
        std::vector<std::string> values;
        for (const auto& [name, value] : call.request.headers) {
            if (name == "Authorization") {
                values.push_back(value);
            }
        }
        return values;
    };
    const auto expected = [](const std::optional<std::string>& sent) {
        return sent ? std::vector<std::string>{*sent} : std::vector<std::string>{};
    };
    make();
    // Rises by one per room, so the check on images.back() cannot pass on the picture left by the
    // room before; images is not cleared between rows.
    std::int64_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->start();
        EXPECT_TRUE(authorizations(inFlight()).empty()) << "creating a room needs no key";
        reply(201, R"({"code":"123456")" + c.member + "}");
        ASSERT_NE(stream(), nullptr);
        EXPECT_EQ(authorizations(*stream()), expected(c.sent)) << "event stream";
        EXPECT_EQ(authorizations(inFlight()), expected(c.sent)) << "poll";
        // The image time is above the 0 that a new start resets to, so this metadata reply leads
        // to a download request.
        reply(200, latestJson(++at), {{"ETag", "\"t\""}});
        EXPECT_EQ(authorizations(inFlight()), expected(c.sent)) << "download";
        reply(200, latestJson(at, "aGk="));
        ASSERT_FALSE(images.empty());
        EXPECT_EQ(images.back().image.at, at);
    }
}

// Each row breaks at least one part of a good reply: status 201, no transport error, and a code
// that is a string of exactly six ASCII digits. The outcome is the same for all of them: no
// session report, no stream, and a retry after the first back-off step.
TEST_F(ClientTest, RefusedCreationRetriesWithoutCode) {
    struct Case {
        const char* name;
        std::optional<long> status;
        std::optional<std::string> body;
        bool transportError;
    };
    const Case cases[] = {
        {"200 with a valid code", 200, R"({"code":"123456"})", false},
        {"five digits", 201, R"({"code":"12345"})", false},
        {"seven digits", 201, R"({"code":"1234567"})", false},
        {"a letter", 201, R"({"code":"12a456"})", false},
        {"empty code", 201, R"({"code":""})", false},
        {"trailing line break", 201, R"({"code":"123456\n"})", false},
        {"non-ASCII digits", 201, "{\"code\":\"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\"}",
         false},
        {"code not a string", 201, R"({"code":123456})", false},
        {"no code key", 201, R"({"room":"123456"})", false},
        {"not JSON", 201, "123456", false},
        {"no body", 201, std::nullopt, false},
        {"201 but transport error", 201, R"({"code":"123456"})", true},
        {"no response", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        sessions.clear();
        make();
        client->start();
        net::HttpResult result;
        if (c.status) {
            result.response = net::HttpResponse{*c.status, {}};
        }
        result.body = c.body;
        if (c.transportError) {
            result.error = "reset";
        }
        inFlight().complete(std::move(result));
        loop.runPending();
        EXPECT_TRUE(sessions.empty());
        EXPECT_EQ(statuses, (std::vector<std::string>{kCreating, kRetrying}));
        EXPECT_EQ(probe().code(), "");
        EXPECT_EQ(probe().failures(), 1);
        EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
        EXPECT_TRUE(net.openStreams().empty());
        EXPECT_TRUE(idle());
        client.reset();
    }
}

// Fails the creation six times per interval. The wait is the interval doubled for each further
// failure and cut at 30s, and the failure count stops at 5.
TEST_F(ClientTest, CreationBackOffThenSuccessIsSilentAboutRecovery) {
    for (const Seconds interval : {2s, 10s}) {
        SCOPED_TRACE(interval.count());
        statuses.clear();
        make({.interval = interval});
        client->start();
        std::vector<Seconds> delays;
        for (int i = 0; i < 6; ++i) {
            reply(503);
            delays.push_back(client->nextDelay());
            EXPECT_EQ(armedDelays(), std::vector<Seconds>{client->nextDelay()});
            EXPECT_LE(probe().failures(), 5);
            // Advancing by exactly the announced delay must fire the retry, and with no code held
            // that retry is another creation, not a poll.
            loop.advance(client->nextDelay());
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session") << "timer without code";
        }
        // For 2s the fifth wait would be 2 * 16 = 32 and is cut to 30; for 10s the third would be
        // 10 * 4 = 40 and is cut as well.
        const std::vector<Seconds> expected =
            interval == 2s ? std::vector<Seconds>{2s, 4s, 8s, 16s, 30s, 30s}
                           : std::vector<Seconds>{10s, 20s, 30s, 30s, 30s, 30s};
        EXPECT_EQ(delays, expected);
        EXPECT_EQ(probe().failures(), 5);

        reply(201, R"({"code":"654321"})");
        EXPECT_EQ(probe().failures(), 0);
        EXPECT_EQ(statuses.back(), kWaiting);
        // Failures before the room existed do not count as an interruption, so the success is
        // announced with the waiting text alone.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kRecovered), 0);
        client.reset();
    }
}

TEST_F(ClientTest, StartDuringCreationIgnoresTheOldReply) {
    make();
    client->start();
    // calls() hands out pointers to the requests, so this reference still names the first request
    // after the second start has added another.
    FakeCall& old = inFlight();
    client->start();
    EXPECT_TRUE(old.cancelled());
    FakeCall& fresh = inFlight();
    old.respond(201, R"({"code":"111111"})");
    loop.runPending();
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(&inFlight(), &fresh) << "the late reply must not clear the new request";
    reply(201, R"({"code":"222222"})");
    EXPECT_EQ(sessions, std::vector<std::string>{"222222"});
}

// Every kind of late completion after stop, after a new start, and after release.
TEST_F(ClientTest, LateCompletionsChangeNothing) {
    enum class After { Stop, Start, Release };
    enum class Kind { Creation, Poll, Download, StreamReady, StreamEvent, StreamEnd };
    for (const After after : {After::Stop, After::Start, After::Release}) {
        for (const Kind kind : {Kind::Creation, Kind::Poll, Kind::Download, Kind::StreamReady,
                                Kind::StreamEvent, Kind::StreamEnd}) {
            SCOPED_TRACE(::testing::Message() << "after " << static_cast<int>(after) << " kind "
                                              << static_cast<int>(kind));
            make();
            client->start();
            FakeCall* call = nullptr;
            // Every kind but Creation needs a paired client; Download needs one more reply, a
            // newer image, which turns the pending poll into a download.
            if (kind != Kind::Creation) {
                reply(201, R"({"code":"123456"})");
                if (kind == Kind::Download) {
                    reply(200, latestJson(9), {{"ETag", "\"a\""}});
                }
                call = kind == Kind::Poll || kind == Kind::Download ? &inFlight() : stream();
            } else {
                call = &inFlight();
            }
            // The answer is on its way to the main loop when the client moves on.
            switch (kind) {
            case Kind::Creation:
                call->respond(201, R"({"code":"999999"})");
                break;
            case Kind::Poll:
                call->respond(200, latestJson(9), {{"ETag", "\"b\""}});
                break;
            case Kind::Download:
                call->respond(200, latestJson(9, "aGk="));
                break;
            case Kind::StreamReady:
                call->head(200);
                break;
            case Kind::StreamEvent:
                // The head must come first: chunks that arrive ahead of a 200 are dropped by the
                // connection, and the case would then test nothing.
                call->head(200);
                call->chunk("event: image\ndata: " + imageJson(9) + "\n\n");
                break;
            case Kind::StreamEnd:
                call->end("reset");
                break;
            }
            const auto before = net.count();
            const auto code = probe().code();
            // Reports from pairing are cleared now, so the checks see just what the move itself
            // and the late completion cause.
            sessions.clear();
            statuses.clear();
            images.clear();
            switch (after) {
            case After::Stop:
                client->stop();
                break;
            case After::Start:
                client->start();
                break;
            case After::Release:
                client.reset();
                break;
            }
            // Taken after the move but before the loop runs, so the creation request of a new
            // start is part of the baseline and a difference can only come from the late
            // completion.
            const auto afterCount = net.count();
            const auto armed = armedDelays();
            loop.runPending();
            EXPECT_TRUE(sessions.empty());
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(net.count(), afterCount) << "no new request";
            EXPECT_EQ(armedDelays(), armed) << "no new timer";
            // After Start the new run has reported creating; the old answer must neither add a
            // status nor put its code, such as 999999, into the new run.
            if (after == After::Start) {
                EXPECT_EQ(statuses, std::vector<std::string>{kCreating});
                EXPECT_EQ(net.count(), before + 1);
                EXPECT_EQ(probe().code(), "");
            } else {
                EXPECT_TRUE(statuses.empty());
            }
            if (after == After::Stop) {
                EXPECT_EQ(probe().code(), code) << "stop keeps the code";
                EXPECT_EQ(probe().task(), nullptr);
                EXPECT_FALSE(probe().timerArmed());
                EXPECT_FALSE(probe().hasConnection());
                EXPECT_TRUE(loop.armedTimers().empty());
            }
            client.reset();
        }
    }
}

TEST_F(ClientTest, StopKeepsProgressAndStartForgetsIt) {
    make();
    pair();
    deliver(7, "W/\"v1\"");
    loop.advance(2s);
    reply(503);
    client->stop();
    EXPECT_EQ(probe().code(), "123456");
    EXPECT_EQ(probe().etag(), "W/\"v1\"");
    EXPECT_EQ(probe().lastImageAt(), 7);
    EXPECT_EQ(probe().failures(), 1);
    EXPECT_TRUE(loop.armedTimers().empty());
    EXPECT_TRUE(stream() == nullptr || stream()->cancelled());

    // A kept image time of 7 would make a new room's image at 5 look old and leave it
    // undownloaded, and a kept tag would be compared with a room it does not belong to.
    client->start();
    EXPECT_EQ(probe().code(), "");
    EXPECT_EQ(probe().etag(), std::nullopt);
    EXPECT_EQ(probe().lastImageAt(), 0);
    EXPECT_EQ(probe().failures(), 0);
    EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
}

TEST_F(ClientTest, ReleaseCancelsEverythingInFlight) {
    make();
    pair();
    streamReady();
    FakeCall& poll = inFlight();
    FakeCall* events = stream();
    const auto eventsSession = events->session;
    client.reset();
    EXPECT_TRUE(poll.cancelled());
    EXPECT_TRUE(net.sessions()[0].invalidated);
    EXPECT_TRUE(net.sessions()[0].destroyed);
    EXPECT_TRUE(net.sessions()[eventsSession].invalidated);
    EXPECT_TRUE(loop.armedTimers().empty());
}

TEST_F(ClientTest, WithoutEventsNoStreamAndPollingStaysAtInterval) {
    make({.eventsEnabled = false});
    pair();
    EXPECT_TRUE(net.openStreams().empty());
    for (int i = 0; i < 3; ++i) {
        replyNoBody(304);
        EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
        loop.advance(2s);
    }
    // One creation, the poll sent on pairing and three more after the waits of 2s: 1 + 1 + 3 = 5.
    EXPECT_EQ(net.count(), 5u);
    EXPECT_EQ(net.sessions().size(), 1u);
}

// The client appends paths such as /api/session to the origin, so the constructor refuses one with
// a trailing slash, a path or a query behind the host, as well as one with no host, no scheme or
// the ftp scheme. A port is accepted.
TEST_F(ClientTest, RefusesOriginsThatCannotFormUrls) {
    for (const std::string origin :
         {"", "relay.test", "https://", "https://relay.test/", "https://relay.test/api",
          "ftp://relay.test", "https://relay.test?x"}) {
        SCOPED_TRACE(origin);
        RelayClient::Configuration configuration;
        configuration.loop = &loop;
        configuration.makeSession = net.factory();
        EXPECT_THROW(RelayClient(origin, std::move(configuration)), std::invalid_argument);
    }
    RelayClient::Configuration configuration;
    configuration.loop = &loop;
    configuration.makeSession = net.factory();
    EXPECT_NO_THROW(RelayClient("http://127.0.0.1:8787", std::move(configuration)));
}

// The creation reply is still being handled when onSession calls start(), which gives up the room.
// When the callback returns, the rest of that handling, opening the stream and polling, belongs to
// the old run and must be skipped.
TEST_F(ClientTest, CallbackThatRestartsTheClientEndsTheOldPlan) {
    make();
    int starts = 0;
    client->onSession = [&](const std::string&) {
        if (starts++ == 0) {
            client->start();
        }
    };
    client->start();
    reply(201, R"({"code":"123456"})");
    // The restart inside onSession leaves only the new creation request: no stream, no poll.
    EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
    EXPECT_TRUE(net.openStreams().empty());
    EXPECT_EQ(probe().code(), "");
}

} // namespace
} // namespace fernpaste::testing

namespace fernpaste::testing {
namespace {

// The owner may drop the client from inside any callback; the client must not touch itself
// afterwards (AddressSanitizer sees it if it does).
TEST_F(ClientTest, ReleaseFromInsideEachCallback) {
    enum class In { Session, Waiting, Recovered, Metadata, Image };
    for (const In in : {In::Session, In::Waiting, In::Recovered, In::Metadata, In::Image}) {
        SCOPED_TRACE(static_cast<int>(in));
        make();
        // The callbacks share one release and also run during setup, for example the waiting
        // status while pairing, so the flag is raised just before the step that should trigger it
        // and lowered at the first release.
        bool armed = false;
        const auto release = [&] {
            if (armed) {
                armed = false;
                client.reset();
            }
        };
        client->onSession = [&](const std::string&) { release(); };
        client->onStatus = [&](const std::string& status) {
            if (status == kWaiting || status == kRecovered) {
                release();
            }
        };
        client->onMetadata = [&](const RelayImage&) { release(); };
        client->onImage = [&](const RelayImage&, const std::vector<std::uint8_t>&) {
            release();
            return true;
        };
        client->start();
        if (in == In::Session || in == In::Waiting) {
            armed = true;
            if (in == In::Waiting) {
                // onSession comes before the waiting status, and both would call release, so it is
                // removed to let the release happen in onStatus.
                client->onSession = nullptr;
            }
            reply(201, R"({"code":"123456"})");
        } else {
            reply(201, R"({"code":"123456"})");
            if (in == In::Recovered) {
                // The recovered text needs an image delivered earlier, a failed poll and then a
                // success; without the image the 304 would report waiting instead.
                deliver(3);
                loop.advance(2s);
                reply(500);
                loop.advance(2s);
                armed = true;
                replyNoBody(304);
            } else if (in == In::Metadata) {
                // With image 3 already delivered, a reply naming 3 again calls onMetadata and
                // starts no download.
                deliver(3);
                loop.advance(2s);
                armed = true;
                reply(200, latestJson(3));
            } else {
                armed = true;
                deliver(3);
            }
        }
        EXPECT_EQ(client, nullptr);
        loop.runPending();
        EXPECT_TRUE(loop.armedTimers().empty());
    }
}

} // namespace
} // namespace fernpaste::testing
