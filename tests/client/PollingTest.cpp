// Metadata polling: the reply table, the continuation, back-off and recovery.

#include "tests/client/ClientFixture.h"

namespace fernpaste::testing {
namespace {

// Answers metadata polls with scripted replies and checks what the client does next: wait and poll
// again, back off, create a new room, or download. A table runs one reply per row against a client
// that already holds an image and a tag. The tests after it follow runs of replies: when the tag
// is sent and cleared, how the waits grow and what ends them, and how stream events that arrive
// during a request are folded into one later poll.
enum class Next { Continue, Retry, Pair, Download };

// One scripted reply and its outcome. Status, body and error are independent, so a response can
// come with a transport error; without a status the client gets no response at all.
struct Row {
    const char* name;
    std::optional<long> status;
    std::optional<std::string> body;
    FakeCall::Headers headers;
    bool transportError;
    Next next;
    std::optional<std::string> etagAfter;   // with "\"old\"" stored before
    std::optional<std::int64_t> metadataAt; // the record onMetadata got, if called
};

// Each row starts paired, with image at=5 delivered and etag "old" stored, a poll in flight.
TEST_F(ClientTest, PollReplyTable) {
    const std::string old = "\"old\"";
    // The rows settle which signal wins. A 404 means a new room even with a transport error, while
    // a 200 with one is a retry. A 304 keeps the stored tag though it carries another; a 200 that
    // ends in Continue replaces the tag, or clears it when it brings none. A reply naming image 6
    // goes to download, 5 and 4 do not, since 5 was already delivered.
    const Row rows[] = {
        {"no response", std::nullopt, std::nullopt, {}, true, Next::Retry, old, std::nullopt},
        {"404 with transport error",
         404,
         std::nullopt,
         {},
         true,
         Next::Pair,
         std::nullopt,
         std::nullopt},
        {"404", 404, "{}", {}, false, Next::Pair, std::nullopt, std::nullopt},
        {"transport error with 200", 200, latestJson(9), {}, true, Next::Retry, old, std::nullopt},
        {"304", 304, std::nullopt, {{"ETag", "\"new\""}}, false, Next::Continue, old, std::nullopt},
        {"204", 204, std::nullopt, {}, false, Next::Retry, old, std::nullopt},
        {"500", 500, "{}", {}, false, Next::Retry, old, std::nullopt},
        {"200 without body", 200, std::nullopt, {}, false, Next::Retry, old, std::nullopt},
        {"200 not JSON", 200, "nope", {}, false, Next::Retry, old, std::nullopt},
        {"200 invalid image",
         200,
         R"({"image":{"mime":"x","size":1,"at":1.5}})",
         {},
         false,
         Next::Retry,
         old,
         std::nullopt},
        {"200 no image",
         200,
         R"({"image":null})",
         {{"ETag", "W/\"e\""}},
         false,
         Next::Continue,
         "W/\"e\"",
         std::nullopt},
        {"200 no image, no ETag", 200, "{}", {}, false, Next::Continue, std::nullopt, std::nullopt},
        {"200 etag name in lower case",
         200,
         "{}",
         {{"etag", "\"lc\""}},
         false,
         Next::Continue,
         "\"lc\"",
         std::nullopt},
        {"200 newer image",
         200,
         latestJson(6),
         {{"ETag", "\"n\""}},
         false,
         Next::Download,
         old,
         std::nullopt},
        {"200 same image",
         200,
         latestJson(5, std::nullopt, "completed"),
         {{"ETag", "\"s\""}},
         false,
         Next::Continue,
         "\"s\"",
         5},
        {"200 older image", 200, latestJson(4), {}, false, Next::Continue, std::nullopt, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        pair();
        deliver(5, old);
        loop.advance(2s);
        statuses.clear();
        metadata.clear();
        FakeCall& poll = inFlight();
        EXPECT_EQ(poll.header("If-None-Match"), old);

        net::HttpResult result;
        if (row.status) {
            result.response = net::HttpResponse{*row.status, row.headers};
        }
        result.body = row.body;
        if (row.transportError) {
            result.error = "timed out";
        }
        poll.complete(std::move(result));
        loop.runPending();

        switch (row.next) {
        case Next::Continue:
            EXPECT_TRUE(statuses.empty());
            EXPECT_TRUE(idle());
            EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
            EXPECT_EQ(probe().etag(), row.etagAfter);
            break;
        // The wait after a first failure is 2s, the same as after a success, so the status and the
        // failure count are what tell Retry from Continue.
        case Next::Retry:
            EXPECT_EQ(statuses, std::vector<std::string>{kRetrying});
            EXPECT_TRUE(idle());
            EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
            EXPECT_EQ(probe().failures(), 1);
            EXPECT_EQ(probe().etag(), row.etagAfter);
            EXPECT_EQ(probe().lastImageAt(), 5);
            break;
        case Next::Pair:
            EXPECT_EQ(statuses, std::vector<std::string>{kCreating});
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
            EXPECT_EQ(probe().code(), "");
            EXPECT_EQ(probe().etag(), std::nullopt);
            break;
        // The old tag stays until the image has arrived. If the new one were stored now and the
        // download failed, the next poll could be answered 304 and the image would be missed.
        case Next::Download:
            EXPECT_TRUE(statuses.empty());
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/room/123456/latest");
            EXPECT_TRUE(loop.armedTimers().empty()) << "no poll timer while downloading";
            EXPECT_EQ(probe().etag(), row.etagAfter);
            break;
        }
        // onMetadata is called for an image that needs no download, even an older one, and not yet
        // for a newer one.
        if (row.metadataAt) {
            ASSERT_EQ(metadata.size(), 1u);
            EXPECT_EQ(metadata[0].at, *row.metadataAt);
        } else {
            EXPECT_TRUE(metadata.empty());
        }
        client.reset();
    }
}

TEST_F(ClientTest, EntityTagGoesBackVerbatimAndOnlyWhenHeld) {
    make({.eventsEnabled = false});
    pair();
    EXPECT_FALSE(inFlight().header("If-None-Match"));
    reply(200, "{}", {{"ETag", "W/\"abc-1\""}});
    loop.advance(2s);
    EXPECT_EQ(inFlight().header("If-None-Match"), "W/\"abc-1\"");
    replyNoBody(304);
    EXPECT_EQ(probe().etag(), "W/\"abc-1\"");
    loop.advance(2s);
    reply(200, "{}");
    loop.advance(2s);
    EXPECT_FALSE(inFlight().header("If-None-Match")) << "a reply without ETag clears the tag";
}

TEST_F(ClientTest, PollBackOffAndRecoveryTexts) {
    for (const bool imageFirst : {false, true}) {
        SCOPED_TRACE(imageFirst);
        make({.eventsEnabled = false});
        pair();
        // The image decides the text at the end: recovered when one was delivered before, waiting
        // when not. The extra 2s puts a poll in flight again for the first 500.
        if (imageFirst) {
            deliver(3);
            loop.advance(2s);
        }
        statuses.clear();
        std::vector<Seconds> delays;
        for (int i = 0; i < 6; ++i) {
            reply(500);
            delays.push_back(client->nextDelay());
            EXPECT_EQ(armedDelays(), std::vector<Seconds>{client->nextDelay()});
            loop.advance(client->nextDelay());
        }
        // Doubling from 2s gives 2, 4, 8, 16 and then 32, cut to 30.
        EXPECT_EQ(delays, (std::vector<Seconds>{2s, 4s, 8s, 16s, 30s, 30s}));
        EXPECT_EQ(probe().failures(), 5);
        EXPECT_EQ(statuses, std::vector<std::string>(6, kRetrying)) << "reported at every failure";

        replyNoBody(304);
        EXPECT_EQ(statuses.back(), imageFirst ? kRecovered : kWaiting);
        EXPECT_EQ(probe().failures(), 0);
        loop.advance(2s);
        replyNoBody(304);
        EXPECT_EQ(statuses.size(), 7u) << "a success after a success is silent";
        client.reset();
    }
}

TEST_F(ClientTest, PollIntervalTenBacksOffTenTwentyThirty) {
    make({.interval = 10s, .eventsEnabled = false});
    pair();
    std::vector<Seconds> delays;
    for (int i = 0; i < 4; ++i) {
        failRequest();
        delays.push_back(client->nextDelay());
        loop.advance(client->nextDelay());
    }
    EXPECT_EQ(delays, (std::vector<Seconds>{10s, 20s, 30s, 30s}));
}

TEST_F(ClientTest, PollWhileBusySendsNothingAndEarlyPollReplacesTimer) {
    make();
    pair();
    const auto before = net.count();
    streamReady(); // the ready signal schedules nothing while the poll is in flight
    EXPECT_FALSE(probe().timerArmed());
    // The poll sent by pair() is still unanswered, so both events set one flag and later cost one
    // poll, not two.
    streamEvent();
    streamEvent();
    EXPECT_EQ(net.count(), before) << "events during a request only mark a poll as wanted";
    EXPECT_TRUE(probe().eventPending());

    replyNoBody(304);
    EXPECT_EQ(net.count(), before + 1) << "exactly one poll right after the reply";
    EXPECT_FALSE(probe().eventPending());
    // Nothing is wanted now, so the timer is armed, at 10s instead of 2s because the stream is
    // ready and announces new images itself.
    replyNoBody(304);
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{10s});

    streamEvent(); // idle: polls at once and drops the pending timer
    EXPECT_EQ(net.count(), before + 2);
    EXPECT_FALSE(probe().timerArmed());
    EXPECT_TRUE(loop.armedTimers().empty());
}

// A wanted poll goes out right after a good reply, but after a failure it waits for the back-off,
// so that events cannot turn errors into a tight loop of requests. The flag survives the failure
// and is cleared when the retry is sent. The wait is the back-off's 2s, not the 10s of a ready
// stream.
TEST_F(ClientTest, WantedPollWaitsForBackOffAfterFailure) {
    make();
    pair();
    streamReady();
    streamEvent();
    EXPECT_TRUE(probe().eventPending());
    const auto before = net.count();
    reply(502);
    EXPECT_EQ(net.count(), before) << "no immediate poll after a failure";
    EXPECT_TRUE(probe().eventPending());
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
    loop.advance(2s);
    EXPECT_EQ(net.count(), before + 1);
    EXPECT_FALSE(probe().eventPending());
}

} // namespace
} // namespace fernpaste::testing
