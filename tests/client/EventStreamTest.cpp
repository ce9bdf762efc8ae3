// Supervision of the room's event stream: ready, image and end signals, reconnect back-off.

#include "tests/client/ClientFixture.h"

namespace fernpaste::testing {
namespace {

// Once the stream can announce images, polling is a mere safety net and slows from 2 s to 10 s.
// The change applies to the timer already armed, not just to the next one.
TEST_F(ClientTest, ReadyMovesPollingToFallbackInterval) {
    make();
    pair();
    replyNoBody(304);
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
    streamReady();
    EXPECT_TRUE(probe().sseConnected());
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{10s}) << "the 2 s timer is replaced";
    loop.advance(10s);
    replyNoBody(304);
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{10s});
}

// A ready stream proves that the relay can be reached, so it clears poll failures and shows a
// text. Which text depends on history: waiting for the phone before any image, recovered after
// one.
TEST_F(ClientTest, ReadyAfterPollFailuresReportsRecovery) {
    for (const bool imageFirst : {false, true}) {
        SCOPED_TRACE(imageFirst);
        make();
        pair();
        if (imageFirst) {
            deliver(4);
            loop.advance(2s);
        }
        reply(500);
        loop.advance(2s);
        reply(500);
        ASSERT_EQ(probe().failures(), 2);
        statuses.clear();
        streamReady();
        EXPECT_EQ(statuses, std::vector<std::string>{imageFirst ? kRecovered : kWaiting});
        EXPECT_EQ(probe().failures(), 0);
        client.reset();
    }
}

// Each lost stream causes one immediate poll and one delayed reconnect. The reconnect delay starts
// at the poll interval and doubles: 2 s grows to 16 s and then to 30 s instead of 32 s, while 1 s
// stops at 16 s because the failure count stops at 5.
TEST_F(ClientTest, StreamEndPollsAtOnceAndReconnectsWithBackOff) {
    struct Case {
        Seconds interval;
        std::vector<Seconds> delays;
    };
    for (const Case& c :
         {Case{2s, {2s, 4s, 8s, 16s, 30s, 30s}}, Case{1s, {1s, 2s, 4s, 8s, 16s, 16s}}}) {
        SCOPED_TRACE(c.interval.count());
        make({.interval = c.interval});
        pair();
        replyNoBody(304);
        statuses.clear();
        std::vector<Seconds> delays;
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            FakeCall* current = stream();
            ASSERT_NE(current, nullptr);
            const auto before = net.count();
            // Alternate the ways a stream fails: refused, cut, closed.
            if (i % 3 == 0) {
                // Round 0 refuses with 404 and round 3 with 204, so a success status other than
                // 200 is refused too.
                EXPECT_FALSE(current->head(i % 2 == 0 ? 404 : 204));
            } else {
                // Rounds 1 and 4 end with an error, rounds 2 and 5 with a plain close; both count
                // as a failure.
                current->end(i % 3 == 1 ? std::optional<std::string>("reset") : std::nullopt);
            }
            loop.runPending();
            EXPECT_FALSE(probe().hasConnection());
            EXPECT_EQ(net.count(), before + 1) << "one immediate poll";
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/room/123456/latest?meta=1");
            EXPECT_TRUE(probe().reconnectArmed());
            delays.push_back(probe().reconnectDelay());
            replyNoBody(304);
            EXPECT_EQ(client->nextDelay(), c.interval) << "back to the fast poll period";
            // Only the reconnect timer and the poll timer are armed.
            EXPECT_EQ(loop.armedTimers().size(), 2u);
            const Seconds reconnect = probe().reconnectDelay();
            const auto streams = net.calls().size();
            // Stops one millisecond short of the delay, so the reconnect can be seen not to come
            // early.
            loop.advance(reconnect - Seconds{0.001});
            for (FakeCall* call : net.openData()) {
                call->respondNoBody(304); // polls that fall due meanwhile
            }
            loop.runPending();
            EXPECT_FALSE(probe().hasConnection()) << "not before the delay";
            // The last millisecond makes the reconnect due; a poll may fall due at the same
            // moment.
            loop.advance(Seconds{0.001});
            EXPECT_TRUE(probe().hasConnection());
            EXPECT_GE(net.calls().size(), streams + 1);
            // Answer any poll that fell due at the same moment.
            for (FakeCall* call : net.openData()) {
                call->respondNoBody(304);
            }
            loop.runPending();
        }
        EXPECT_EQ(delays, c.delays);
        // Six rounds failed, but the count is held at 5.
        EXPECT_EQ(probe().sseFailures(), 5);
        EXPECT_TRUE(statuses.empty()) << "stream trouble shows no text";

        // A ready signal resets the back-off.
        streamReady();
        EXPECT_EQ(probe().sseFailures(), 0);
        streamEnd();
        // The delay is back at the interval, not at the longest one reached above.
        EXPECT_EQ(probe().reconnectDelay(), c.interval);
        client.reset();
    }
}

