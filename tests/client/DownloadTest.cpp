// Image download: caps, delivery, failures and what a delivery moves.

#include "tests/client/ClientFixture.h"

namespace fernpaste::testing {
namespace {

// A latest-image reply of exactly `total` bytes carrying `data`, padded with JSON white space.
std::string replyOfSize(std::size_t total, std::int64_t at, const std::string& data) {
    // Pads in front of the last closing brace, where JSON allows white space, so only the length
    // changes and the record still parses. The total must be at least the unpadded length, or the
    // unsigned subtraction wraps around.
    std::string body = latestJson(at, data);
    body.insert(body.size() - 1, std::string(total - body.size(), ' '));
    return body;
}

// Walks one image through both requests: the metadata poll announces it, the download brings its
// bytes. The poll's tag and the image's time are held back until the owner has accepted the image,
// so a failure in between leaves the old state to retry from.
TEST_F(ClientTest, DeliversConvertedImageAndMovesStateOnlyThen) {
    make();
    pair();
    reply(200, latestJson(6), {{"ETag", "W/\"n\""}});
    FakeCall& download = inFlight();
    EXPECT_EQ(download.request.url, kOrigin + "/api/room/123456/latest");
    EXPECT_EQ(download.request.method, "GET");
    EXPECT_TRUE(download.request.headers.empty()) << "no If-None-Match on the download";
    EXPECT_FALSE(download.request.idleTimeout) << "the shared session's 15 s applies";
    // 12 MiB, that is 12 x 1024 x 1024 bytes.
    EXPECT_EQ(download.request.maxBody, 12'582'912u);
    EXPECT_EQ(probe().lastImageAt(), 0);
    EXPECT_EQ(probe().etag(), std::nullopt);

    // The relay's record may be newer than the metadata announced: its `at` counts.
    reply(200, latestJson(8, "aGk="));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].png, "PNG:hi");
    EXPECT_EQ(images[0].image.at, 8);
    EXPECT_EQ(probe().lastImageAt(), 8);
    // The tag comes from the metadata poll; the download's reply carried none.
    EXPECT_EQ(probe().etag(), "W/\"n\"");
    // No stream has reported ready, so the next poll waits the fast 2 s and not the 10 s fallback.
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});
    EXPECT_EQ(statuses, (std::vector<std::string>{kCreating, kWaiting}));

    loop.advance(2s);
    EXPECT_EQ(inFlight().header("If-None-Match"), "W/\"n\"");
    // The time equals that of the delivered image, so the record is reported as changed metadata
    // and no download follows.
    reply(200, latestJson(8, std::nullopt, "completed"), {{"ETag", "W/\"n2\""}});
    EXPECT_EQ(images.size(), 1u) << "the same image is never fetched twice";
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].hostedStatus, "completed");
}

