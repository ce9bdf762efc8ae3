// The event-stream connection on its own: what it reports and when it stays silent.

#include "client/SSEConnection.h"

#include "tests/client/ClientFixture.h"

#include <gtest/gtest.h>

namespace fernpaste::testing {
namespace {

// Feeds a stream connection from a fake network and records its reports as words in a log, so a
// test can compare their order and number at once. The normal course is ready after a 200, then
// images, then one end; a refused or failed response gives the end alone. A cancel or release by
// the owner reports nothing. Tests that use call() run open() first, because call() needs the
// request it sends.
class SSEConnectionTest : public ::testing::Test {
protected:
    SSEConnectionTest() {
        SSEConnection::Handlers handlers;
        handlers.onReady = [this] { log.push_back("ready"); };
        handlers.onImage = [this](const RelayImage& image) {
            log.push_back("image " + std::to_string(image.at));
        };
        handlers.onEnd = [this] { log.push_back("end"); };
        connection = std::make_unique<SSEConnection>(std::move(handlers));
    }
    void open() {
        net::HttpRequest request;
        request.url = "https://relay.test/api/room/123456/events";
        connection->start(net.factory()(net::SessionOptions{60s, 0s}), std::move(request));
        ASSERT_EQ(net.count(), 1u);
    }
    FakeCall& call() { return *net.calls().at(0); }
    // The blank line at the end completes the event; without it nothing is reported.
    static std::string event(std::int64_t at) {
        return "event: image\ndata: " + imageJson(at) + "\n\n";
    }

    // Members are destroyed in reverse order, so the connection goes first, while the network and
    // the log its handlers write to still exist.
    FakeNetwork net;
    std::vector<std::string> log;
    std::unique_ptr<SSEConnection> connection;
};

TEST_F(SSEConnectionTest, ReadyThenImagesInOrderThenOneEnd) {
    open();
    EXPECT_TRUE(call().head(200));
    call().chunk(": keep-alive\n\n" + event(1) + event(2));
    // The blank line that closes image 3 comes in a chunk of its own, so the connection has to
    // keep parser state between chunks.
    call().chunk("event: image\ndata: {\"mime\":\"a\",\"size\":1,\"at\":3}\n");
    call().chunk("\n");
    call().end();
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "image 1", "image 2", "image 3", "end"}));
    EXPECT_TRUE(connection->ended());
}

// Whatever the transport does, ready comes at most once and before any image.
TEST_F(SSEConnectionTest, ReadyAtMostOnceAndBeforeAnyImage) {
    open();
    call().chunk(event(1)); // bytes ahead of any response head
    EXPECT_TRUE(call().head(200));
    EXPECT_TRUE(call().head(200));
    call().chunk(event(2));
    call().end();
    // Image 1 is missing because early bytes are dropped, not kept until the head arrives.
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "image 2", "end"}));
}

TEST_F(SSEConnectionTest, RefusedResponseEndsOnce) {
    // Even 204 is refused, although it is a success code in HTTP.
    for (const long status : {503L, 204L, 404L, 301L}) {
        SCOPED_TRACE(status);
        FakeNetwork network;
        std::vector<std::string> events;
        SSEConnection c({[&] { events.push_back("ready"); },
                         [&](const RelayImage&) { events.push_back("image"); },
                         [&] { events.push_back("end"); }});
        c.start(network.factory()({60s, 0s}), net::HttpRequest{});
        FakeCall& stream = *network.calls().at(0);
        EXPECT_FALSE(stream.head(status)) << "the transfer is cancelled";
        stream.end("cancelled"); // a second completion must not report again
        EXPECT_EQ(events, std::vector<std::string>{"end"});
    }
}

TEST_F(SSEConnectionTest, FailureBeforeResponseEndsOnce) {
    open();
    call().end("connection refused");
    EXPECT_EQ(log, std::vector<std::string>{"end"});
}

TEST_F(SSEConnectionTest, CancelBeforeStartNeverSendsTheRequest) {
    connection->cancel();
    connection->start(net.factory()(net::SessionOptions{60s, 0s}), net::HttpRequest{});
    EXPECT_EQ(net.count(), 0u);
    // start() was given the session after the cancel, so it is start() that has to shut it down.
    EXPECT_TRUE(net.sessions()[0].invalidated);
    EXPECT_TRUE(log.empty());
}

TEST_F(SSEConnectionTest, CancelWhileWaitingIsSilent) {
    open();
    connection->cancel();
    EXPECT_TRUE(call().cancelled());
    EXPECT_TRUE(net.sessions()[0].invalidated);
    call().end("cancelled");
    EXPECT_TRUE(log.empty());
    connection->cancel(); // twice is harmless
    EXPECT_TRUE(log.empty());
}

TEST_F(SSEConnectionTest, CancelAfterEndDoesNothing) {
    open();
    call().head(200);
    call().end();
    // The end has been reported already, so cancel() leaves the finished call and its session
    // alone.
    connection->cancel();
    EXPECT_FALSE(call().cancelled());
    EXPECT_FALSE(net.sessions()[0].invalidated);
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "end"}));
}

TEST_F(SSEConnectionTest, IncompleteEventAtEndIsDiscarded) {
    open();
    call().head(200);
    // Thirty characters hold the 13 of the event line and 17 of the data line, so the closing
    // blank line is missing.
    call().chunk(event(1).substr(0, 30));
    call().end();
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "end"}));
}

TEST_F(SSEConnectionTest, ReleaseStopsItsSession) {
    open();
    call().head(200);
    connection.reset();
    EXPECT_TRUE(net.sessions()[0].invalidated);
    EXPECT_TRUE(net.sessions()[0].destroyed);
    EXPECT_EQ(log, std::vector<std::string>{"ready"});
}

} // namespace
} // namespace fernpaste::testing
