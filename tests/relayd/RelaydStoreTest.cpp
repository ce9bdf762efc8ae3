// The in-memory room store, event fan-out and limit counters, on a hand-driven clock.
#include "relayd/store/MemoryEventFanout.h"
#include "relayd/store/MemoryLimitCounters.h"
#include "relayd/store/MemoryRoomStore.h"
#include "tests/relayd/RecordingSubscriber.h"

#include <gtest/gtest.h>

namespace fernpaste::relayd::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a store call and returns what it answered; the in-memory forms answer at once.
template <typename T, typename Call> T answer(Call call) {
    // The callback writes into this local by reference, so the call has to run it before
    // returning.
    std::optional<T> out;
    call([&](T value) { out = std::move(value); });
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
}

// The clock and code source given to the store are lambdas that capture `this`, so a test steers
// the store by changing `now` and `draws`. For the same reason a fixture must stay where it was
// built.
struct StoreFixture {
    Clock::time_point now = Clock::time_point{} + 1h;
    // Declared before `store` because members are initialised in declaration order, and the
    // store's initialiser already reads `draws.empty()`.
    std::vector<unsigned> draws;
    MemoryRoomStore store;

    explicit StoreFixture(RoomLimits limits, std::vector<unsigned> codes = {})
        : draws(std::move(codes)),
          store(
              limits, [this] { return now; },
              draws.empty() ? MemoryRoomStore::CodeSource{} : MemoryRoomStore::CodeSource{[this] {
                  const unsigned next = draws.front();
                  // The last code is never removed, so the source cannot run dry: {5, 9} yields 5,
                  // 9, 9 and so on.
                  if (draws.size() > 1) {
                      draws.erase(draws.begin());
                  }
                  return next;
              }}) {}

    Created create(const std::string& owner) {
        return answer<Created>([&](auto done) { store.createRoom(owner, done); });
    }
    Put put(const std::string& code, const std::string& owner, std::size_t size,
            std::int64_t wall = 1000) {
        NewImage image;
        image.mime = "image/png";
        // Only the size matters to the byte shares, so the content is filler and not a real PNG.
        image.bytes = std::make_shared<const std::string>(size, 'x');
        image.wallMillis = wall;
        return answer<Put>([&](auto done) { store.putImage(code, owner, image, done); });
    }
    std::optional<RoomSnapshot> snap(const std::string& code) {
        return answer<std::optional<RoomSnapshot>>([&](auto done) { store.snapshot(code, done); });
    }
};

TEST(RelaydRoomStore, SharesPerClientAndForTheWholeRelay) {
    StoreFixture f({.maxRooms = 3,
                    .maxStoredBytes = 100,
                    .maxRoomsPerOwner = 2,
                    .maxStoredBytesPerOwner = 60});
    const auto a1 = f.create("a");
    const auto a2 = f.create("a");
    EXPECT_EQ(a1.result, CreateResult::created);
    // One of the relay's three places is still free here, so the refusal comes from the owner's
    // limit of two.
    EXPECT_EQ(f.create("a").result, CreateResult::ownerFull);
    const auto b1 = f.create("b");
    EXPECT_EQ(b1.result, CreateResult::created);
    // Client c holds nothing, but a's two rooms and b's one fill the relay's three places.
    EXPECT_EQ(f.create("c").result, CreateResult::relayFull);

    EXPECT_EQ(f.put(a1.code, "a", 50).result, PutResult::stored);
    // The owner's bytes are summed over both rooms: 50 + 20 = 70 is over 60, though the relay
    // would still have space.
    EXPECT_EQ(f.put(a2.code, "a", 20).result, PutResult::ownerFull);
    EXPECT_EQ(f.put(a1.code, "a", 60).result, PutResult::stored); // replaces its own 50
    // 60 + 41 = 101 passes the relay's 100, while 41 alone is within b's own 60. The next put
    // lands on exactly 100, which is allowed.
    EXPECT_EQ(f.put(b1.code, "b", 41).result, PutResult::relayFull);
    EXPECT_EQ(f.put(b1.code, "b", 40).result, PutResult::stored);
    EXPECT_EQ(f.store.storedBytes(), 100U);
    EXPECT_EQ(f.put("999999", "b", 1).result, PutResult::noRoom);

    // A dropped room gives its share back.
    EXPECT_TRUE(answer<bool>([&](auto done) { f.store.drop(a1.code, done); }));
    // Room a1 held 60 of the 100 bytes, which leaves b's 40.
    EXPECT_EQ(f.store.storedBytes(), 40U);
    // With a1 gone, a's whole 60 is free again and the relay is back at exactly 100. Owner a also
    // holds just one room, so the creation below fits both room limits.
    EXPECT_EQ(f.put(a2.code, "a", 60).result, PutResult::stored);
    EXPECT_EQ(f.create("a").result, CreateResult::created);
}