// Whatever spoils a download, the outcome is the same: one retry text, one failure counted, and
// time and tag left at the last delivered image. Keeping the old tag matters, because sending the
// new one could get a 304 and the image would be lost.
TEST_F(ClientTest, FailedDeliveryRetriesAndRefetchesTheSameImage) {
    struct Case {
        const char* name;
        std::function<void(FakeCall&)> answer;
        bool accept = true;
        bool installOnImage = true;
    };
    // The line-break row holds a JSON escape, so the text is valid JSON and only its decoded
    // base64 is broken. The last two rows carry a good image that the owner refuses, or that has
    // no callback to take it.
    const Case cases[] = {
        {"transport error", [](FakeCall& c) { c.fail(); }},
        {"500", [](FakeCall& c) { c.respond(500, latestJson(6, "aGk=")); }},
        {"200 with transport error",
         [](FakeCall& c) {
             net::HttpResult r;
             r.response = net::HttpResponse{200, {}};
             r.body = latestJson(6, "aGk=");
             // A good status and a whole body do not count once the transfer also reports an
             // error.
             r.error = "cut";
             c.complete(std::move(r));
         }},
        {"no body", [](FakeCall& c) { c.respondNoBody(200); }},
        {"not JSON", [](FakeCall& c) { c.respond(200, "{"); }},
        {"no image", [](FakeCall& c) { c.respond(200, R"({"image":null})"); }},
        {"no data", [](FakeCall& c) { c.respond(200, latestJson(6)); }},
        {"data null",
         [](FakeCall& c) {
             c.respond(200, R"({"image":{"mime":"a","size":1,"at":6,"data":null}})");
         }},
        {"base64 with line break", [](FakeCall& c) { c.respond(200, latestJson(6, "aG\\nk=")); }},
        {"base64 without padding", [](FakeCall& c) { c.respond(200, latestJson(6, "aGk")); }},
        {"onImage refuses", [](FakeCall& c) { c.respond(200, latestJson(6, "aGk=")); }, false},
        {"no onImage", [](FakeCall& c) { c.respond(200, latestJson(6, "aGk=")); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.clear();
        make();
        pair();
        // A first delivery gives the state known values, time 5 and the old tag, so the checks
        // below can tell unchanged from empty.
        deliver(5, "\"old\"");
        loop.advance(2s);
        reply(200, latestJson(6), {{"ETag", "\"new\""}});
        statuses.clear();
        // Set only now, since the first delivery had to be accepted.
        accept = c.accept;
        if (!c.installOnImage) {
            client->onImage = nullptr;
        }
        // Called through the table and not through reply, so the loop has to be run by hand
        // afterwards.
        c.answer(inFlight());
        loop.runPending();
        EXPECT_EQ(statuses, std::vector<std::string>{kRetrying});
        EXPECT_EQ(probe().failures(), 1);
        EXPECT_EQ(probe().lastImageAt(), 5);
        EXPECT_EQ(probe().etag(), "\"old\"");
        EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});

        // The next poll carries the old tag, sees the same image and fetches it again.
        accept = true;
        loop.advance(2s);
        EXPECT_EQ(inFlight().header("If-None-Match"), "\"old\"");
        reply(200, latestJson(6), {{"ETag", "\"new\""}});
        EXPECT_EQ(inFlight().request.url, kOrigin + "/api/room/123456/latest");
        client.reset();
    }
}

// A downloaded record must be newer than the last delivered one, whatever the metadata announced.
// Here 5 equals the delivered time and 3 lies before it; both are refused and retried.
TEST_F(ClientTest, ALaggingRelayNeverPutsAnOlderImageBack) {
    make();
    pair();
    deliver(5, "\"five\"");
    loop.advance(2s);
    // The metadata announces at=6; the image endpoint still serves older records.
    for (const std::int64_t stale : {5, 3}) {
        SCOPED_TRACE(stale);
        reply(200, latestJson(6), {{"ETag", "\"six\""}});
        statuses.clear();
        // Conversions are counted across the whole test, so the check compares with the count
        // before this download.
        const int convertedBefore = conversions;
        reply(200, latestJson(stale, "aGk="));
        EXPECT_EQ(images.size(), 1u);
        EXPECT_EQ(conversions, convertedBefore) << "an old record is never converted";
        EXPECT_EQ(probe().lastImageAt(), 5);
        EXPECT_EQ(probe().etag(), "\"five\"");
        EXPECT_EQ(statuses, std::vector<std::string>{kRetrying});
        // Leaves the next metadata poll in flight, which the next round, or the reply after the
        // loop, answers.
        loop.advance(client->nextDelay());
    }
    // The good metadata reply between the two rounds did not clear the count; only a finished
    // delivery may, or the delay could not grow.
    EXPECT_EQ(probe().failures(), 2);
    // Once the relay catches up, the announced image arrives.
    reply(200, latestJson(6), {{"ETag", "\"six\""}});
    reply(200, latestJson(6, "aGk="));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].image.at, 6);
    EXPECT_EQ(probe().lastImageAt(), 6);
}

// Bytes that arrive whole but are no image would fail again on every fetch, so the record is
// settled: the tag moves on and no retry follows. The time of the last delivered image stays,
// which keeps the two notions apart.
TEST_F(ClientTest, AnImageThatCannotBeConvertedIsSettledNotFetchedAgain) {
    make();
    pair();
    deliver(5, "\"five\"");
    loop.advance(2s);
    // One failure beforehand, so that a count of 0 later shows that settling the record clears it.
    reply(500);
    loop.advance(2s);
    statuses.clear();
    reply(200, latestJson(6, std::nullopt, "pending"), {{"ETag", "\"six\""}});
    reply(200, latestJson(6, "YmFk")); // "bad": arrives whole, but is no image
    EXPECT_EQ(images.size(), 1u);
    EXPECT_EQ(statuses, std::vector<std::string>{kUnusable});
    EXPECT_EQ(probe().failures(), 0);
    EXPECT_EQ(probe().lastImageAt(), 5) << "nothing new reached the clipboard";
    EXPECT_EQ(probe().etag(), "\"six\"");
    EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});

    // Never downloaded again: the kept tag revalidates, and the record itself, sent again
    // with a changed archive state, is neither fetched nor taken for the delivered image.
    loop.advance(2s);
    EXPECT_EQ(inFlight().header("If-None-Match"), "\"six\"");
    replyNoBody(304);
    loop.advance(2s);
    reply(200, latestJson(6, std::nullopt, "completed"));
    EXPECT_TRUE(idle());
    // Time 6 was seen but not delivered, so its new archive state belongs to no image the owner
    // holds.
    EXPECT_TRUE(metadata.empty());
    EXPECT_EQ(statuses, std::vector<std::string>{kUnusable});
    // One conversion for the delivered image and one for the unusable bytes.
    EXPECT_EQ(conversions, 2);

    // The next image is fetched as usual.
    loop.advance(2s);
    deliver(7);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(probe().lastImageAt(), 7);
}

