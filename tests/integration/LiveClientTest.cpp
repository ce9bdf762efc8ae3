// The client on real HTTP against relayd: pairing, delivery, revalidation, the stream,
// outages and the size caps.

#include "tests/integration/LiveRelay.h"

namespace fernpaste::testing {
namespace {

using Clock = std::chrono::steady_clock;

// With the event stream off, polling alone has to find the upload.
TEST_F(LiveRelay, PairsAndDeliversAnUpload) {
    make({.interval = 200ms, .eventsEnabled = false});
    const std::string code = pair();
    ASSERT_TRUE(wire::isPairingCode(code));
    EXPECT_EQ(statuses, (std::vector<std::string>{kCreating, kWaiting}));

    const std::string bytes = relayd::pngBytes("fake image bytes \x01\x02\x03");
    ASSERT_EQ(relay.upload(code, bytes).status, 201);
    ASSERT_TRUE(waitFor([&] { return !images.empty(); }));
    // make() installs a converter that passes bytes through unchanged, so the delivery can be
    // compared with the upload byte for byte.
    EXPECT_EQ(images[0].png, bytes);
    EXPECT_EQ(images[0].image.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(probe().lastImageAt(), images[0].image.at);

    // Several more polls: the same image is not fetched again.
    const auto imageRequests = relay.stat("image");
    // About five polls at 200 ms.
    loop.runFor(1s);
    EXPECT_EQ(images.size(), 1u);
    EXPECT_EQ(relay.stat("image"), imageRequests);
}

// Follows the entity tag through three states: an empty room, a new image, and a changed record
// for the same image.
TEST_F(LiveRelay, RevalidatesWithEntityTag) {
    make({.interval = 100ms, .eventsEnabled = false});
    const std::string code = pair();
    // Unchanged answers before any upload show that the tag of an empty room is already being sent
    // back.
    ASSERT_TRUE(waitFor([&] { return relay.stat("notModified") >= 3; }));
    ASSERT_TRUE(probe().etag().has_value());
    const std::string before = *probe().etag();

    relay.upload(code, relayd::pngBytes("one"));
    ASSERT_TRUE(waitFor([&] { return images.size() == 1; }));
    EXPECT_NE(probe().etag(), before) << "the delivery hands over the new tag";
    // The counter is already at 3 or more, so a fresh baseline is needed to show that the new tag
    // is revalidated too.
    const auto unchanged = relay.stat("notModified");
    ASSERT_TRUE(waitFor([&] { return relay.stat("notModified") >= unchanged + 3; }));

    // An archive update changes the record: 200 with the same image goes to onMetadata.
    relay.archive(code, "completed", "https://img.example/x.png");
    ASSERT_TRUE(waitFor([&] {
        return !metadata.empty() && metadata.back().hostedStatus == std::string("completed");
    }));
    EXPECT_EQ(metadata.back().hostedUrl, "https://img.example/x.png");
    EXPECT_EQ(images.size(), 1u);
}

TEST_F(LiveRelay, StreamNoticesUploadLongBeforeTheNextPoll) {
    make({});
    const std::string code = pair();
    // Connected and settled: the only poll timer left is the 10 s one.
    ASSERT_TRUE(waitFor([&] {
        // All four conditions matter: with a poll in flight or a shorter timer pending, the upload
        // could be found without the event. The 10 s is the default fallbackInterval.
        return connected() && !probe().task() && probe().timerArmed() && probe().nextDelay() == 10s;
    }));
    const auto polls = relay.stat("meta");
    const auto sent = Clock::now();
    relay.upload(code, relayd::pngBytes("fast"));
    ASSERT_TRUE(waitFor([&] { return !images.empty(); }, 8s));
    // `when` is stamped inside onImage, so the time the loop takes to return is not counted.
    const double seconds = std::chrono::duration<double>(images[0].when - sent).count();
    // The 10 s poll timer cannot have fired: the event stream woke the client.
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(relay.stat("meta"), polls + 1) << "one poll, caused by the event";
    std::cout << "upload to onImage through the stream: " << seconds * 1000 << " ms\n";
}

TEST_F(LiveRelay, RefusedAndKilledStreamsReconnect) {
    make({.interval = 100ms});
    relay.fault("endpoint=events&status=503&count=3");
    pair();
    ASSERT_TRUE(waitFor([&] { return connected(); }));
    EXPECT_GE(relay.stat("events"), 4u) << "three refusals, then the stream that opened";
    // The stream that opened has cleared the count left by the three refusals.
    EXPECT_EQ(probe().sseFailures(), 0);

    const auto opened = relay.stat("events");
    relay.closeStreams();
    // connected() may still be true just after the streams are closed, before the client notices.
    // Requiring a higher request count as well rules out that stale answer.
    ASSERT_TRUE(waitFor([&] { return relay.stat("events") > opened && connected(); }));
    EXPECT_EQ(relay.stat("openStreams"), 1u);
    EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(), [](const std::string& s) {
        return s == kRetrying;
    })) << "stream trouble shows no text";
}

TEST_F(LiveRelay, OutageGivesBackOffTextsThenRecovery) {
    // The short fallbackInterval keeps polls frequent while the stream is up; the default would
    // leave 10 s between them.
    make({.interval = 100ms, .fallbackInterval = 500ms});
    const std::string code = pair();
    ASSERT_TRUE(waitFor([&] { return connected(); }));
    relay.upload(code, relayd::pngBytes("before"));
    ASSERT_TRUE(waitFor([&] { return images.size() == 1; }));

    relay.pause();
    ASSERT_TRUE(waitFor([&] { return count(kRetrying) >= 3; }));
    EXPECT_GE(probe().failures(), 3);
    relay.resume();
    ASSERT_TRUE(waitFor([&] { return probe().failures() == 0; }, 15s));
    // One recovery text, however many retry texts came before it.
    EXPECT_EQ(count(kRecovered), 1u);
    EXPECT_EQ(sessions.size(), 1u) << "the room survived: no new pairing";
}

TEST_F(LiveRelay, RelayRestartedWithoutRoomsPairsAnew) {
    make({.interval = 100ms});
    const std::string first = pair();
    relay.kill();
    // Waiting for two retry texts makes sure the client has met the outage; a quick restart could
    // otherwise fall between two polls.
    ASSERT_TRUE(waitFor([&] { return count(kRetrying) >= 2; }));
    relay.restart();
    // Nothing calls start() again here: the second session comes from the client itself.
    ASSERT_TRUE(waitFor([&] { return sessions.size() == 2; }, 15s));
    EXPECT_EQ(statuses.back(), kWaiting);
    EXPECT_EQ(probe().code(), sessions.back());
    ASSERT_TRUE(waitFor([&] { return connected(); }, 15s));
}

// Tests two separate limits, each at its exact value and one byte above. An image of 8,388,608 or
// 8,388,609 bytes takes 11,184,812 characters of base64, below the body cap, so the image cases
// depend on the image limit alone. The body cases use a 1000-byte image, so there only the padding
// counts.
TEST_F(LiveRelay, BodyAndImageCapsAtTheLimitAndOneOver) {
    constexpr std::size_t kBody = 12'582'912;
    constexpr std::size_t kImage = 8'388'608;
    struct Case {
        const char* name;
        std::size_t imageBytes;
        std::optional<std::size_t> padTo;
        bool delivered;
    };
    const Case cases[] = {
        {"image at the cap", kImage, std::nullopt, true},
        {"image one over", kImage + 1, std::nullopt, false},
        {"body at the cap", 1000, kBody, true},
        {"body one over", 1000, kBody + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.clear();
        statuses.clear();
        // pair() returns as soon as sessions is not empty, so a code left from the previous case
        // would be taken for the new one.
        sessions.clear();
        relay.clearFaults();
        make({.interval = 200ms, .eventsEnabled = false});
        const std::string code = pair();
        if (c.padTo) {
            relay.fault("endpoint=image&oversize_bytes=" + std::to_string(*c.padTo));
        }
        relay.setImage(code, c.imageBytes);
        if (c.delivered) {
            ASSERT_TRUE(waitFor([&] { return !images.empty(); }, 20s));
            EXPECT_EQ(images[0].png.size(), c.imageBytes);
        } else {
            // A refused image shows up as a retry text; the second one shows that the client tried
            // again and still delivered nothing.
            ASSERT_TRUE(waitFor([&] { return count(kRetrying) >= 2; }, 20s));
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(probe().lastImageAt(), 0);
        }
        client.reset();
    }
}

TEST_F(LiveRelay, SilentStreamEndsAtItsIdleLimit) {
    make({.interval = 500ms, .streamIdleTimeout = 600ms});
    relay.fault("endpoint=events&silent=1");
    pair();
    ASSERT_TRUE(waitFor([&] { return connected(); }));
    const auto opened = Clock::now();
    ASSERT_TRUE(waitFor([&] { return !connected(); }, 5s));
    const double lasted = std::chrono::duration<double>(Clock::now() - opened).count();
    // The bound is below the 600 ms limit because `opened` is taken only once the loop has seen
    // the connection: noticed 50 ms late, a 600 ms stream measures 0.55 s.
    EXPECT_GE(lasted, 0.5);
    // Ready reset the failure count, so the reconnect follows after `interval`.
    EXPECT_EQ(probe().reconnectDelay(), 500ms);
    ASSERT_TRUE(waitFor([&] { return connected(); }, 5s));
}

// Destroys the client at four different moments and checks that no callback arrives afterwards. In
// the last three phases the event stream is open as well.
TEST_F(LiveRelay, ReleaseWithEverythingInFlightIsClean) {
    for (const char* phase : {"creating", "polling", "downloading", "timer"}) {
        SCOPED_TRACE(phase);
        relay.clearFaults();
        images.clear();
        sessions.clear();
        make({.interval = 200ms, .fallbackInterval = 200ms});
        const std::string p = phase;
        if (p == "creating") {
            relay.fault("endpoint=session&delay_ms=3000");
            // pair() cannot be used here: it would wait for the code, and the release has to
            // happen while the session request is unanswered.
            client->start();
            loop.runFor(50ms);
        } else {
            const std::string code = pair();
            ASSERT_TRUE(waitFor([&] { return connected(); }));
            if (p == "polling") {
                // Set only after pairing and connecting, so that the delay holds up a later poll.
                // The 3 s keep that request in flight until the release.
                relay.fault("endpoint=meta&delay_ms=3000");
                ASSERT_TRUE(waitFor([&] { return probe().task() != nullptr; }));
            } else if (p == "downloading") {
                relay.fault("endpoint=image&delay_ms=3000");
                relay.upload(code, relayd::pngBytes(std::string(100'000, 'x')));
                // The event and the poll take milliseconds; the download then hangs for 3 s.
                // (relayd counts a request only once it has answered it.)
                loop.runFor(1s);
                // Without this check the phase could pass with no request running at the release.
                ASSERT_NE(probe().task(), nullptr);
            } else {
                ASSERT_TRUE(waitFor([&] { return !probe().task() && probe().timerArmed(); }));
            }
        }
        // statuses is not cleared between phases, so the check compares counts.
        const auto statusCount = statuses.size();
        client.reset();
        // Longer than the 200 ms poll interval, so a timer that outlived the client would fire
        // within this run.
        loop.runFor(500ms);
        EXPECT_EQ(statuses.size(), statusCount);
        EXPECT_TRUE(images.empty());
    }
}

} // namespace
} // namespace fernpaste::testing