// Pairing leaves the first poll in flight, so the poll caused by the stream's end has to wait. It
// is remembered and sent as soon as the slot is free.
TEST_F(ClientTest, EndWhileBusyPollsRightAfterTheRequest) {
    make();
    pair();
    streamReady();
    const auto before = net.count();
    streamEnd();
    EXPECT_EQ(net.count(), before) << "the first poll is still in flight";
    EXPECT_TRUE(probe().eventPending());
    replyNoBody(304);
    EXPECT_EQ(net.count(), before + 1);
    replyNoBody(304);
    EXPECT_EQ(client->nextDelay(), 2s) << "the stream is gone: fast polling";
}

// The event is only a hint. It names time 99, but the 304 to the metadata poll decides, so nothing
// is downloaded and the 10 s period goes on.
TEST_F(ClientTest, ImageEventTriggersPollNotDownload) {
    make();
    pair();
    replyNoBody(304);
    streamReady();
    streamEvent(99);
    FakeCall& poll = inFlight();
    EXPECT_EQ(poll.request.url, kOrigin + "/api/room/123456/latest?meta=1");
    replyNoBody(304);
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{10s});
}

// Starting again cancels the open stream on purpose, which must not be taken for a lost one: no
// reconnect is armed. The next stream opens for the new room, once the session reply has given its
// code.
TEST_F(ClientTest, StartWhileStreamOpenReplacesItWithoutReconnect) {
    make();
    pair();
    streamReady();
    FakeCall* old = stream();
    const auto oldID = probe().connectionID();
    ASSERT_TRUE(oldID);
    client->start();
    EXPECT_TRUE(old->cancelled());
    EXPECT_FALSE(probe().hasConnection());
    EXPECT_FALSE(probe().reconnectArmed());
    EXPECT_TRUE(loop.armedTimers().empty());
    reply(201, R"({"code":"222222"})");
    ASSERT_NE(stream(), nullptr);
    EXPECT_NE(stream(), old);
    EXPECT_EQ(stream()->request.url, kOrigin + "/api/room/222222/events");
    ASSERT_TRUE(probe().connectionID());
    EXPECT_NE(*probe().connectionID(), *oldID);
}

TEST_F(ClientTest, SignalsQueuedBeforeStopAreDropped) {
    make();
    pair();
    FakeCall* events = stream();
    // The loop is not run between these calls, so ready, image and end are still queued when the
    // client stops.
    events->head(200);
    events->chunk("event: image\ndata: " + imageJson(1) + "\n\n");
    events->end();
    client->stop();
    const auto count = net.count();
    loop.runPending();
    // A dropped image or end signal would otherwise show here as a new poll, or below as an armed
    // reconnect.
    EXPECT_EQ(net.count(), count);
    EXPECT_FALSE(probe().sseConnected());
    EXPECT_FALSE(probe().reconnectArmed());
    EXPECT_EQ(probe().sseFailures(), 0);
    EXPECT_TRUE(loop.armedTimers().empty());
}

// The limit has to reach both the session made for the stream and the stream's own request. No
// image is delivered in this test, so no worker is configured.
TEST_F(ClientTest, ShortenedStreamIdleLimitReachesTheStreamSession) {
    RelayClient::Configuration configuration;
    configuration.loop = &loop;
    configuration.makeSession = net.factory();
    configuration.convert = fakeConvert;
    configuration.streamIdleTimeout = Seconds{0.5};
    client = std::make_unique<RelayClient>(kOrigin, std::move(configuration));
    client->start();
    reply(201, R"({"code":"123456"})");
    ASSERT_NE(stream(), nullptr);
    EXPECT_EQ(net.sessions()[stream()->session].options.idleTimeout, Seconds{0.5});
    EXPECT_EQ(stream()->request.idleTimeout, Seconds{0.5});
}

} // namespace
} // namespace fernpaste::testing