// Short of memory or of a thread, the same bytes may convert next time: back off and fetch the
// record again, never settle it. A converter that throws counts the same.
TEST_F(ClientTest, AConversionThatFailedThisTimeIsFetchedAgainAfterTheBackOff) {
    for (const char* data : {"b29t" /* "oom" */, "dGhyb3c=" /* "throw" */}) {
        SCOPED_TRACE(data);
        images.clear();
        make();
        pair();
        statuses.clear();
        // The announced tag must not be kept after the failure: with it, the next poll could be
        // told that nothing changed.
        reply(200, latestJson(6), {{"ETag", "\"six\""}});
        reply(200, latestJson(6, data));
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(statuses, std::vector<std::string>{kRetrying});
        EXPECT_EQ(probe().failures(), 1);
        EXPECT_EQ(probe().lastSeenAt(), 0) << "not settled";
        EXPECT_EQ(probe().etag(), std::nullopt);
        // The slot is given back even when the converter threw; otherwise the retry below could
        // not start.
        EXPECT_FALSE(probe().converting());
        EXPECT_EQ(armedDelays(), std::vector<Seconds>{2s});

        // The same record is announced and fetched again, this time with bytes that convert, and
        // the delivery clears the failure.
        loop.advance(2s);
        reply(200, latestJson(6), {{"ETag", "\"six\""}});
        reply(200, latestJson(6, "aGk="));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(probe().lastImageAt(), 6);
        EXPECT_EQ(probe().failures(), 0);
    }
}

// Conversion runs on a worker: the slot stays taken while it runs, a new pairing does not wait
// for it, and a result that comes back to a newer generation or a released client is dropped.
TEST_F(ClientTest, ConversionHoldsTheSlotButNothingWaitsForIt) {
    // Keeps each job until runNext, so the test can act while a conversion is outstanding.
    HeldJobs held;
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "restarted");
        images.clear();
        RelayClient::Configuration configuration;
        configuration.loop = &loop;
        configuration.makeSession = net.factory();
        configuration.makeWorker = held.factory();
        configuration.convert = fakeConvert;
        client = std::make_unique<RelayClient>(kOrigin, std::move(configuration));
        client->onImage = [this](const RelayImage& image, const std::vector<std::uint8_t>& png) {
            images.push_back({image, std::string(png.begin(), png.end())});
            return true;
        };
        pair();
        // With the stream ready, an image event can arrive during the conversion.
        streamReady();
        reply(200, latestJson(6));
        reply(200, latestJson(6, "aGk="));
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(probe().converting());
        const auto before = net.count();
        streamEvent(7);
        // Longer than both the 2 s and the 10 s poll period, so a timer left armed would show up
        // as a new request.
        loop.advance(30s);
        EXPECT_EQ(net.count(), before) << "one download at a time, conversion included";
        // The event is remembered, not acted on, until the slot is free.
        EXPECT_TRUE(probe().eventPending());

        if (release) {
            client.reset();
        } else {
            client->start();
            // The new pairing's request is out although the old job has not run yet.
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
        }
        // The job finishes after its client was released or restarted. Its result must neither
        // reach the callback nor touch the new pairing.
        held.runNext();
        loop.runPending();
        EXPECT_TRUE(images.empty());
        if (!release) {
            EXPECT_FALSE(probe().converting());
            reply(201, R"({"code":"654321"})");
            EXPECT_EQ(probe().code(), "654321");
        }
    }
}