TEST(RelaydRoomStore, TagsAndTimesBelongToOneRoom) {
    StoreFixture f({});
    const auto a = f.create("x").code;
    const auto b = f.create("x").code;
    const auto tagB = f.snap(b)->etag;
    EXPECT_NE(f.snap(a)->etag, tagB);

    const auto first = f.put(a, "x", 1, 5000);
    const auto second = f.put(a, "x", 1, 4000); // the wall clock stepped back
    // `at` names the image in the `setArchive` calls below, so it must keep rising within a room
    // even when the wall time falls from 5000 to 4000.
    EXPECT_GT(second.record.at, first.record.at);
    const auto tagA = f.snap(a)->etag;
    EXPECT_EQ(f.snap(b)->etag, tagB); // nothing of room a shows in room b's tag

    const auto moved = answer<std::optional<ImageRecord>>([&](auto done) {
        f.store.setArchive(a, second.record.at, "completed", "u", std::nullopt, done);
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->hostedUrl, "u");
    // The image is the same, but its archive state changed, so the tag has to change too.
    EXPECT_NE(f.snap(a)->etag, tagA);
    EXPECT_FALSE(answer<std::optional<ImageRecord>>([&](auto done) {
        f.store.setArchive(a, first.record.at, "failed", std::nullopt, "e", done);
    })); // an image that is no longer the latest
}

TEST(RelaydRoomStore, IdleRoomsExpireUnlessListenedAndTheirCodesRest) {
    // The first room takes one 5. The second is offered 5 twice more before it gets 7, which
    // leaves a lone 5 that repeats.
    StoreFixture f({.idleExpiry = 10s, .codeQuarantine = 1h}, {5, 5, 5, 7, 5});
    const auto idle = f.create("x").code;
    EXPECT_EQ(idle, "000005");
    const auto listened = f.create("x").code;
    EXPECT_EQ(listened, "000007"); // 5 is in use
    f.now += 9s;
    // This restarts the idle time of the listened room at 9 s. At 11 s it has been idle for 2 s,
    // while the other has passed the 10 s limit.
    f.store.touch({listened}, false);
    f.now += 2s;
    const auto gone =
        answer<std::vector<std::string>>([&](auto done) { f.store.expireIdle(done); });
    EXPECT_EQ(gone, std::vector<std::string>{idle});
    EXPECT_FALSE(f.snap(idle));
    EXPECT_TRUE(f.snap(listened));

    // Code 5 rests for an hour: the source keeps offering it, so creation must wait for
    // the rest to end before it can hand it out.
    f.draws = {5, 9};
    // The 5 is drawn first and turned down although no room uses it any longer, so the next draw,
    // 9, is taken.
    EXPECT_EQ(f.create("x").code, "000009");
    f.now += 1h;
    f.draws = {5};
    // Exactly one hour after the sweep the rest is already over.
    EXPECT_EQ(f.create("x").code, "000005");
}

// A poll counts for the window asked about; the fetched mark never moves back; neither keeps
// the room alive.
TEST(RelaydRoomStore, PresenceIsARecentPollAndTheLastImageTakenWhole) {
    StoreFixture f({.idleExpiry = 10s});
    const auto room = f.create("a");
    const auto presence = [&](const std::string& code) {
        return answer<std::optional<Presence>>(
            [&](auto done) { f.store.presence(code, 6000ms, done); });
    };
    // An unknown room gives no presence at all, unlike a known room that was never polled, which
    // answers false and 0.
    EXPECT_FALSE(presence("000000").has_value());
    EXPECT_FALSE(presence(room.code)->polled);
    EXPECT_EQ(presence(room.code)->fetchedAt, 0);

    f.store.notePoll(room.code);
    f.now += 6s;
    // The window includes its end: a poll 6000 ms old counts, and one 6001 ms old does not.
    EXPECT_TRUE(presence(room.code)->polled);
    f.now += 1ms;
    EXPECT_FALSE(presence(room.code)->polled);

    f.store.noteFetched(room.code, 2000);
    f.store.noteFetched(room.code, 1000); // a slower download of an older image
    EXPECT_EQ(presence(room.code)->fetchedAt, 2000);

    f.store.notePoll(room.code);
    f.now += 4s; // 10 s since the room was last used
    // The room was created 10.001 s ago. Had the poll 4 s ago or the fetches renewed it, the sweep
    // would have returned nothing.
    EXPECT_EQ(answer<std::vector<std::string>>([&](auto done) { f.store.expireIdle(done); }),
              std::vector<std::string>{room.code});
}

TEST(RelaydEventFanout, EventsReachTheirRoomOnlyUntilUnsubscribed) {
    MemoryEventFanout fanout;
    // The recorders are declared before their subscriptions, so they are destroyed after them.
    Recorder a1;
    Recorder a2;
    Recorder b;
    auto sa1 = fanout.subscribe("a", a1);
    auto sa2 = fanout.subscribe("a", a2);
    auto sb = fanout.subscribe("b", b);
    EXPECT_EQ(fanout.streamCount(), 3U);

    // A stream that goes away while the event is handed out does not upset the others.
    a1.onDeliver = [&] { sa1.reset(); };
    fanout.publish("a", "e1");
    fanout.publish("a", "e2");
    EXPECT_EQ(a1.events, std::vector<std::string>{"e1"});
    EXPECT_EQ(a2.events, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(b.events.empty());

    fanout.endRoom("a");
    EXPECT_EQ(a2.ended, 1);
    EXPECT_EQ(b.ended, 0);
    sa2.reset();
    EXPECT_EQ(fanout.listenedRooms(), std::vector<std::string>{"b"});
    EXPECT_FALSE(fanout.listened("a"));
    EXPECT_TRUE(fanout.listened("b"));
    fanout.endAll();
    EXPECT_EQ(b.ended, 1);
    sb.reset();
    EXPECT_EQ(fanout.streamCount(), 0U);
}

TEST(RelaydLimitCounters, EachAllowanceIsABucketPerClient) {
    Clock::time_point now = Clock::time_point{} + 1h;
    MemoryLimitCounters limits(
        {.sessionsPerMinute = 3, .uploadsPerMinute = 0, .missesPerMinute = 1}, [&] { return now; });
    auto take = [&](Allowance kind, const std::string& client) {
        return answer<bool>([&](auto done) { limits.take(kind, client, done); });
    };
    auto exhausted = [&](Allowance kind, const std::string& client) {
        return answer<bool>([&](auto done) { limits.exhausted(kind, client, done); });
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(take(Allowance::sessions, "a"));
    }
    // The bucket starts with the full minute's three tokens, so a burst of three passes and the
    // fourth is refused.
    EXPECT_FALSE(take(Allowance::sessions, "a"));
    EXPECT_TRUE(exhausted(Allowance::sessions, "a"));
    EXPECT_FALSE(exhausted(Allowance::misses, "a")); // the kinds are counted apart
    EXPECT_TRUE(take(Allowance::sessions, "b"));
    now += 19s;
    // After 19 s the token is not yet whole. This refused attempt must not cost anything either,
    // or the take one second later would fail.
    EXPECT_FALSE(take(Allowance::sessions, "a"));
    now += 1s; // one token back every 20 s
    EXPECT_TRUE(take(Allowance::sessions, "a"));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(take(Allowance::uploads, "a")); // zero: no limit
    }
    now += 1h;
    // After an idle hour the buckets are full again, so forgetting these clients loses no count.
    limits.prune();
    EXPECT_EQ(limits.trackedClients(), 0U);
}

} // namespace
} // namespace fernpaste::relayd::store