// A delivery ends the failure state silently, unlike a ready stream, which does report recovery.
TEST_F(ClientTest, DeliveryClearsFailuresWithoutRecoveryText) {
    make();
    pair();
    reply(500);
    loop.advance(2s);
    statuses.clear();
    reply(200, latestJson(6));
    reply(200, latestJson(6, "aGk="));
    EXPECT_EQ(images.size(), 1u);
    EXPECT_EQ(probe().failures(), 0);
    EXPECT_TRUE(statuses.empty()) << "the receiver shows its own text for the image";
}

// A 404 means that the room is gone, so retrying the download is pointless. A new session is
// requested at once, with no back-off and no failure counted.
TEST_F(ClientTest, NotFoundOnDownloadPairsAnewWithoutRetryText) {
    make();
    pair();
    reply(200, latestJson(6));
    statuses.clear();
    reply(404);
    EXPECT_EQ(statuses, std::vector<std::string>{kCreating});
    EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
    EXPECT_EQ(probe().failures(), 0);
}

// Two limits apply separately: 12 MiB for the reply body and 8 MiB for the decoded image. Each is
// tried exactly at the limit and one byte above it.
TEST_F(ClientTest, ReplyAndImageCapsAtTheLimitAndOneOver) {
    constexpr std::size_t kBody = 12'582'912;
    constexpr std::size_t kImage = 8'388'608;
    // 8388608 bytes are 2796202 groups and 2 bytes over, giving 11184808 characters plus AAA=. One
    // byte more makes 2796203 full groups: the same 11184812 characters without padding. Both
    // bodies stay below the body cap, so only the decoded length tells the two apart.
    const auto b64 = [](std::size_t bytes) {
        // 'A' repeated encodes zero bytes; the padding fixes the decoded length exactly.
        const std::size_t groups = bytes / 3;
        std::string text(groups * 4, 'A');
        if (bytes % 3 == 1) {
            text += "AA==";
        } else if (bytes % 3 == 2) {
            text += "AAA=";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string body;
        bool delivered;
    };
    const Case cases[] = {
        {"body at the cap", replyOfSize(kBody, 6, "aGk="), true},
        {"body one byte over", replyOfSize(kBody + 1, 6, "aGk="), false},
        {"image at the cap", latestJson(6, b64(kImage)), true},
        {"image one byte over", latestJson(6, b64(kImage + 1)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.clear();
        make();
        pair();
        reply(200, latestJson(6));
        reply(200, c.body);
        EXPECT_EQ(images.size(), c.delivered ? 1u : 0u);
        if (c.delivered && std::string(c.name).starts_with("image")) {
            // The converter puts the four characters PNG: in front of the image. The body rows
            // carry just two bytes, so they are left out here.
            EXPECT_EQ(images[0].png.size(), 4 + kImage);
        }
        client.reset();
    }
}

// After a delivery the next poll waits 10 s if the stream is ready and 2 s if not. The metadata
// reply has no ETag here, so the following poll must go out without If-None-Match.
TEST_F(ClientTest, ContinuationAfterDeliveryFollowsTheStream) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        make();
        pair();
        if (connected) {
            streamReady();
        }
        reply(200, latestJson(6), {});
        reply(200, latestJson(6, "aGk="));
        EXPECT_EQ(armedDelays(), std::vector<Seconds>{connected ? 10s : 2s});
        EXPECT_EQ(probe().etag(), std::nullopt);
        loop.advance(client->nextDelay());
        EXPECT_FALSE(inFlight().header("If-None-Match"));
        client.reset();
    }
}

// Two events during one download collapse into a single poll, sent as soon as the delivery is done
// and without a timer. It asks for metadata first, like a timed poll.
TEST_F(ClientTest, EventDuringDownloadPollsRightAfterDelivery) {
    make();
    pair();
    streamReady();
    reply(200, latestJson(6));
    streamEvent(7);
    streamEvent(8);
    const auto before = net.count();
    reply(200, latestJson(6, "aGk="));
    EXPECT_EQ(net.count(), before + 1);
    EXPECT_EQ(inFlight().request.url, kOrigin + "/api/room/123456/latest?meta=1");
    EXPECT_FALSE(probe().timerArmed());
}

// The callback replaces itself while it is still running. It counts before the assignment and uses
// none of its captures afterwards, and both counters live in the test, so the replacement does not
// depend on the closure it replaces.
TEST_F(ClientTest, CallbackReplacedWhileRunningIsReadAtEachCall) {
    make();
    pair();
    int first = 0;
    int second = 0;
    client->onImage = [&](const RelayImage&, const std::vector<std::uint8_t>&) {
        ++first;
        client->onImage = [&](const RelayImage&, const std::vector<std::uint8_t>&) {
            ++second;
            return true;
        };
        return true;
    };
    deliver(6);
    loop.advance(2s);
    deliver(7);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// The road the product takes: the image converts on the worker while the reply arrives, and
// only a whole, good, new record lets the result reach the owner.
TEST_F(ClientTest, AnImageConvertedWhileArrivingCountsOnlyOnceItsRecordIsWholeAndGood) {
    // Cutting three characters loses the closing quote and both braces. Swapping the last brace
    // for a comma and a brace breaks the JSON after the data is already complete.
    const std::string good = latestJson(6, "aGk=");
    enum Expected { delivered, unusable, retried, paired };
    const struct {
        std::string name;
        long status;
        std::string body;
        std::optional<std::string> error;
        Expected expected;
    } cases[] = {
        {"good", 200, good, std::nullopt, delivered},
        {"no image in it", 200, latestJson(6, "YmFk"), std::nullopt, unusable}, // "bad"
        {"cut short", 200, good.substr(0, good.size() - 3), "transport error", retried},
        {"whole bytes, transfer failed", 200, good, "stalled", retried},
        {"base64 broken at its end", 200, latestJson(6, "aGk"), std::nullopt, retried},
        {"record broken after the data", 200, good.substr(0, good.size() - 1) + ",}", std::nullopt,
         retried},
        {"older than what was seen", 200, latestJson(0, "aGk="), std::nullopt, retried},
        {"over the body cap", 200, latestJson(6, std::string(net::kMaxBodyBytes, 'A')),
         std::nullopt, retried},
        {"room gone", 404, "", std::nullopt, paired},
    };
    // Each round has two independent endings, that of the transfer and that of the conversion. The
    // transfer ends first here, and the outcome is checked once the held job has run as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldJobs held;
        images.clear();
        statuses.clear();
        // With events off, no event stream stands beside the download, which itself arrives as a
        // stream on this road.
        make({.eventsEnabled = false}, [&held](RelayClient::Configuration& configuration) {
            configuration.makeWorker = held.factory();
            configuration.convertArriving = [](image::BytePipe& pipe) {
                const auto bytes = pipe.readAll();
                // A pipe that yields no bytes is reported as no image. A broken transfer must
                // still end as a retry, so the state of the record outranks the converter's
                // verdict; otherwise a cut download would be settled and lost.
                return bytes ? fakeConvert(*bytes) : image::Conversion::notAnImage();
            };
        });
        pair();
        reply(200, latestJson(6), {{"ETag", "\"t\""}});
        FakeCall* download = net.lastStream();
        ASSERT_NE(download, nullptr);
        ASSERT_EQ(held.size(), 1u) << "the conversion starts with the download";
        // A refused head, as for the 404, means that no body and no end follow.
        if (download->head(c.status)) {
            // Seven bytes split the record in awkward places: in the good one the data starts at
            // offset 54, so aG ends one piece and k= begins the next. The oversized body goes in
            // 64 KiB pieces to keep their number small.
            const std::size_t piece = c.body.size() > 100'000 ? 65'536 : 7;
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                download->chunk(std::string_view(c.body).substr(at, piece));
            }
            download->end(c.error);
        }
        loop.runPending();
        // The record has been received by now, yet the owner hears nothing until the conversion is
        // done too.
        EXPECT_TRUE(images.empty()) << "nothing before the worker is done";
        EXPECT_NE(probe().task(), nullptr) << "the slot waits for the worker";
        const auto before = net.count();
        held.runNext();
        loop.runPending();
        switch (c.expected) {
        case delivered:
            ASSERT_EQ(images.size(), 1u);
            EXPECT_EQ(images[0].png, "PNG:hi");
            EXPECT_EQ(images[0].image.at, 6);
            EXPECT_EQ(probe().lastImageAt(), 6);
            break;
        case unusable:
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(statuses.back(), kUnusable);
            EXPECT_EQ(probe().failures(), 0);
            break;
        case retried:
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(probe().failures(), 1);
            // The retry has to wait for its timer, so finishing the job may not send a request by
            // itself.
            EXPECT_EQ(net.count(), before) << "nothing fetched before the back-off";
            break;
        case paired:
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(inFlight().request.url, kOrigin + "/api/session");
            break;
        }
    }
}

} // namespace
} // namespace fernpaste::testing
