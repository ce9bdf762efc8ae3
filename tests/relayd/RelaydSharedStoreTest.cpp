// The room store, limit counters and event fan-out against one table of behaviour, in
// memory and on a private redis-server; then what only the shared forms promise: several
// nodes on one Redis, and Redis going away and coming back.
#include "relayd/redis/RedisEventFanout.h"
#include "relayd/redis/RedisLimitCounters.h"
#include "relayd/redis/RedisRoomStore.h"
#include "relayd/store/MemoryEventFanout.h"
#include "relayd/store/MemoryLimitCounters.h"
#include "relayd/store/MemoryRoomStore.h"
#include "relayd/store/RoomKey.h"
#include "relayd/testing/RedisServerProcess.h"
#include "tests/relayd/RecordingSubscriber.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>

namespace fernpaste::relayd::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One redis-server for the whole program: starting one per test would dominate the run.
RedisServerProcess& sharedRedis() {
    // Started at the first use and kept until the program exits. Tests share its data and its
    // state, so each RedisForm flushes it, and a test that stops it affects whoever comes next.
    static RedisServerProcess server;
    return server;
}

// Runs the loop until `ready` holds; false when it did not within the time.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& ready,
              std::chrono::milliseconds limit = 5s) {
    // The limit is real time from the steady clock, apart from the hand-moved clock of the forms.
    const auto deadline = Clock::now() + limit;
    // Checked before the loop runs, so a call that was answered on the spot returns without
    // waiting.
    while (!ready()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running handlers queued since. The restart clears that state.
        io.restart();
        // Short slices bound how long a fulfilled condition goes unnoticed while the loop still
        // has work, such as an open connection.
        io.run_for(5ms);
    }
    return true;
}

// Offers the same members as RedisForm, so that a typed test can be written once and compiled
// against both. A method added to one form for such a test is needed in the other too.
struct MemoryForm {
    boost::asio::io_context io;
    // The tests move this clock by hand, so an hour of quarantine passes in no time and boundaries
    // can be hit to the millisecond.
    Clock::time_point now = Clock::time_point{} + 1h;

    std::unique_ptr<RoomStore> rooms(RoomLimits limits, MemoryRoomStore::CodeSource codes = {}) {
        // The store reads the form's clock through this pointer, so the form must outlive it. In
        // the tests the form is a fixture member and the store a local of the test body, which
        // goes first.
        return std::make_unique<MemoryRoomStore>(
            limits, [this] { return now; }, std::move(codes));
    }
    std::unique_ptr<LimitCounters> counters(Allowances allowances) {
        return std::make_unique<MemoryLimitCounters>(allowances, [this] { return now; });
    }
    std::unique_ptr<EventFanout> fanout() { return std::make_unique<MemoryEventFanout>(); }
    // Nothing to wait for: no server has to confirm a subscription here. It exists so that typed
    // tests can call it on either form.
    void awaitListening(EventFanout& /*fanout*/, const std::string& /*code*/) {}
};

struct RedisForm {
    boost::asio::io_context io;
    Clock::time_point now = Clock::time_point{} + 1h;
    // Declared after io because it is built on it, and so destroyed before it. The store, counters
    // and fan-out made by this form are all built on this connection.
    redis::Client connection{io, *redis::Endpoint::parse(sharedRedis().url())};

    RedisForm() {
        ::signal(SIGPIPE,
                 SIG_IGN); // as relayd does: hiredis writes to a socket Redis may have closed
        // Called for each form because RedisLoss stops the shared server and may end early with it
        // down. TwoNodes builds two forms in a row, so a start while the server runs must be
        // accepted as well.
        sharedRedis().start();
        connection.start();
        // The flush has to wait for the connection, since a command issued while Redis is down
        // fails instead of waiting for it.
        EXPECT_TRUE(runUntil(io, [&] { return connection.up(); }));
        bool flushed = false;
        // Empties Redis so that rooms, shares and limits of an earlier test do not count in this
        // one. The callback writes to a local, so the constructor waits for it before it returns.
        connection.command({"FLUSHALL"}, [&](auto) { flushed = true; });
        EXPECT_TRUE(runUntil(io, [&] { return flushed; }));
    }
    // Gives the Redis classes the same hand-moved clock as whole milliseconds; it starts at
    // 3,600,000. The returned function reads it anew at each call, so later moves are seen.
    redis::NowMillis millis() {
        return [this] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                .count();
        };
    }
    std::unique_ptr<RoomStore> rooms(RoomLimits limits, MemoryRoomStore::CodeSource codes = {}) {
        return std::make_unique<redis::RedisRoomStore>(connection, limits, millis(),
                                                       std::move(codes));
    }
    std::unique_ptr<LimitCounters> counters(Allowances allowances) {
        return std::make_unique<redis::RedisLimitCounters>(connection, allowances, millis());
    }
    std::unique_ptr<EventFanout> fanout() {
        auto made = std::make_unique<redis::RedisEventFanout>(connection);
        // Handed out once it is reachable, so a test can subscribe straight away.
        EXPECT_TRUE(runUntil(io, [&] { return made->reachable(); }));
        return made;
    }
    // A subscription takes effect when Redis has processed it, and Redis does not keep published
    // messages for later subscribers. An event published before this wait is over could be lost,
    // and the test would hang until its time limit.
    void awaitListening(EventFanout& fanout, const std::string& code) {
        auto& shared = dynamic_cast<redis::RedisEventFanout&>(fanout);
        EXPECT_TRUE(runUntil(io, [&] { return shared.listening(code); }));
    }
};

// The helpers turn the callback interface into plain return values: they make the call, run the
// form's loop until the answer is in, and hand it back. Googletest builds a new fixture for each
// test, so each one gets its own clock and, on Redis, a flushed server.
template <typename Form> class SharedStore : public ::testing::Test {
protected:
    Form form;

    // Runs a store call and returns what it answered, waiting for a networked answer.
    template <typename T, typename Call> T answer(Call call) {
        // Stays empty until the callback runs, which may be within the call or later from the
        // loop. On a time-out the test is marked as failed and the caller gets a default value, so
        // the test body still runs on.
        std::optional<T> out;
        call([&](T value) { out = std::move(value); });
        EXPECT_TRUE(runUntil(form.io, [&] { return out.has_value(); }));
        return out ? std::move(*out) : T{};
    }
    Created create(RoomStore& store, const std::string& owner) {
        return answer<Created>([&](auto done) { store.createRoom(owner, done); });
    }
    // The base64 text is a fixed three bytes and not the encoding of the image, so an upload
    // counts as its size plus 3. The wall time is a parameter so that tests can step it backwards;
    // an id for the hosted copy makes the image start as pending.
    Put put(RoomStore& store, const std::string& code, const std::string& owner, std::size_t size,
            std::int64_t wall = 1000, std::string hostedId = {}) {
        NewImage image;
        image.mime = "image/png";
        image.bytes = std::make_shared<const std::string>(size, 'x');
        image.base64 = std::make_shared<const std::string>("b64");
        image.wallMillis = wall;
        image.hostedId = std::move(hostedId);
        if (!image.hostedId.empty()) {
            image.hostedStatus = "pending";
        }
        return answer<Put>([&](auto done) { store.putImage(code, owner, image, done); });
    }
    std::optional<RoomSnapshot> snap(RoomStore& store, const std::string& code) {
        return answer<std::optional<RoomSnapshot>>([&](auto done) { store.snapshot(code, done); });
    }
    bool drop(RoomStore& store, const std::string& code) {
        return answer<bool>([&](auto done) { store.drop(code, done); });
    }
    std::optional<HostedCopy> hosted(RoomStore& store, const std::string& id) {
        return answer<std::optional<HostedCopy>>([&](auto done) { store.hosted(id, done); });
    }
    // The time names the image the result belongs to. The answer is the changed record, or empty
    // when that image is no longer the room's latest.
    std::optional<ImageRecord> archive(RoomStore& store, const std::string& code, std::int64_t at,
                                       const std::string& status, std::optional<std::string> url,
                                       std::optional<std::string> error) {
        return answer<std::optional<ImageRecord>>(
            [&](auto done) { store.setArchive(code, at, status, url, error, done); });
    }
};

using Forms = ::testing::Types<MemoryForm, RedisForm>;
// Passed to the suite below, so tests are listed as SharedStore/Memory and SharedStore/Redis
// instead of by index, which also makes them easy to filter.
class FormNames {
public:
    template <typename T> static std::string GetName(int /*index*/) {
        return std::is_same_v<T, MemoryForm> ? "Memory" : "Redis";
    }
};
TYPED_TEST_SUITE(SharedStore, Forms, FormNames);

TYPED_TEST(SharedStore, SharesPerClientAndForTheWholeRelay) {
    auto store = this->form.rooms({.maxRooms = 3,
                                   .maxStoredBytes = 100,
                                   .maxRoomsPerOwner = 2,
                                   .maxStoredBytesPerOwner = 60});
    const auto a1 = this->create(*store, "a");
    const auto a2 = this->create(*store, "a");
    ASSERT_EQ(a1.result, CreateResult::created);
    // The relay still has a place free, so the refusal can come only from this client's share of
    // two rooms.
    EXPECT_EQ(this->create(*store, "a").result, CreateResult::ownerFull);
    const auto b1 = this->create(*store, "b");
    ASSERT_EQ(b1.result, CreateResult::created);
    EXPECT_EQ(this->create(*store, "c").result, CreateResult::relayFull);

    // Sizes count the base64 text too (3 bytes here).
    EXPECT_EQ(this->put(*store, a1.code, "a", 47).result, PutResult::stored);
    // Client a holds 47 + 3 = 50 bytes; another 17 + 3 would make 70 of its 60. The relay as a
    // whole would have had space for them.
    EXPECT_EQ(this->put(*store, a2.code, "a", 17).result, PutResult::ownerFull);
    // 57 + 3 = 60 fits because the 50 bytes it replaces leave the share first. Reaching a limit
    // exactly is allowed.
    EXPECT_EQ(this->put(*store, a1.code, "a", 57).result, PutResult::stored); // replaces its own
    // 38 + 3 = 41 is within b's own 60, but with a's 60 it makes 101 of the relay's 100. One byte
    // less, on the next line, fills it exactly.
    EXPECT_EQ(this->put(*store, b1.code, "b", 38).result, PutResult::relayFull);
    EXPECT_EQ(this->put(*store, b1.code, "b", 37).result, PutResult::stored);
    EXPECT_EQ(store->storedBytes(), 100U);
    // The relay is full at this point, so the answer also shows that a missing room is reported
    // ahead of a full relay.
    EXPECT_EQ(this->put(*store, "999999", "b", 1).result, PutResult::noRoom);

    // A dropped room gives its share back.
    EXPECT_TRUE(this->drop(*store, a1.code));
    EXPECT_FALSE(this->drop(*store, a1.code));
    EXPECT_FALSE(this->snap(*store, a1.code));
    // The 60 bytes of the dropped room are gone and b's 40 remain. The second drop must not
    // subtract them again.
    EXPECT_EQ(store->storedBytes(), 40U);
    EXPECT_EQ(this->create(*store, "a").result, CreateResult::created);

    // Bytes count against whoever uploaded them, and leave that share when replaced.
    EXPECT_EQ(this->put(*store, a2.code, "b", 17).result, PutResult::stored); // b: 40 + 20
    EXPECT_EQ(this->put(*store, b1.code, "a", 1).result, PutResult::stored);  // b: 20, a: 4
    // Passes because b1's 40 bytes left b's share when a replaced that image, and the 20 in this
    // room leave it now. Had the 40 stayed, b would be at 100 of its 60.
    EXPECT_EQ(this->put(*store, a2.code, "b", 57).result, PutResult::stored); // b: 60
    EXPECT_EQ(store->storedBytes(), 64U);
}

TYPED_TEST(SharedStore, SnapshotsCarryTheImageTagAndArchiveState) {
    auto store = this->form.rooms({});
    const auto a = this->create(*store, "x").code;
    const auto b = this->create(*store, "x").code;
    const auto empty = this->snap(*store, a);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->record);
    const auto tagB = this->snap(*store, b)->etag;
    // Even two empty rooms have different tags, so a tag from one room cannot revalidate in
    // another.
    EXPECT_NE(empty->etag, tagB);

    const auto first = this->put(*store, a, "x", 4, 5000, "h1");
    const auto second = this->put(*store, a, "x", 6, 4000, "h2"); // the wall clock stepped back
    // Receivers tell newer from older by this value, so it has to grow even when the uploads' wall
    // time goes from 5000 back to 4000.
    EXPECT_GT(second.record.at, first.record.at);
    const auto latest = this->snap(*store, a);
    ASSERT_TRUE(latest && latest->record && latest->bytes);
    EXPECT_EQ(*latest->bytes, std::string(6, 'x'));
    EXPECT_EQ(*latest->base64, "b64");
    EXPECT_EQ(latest->record->at, second.record.at);
    EXPECT_EQ(latest->record->hostedStatus, "pending");
    EXPECT_EQ(this->snap(*store, b)->etag, tagB); // nothing of room a shows in room b's tag
    EXPECT_FALSE(this->hosted(*store, "h2"));     // not archived yet

    const auto moved = this->archive(*store, a, second.record.at, "completed", "u", std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->hostedUrl, "u");
    EXPECT_FALSE(moved->hostedError);
    const auto archived = this->snap(*store, a);
    // The archive state is part of the tag, so a poll with the earlier tag gets the new state.
    EXPECT_NE(archived->etag, latest->etag);
    EXPECT_EQ(archived->record->hostedStatus, "completed");
    // A result that arrives for a replaced image is refused and must not touch the latest one,
    // which keeps its completed state.
    EXPECT_FALSE(this->archive(*store, a, first.record.at, "failed", std::nullopt, "e"));
    const auto copy = this->hosted(*store, "h2");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->mime, "image/png");
    EXPECT_EQ(*copy->bytes, std::string(6, 'x'));
    EXPECT_FALSE(this->hosted(*store, "h1")); // replaced
    EXPECT_TRUE(this->drop(*store, a));
    // The hosted copy lives no longer than its room.
    EXPECT_FALSE(this->hosted(*store, "h2"));
}

// What the phone page is told: a recent poll, and the newest image a receiver took whole.
TYPED_TEST(SharedStore, PresenceIsARecentPollAndAFetchedMarkThatNeverMovesBack) {
    auto store = this->form.rooms({});
    const auto code = this->create(*store, "x").code;
    const auto presence = [&](const std::string& room) {
        // The template keyword is needed because this has a dependent type here; without it the
        // compiler reads the angle bracket as a less-than sign.
        return this->template answer<std::optional<Presence>>(
            [&](auto done) { store->presence(room, 6000ms, done); });
    };
    // An unknown room gives no answer at all, while a room that nobody polled gives one with
    // polled false and a fetched mark of zero.
    EXPECT_FALSE(presence("000000").has_value());
    ASSERT_TRUE(presence(code).has_value());
    EXPECT_FALSE(presence(code)->polled);
    EXPECT_EQ(presence(code)->fetchedAt, 0);

    store->notePoll(code);
    // A poll exactly 6000 ms old still counts as recent and one of 6001 ms does not. The poll must
    // be stamped when it is noted, not when the store gets round to it, or the second check would
    // fail.
    this->form.now += 6s;
    EXPECT_TRUE(presence(code)->polled);
    this->form.now += 1ms;
    EXPECT_FALSE(presence(code)->polled);

    store->noteFetched(code, 2000);
    // The mark keeps the greatest time it was given, so downloads may finish in any order.
    store->noteFetched(code, 1000); // a slower download of an older image
    EXPECT_EQ(presence(code)->fetchedAt, 2000);
}

TYPED_TEST(SharedStore, IdleRoomsExpireUnlessListenedAndTheirCodesRest) {
    // The numbers the store draws its codes from. The first room takes 5; the second draws 5
    // twice, finds it taken and ends with 7.
    std::vector<unsigned> draws = {5, 5, 5, 7, 5};
    auto store = this->form.rooms({.idleExpiry = 10s, .codeQuarantine = 1h}, [&] {
        const unsigned next = draws.front();
        // The last number stays and repeats, so front() has something to read however often the
        // store draws.
        if (draws.size() > 1) {
            draws.erase(draws.begin());
        }
        return next;
    });
    const auto idle = this->create(*store, "x").code;
    EXPECT_EQ(idle, "000005");
    const auto listened = this->create(*store, "x").code;
    EXPECT_EQ(listened, "000007"); // 5 is in use
    this->form.now += 9s;
    // Nine seconds in, this room's idle time starts over. Two seconds later it has been idle for 2
    // s and the other for 11 s, past the limit of 10.
    store->touch({listened}, false);
    this->form.now += 2s;
    const auto gone = this->template answer<std::vector<std::string>>(
        [&](auto done) { store->expireIdle(done); });
    EXPECT_EQ(gone, std::vector<std::string>{idle});
    EXPECT_FALSE(this->snap(*store, idle));
    EXPECT_TRUE(this->snap(*store, listened));
    EXPECT_EQ(store->roomCount(), 1U);

    // Room 5 is gone but its code rests for an hour, so the store has to pass over it and take 9.
    // A link to the expired room thus does not lead into a stranger's new one.
    draws = {5, 9};
    EXPECT_EQ(this->create(*store, "x").code, "000009");
    this->form.now += 1h;
    // With 5 as the sole number to draw, this works only if the rest ends once the full hour has
    // passed.
    draws = {5};
    EXPECT_EQ(this->create(*store, "x").code, "000005");
}

// Once the keyed receiver took an image, its bytes go everywhere; what a poll sees stays.
TYPED_TEST(SharedStore, DroppedBytesLeaveTheRecordTagAndRoom) {
    auto store = this->form.rooms({});
    const auto code = this->create(*store, "x").code;
    const auto at = this->put(*store, code, "x", 10, 1000, "h1").record.at;
    ASSERT_TRUE(this->archive(*store, code, at, "completed", "u", std::nullopt));
    const auto before = this->snap(*store, code); // the Redis form caches the bytes here
    ASSERT_TRUE(before && before->bytes && !before->dropped);
    ASSERT_TRUE(this->hosted(*store, "h1"));
    EXPECT_EQ(store->storedBytes(), 13U);

    // The time must match the latest image exactly. If this call did drop the bytes, the one below
    // would hide it, so the late drop further down checks the mismatch again with a fresh image.
    store->dropBytes(code, at - 1); // not the latest image: nothing goes
    store->dropBytes(code, at);
    const auto after = this->snap(*store, code);
    ASSERT_TRUE(after && after->record);
    EXPECT_TRUE(after->dropped);
    EXPECT_FALSE(after->bytes);
    EXPECT_FALSE(after->base64);
    EXPECT_EQ(after->record->at, at);
    // The size is still that of the upload, though no bytes are held any more.
    EXPECT_EQ(after->record->size, 10);
    EXPECT_EQ(after->record->hostedStatus, "completed");
    // An unchanged tag means that receivers polling with it are not sent the same image's metadata
    // again.
    EXPECT_EQ(after->etag, before->etag);
    EXPECT_FALSE(this->hosted(*store, "h1"));
    // The call has no callback and the Redis count may catch up later, so the test runs the loop
    // until the 10 + 3 bytes are off it.
    EXPECT_TRUE(runUntil(this->form.io, [&] { return store->storedBytes() == 0; }));
    store->dropBytes(code, at); // twice: the share is not given back twice
    EXPECT_TRUE(this->snap(*store, code)->dropped);

    // The next image is whole again, and counted.
    const auto next = this->put(*store, code, "x", 4, 2000);
    store->dropBytes(code, at); // a drop for the image it replaced comes late
    const auto fresh = this->snap(*store, code);
    ASSERT_TRUE(fresh && fresh->bytes);
    EXPECT_FALSE(fresh->dropped);
    EXPECT_EQ(fresh->record->at, next.record.at);
    EXPECT_EQ(*fresh->bytes, std::string(4, 'x'));
    // 4 + 3 = 7. This also settles the repeated drop above, since giving back the 13 bytes twice
    // would leave the count short, and the late drop, which would have brought it to zero.
    EXPECT_TRUE(runUntil(this->form.io, [&] { return store->storedBytes() == 7U; }));
}

// Streams and uses keep a room alive; once it locked, only its receiver's keyed reads and
// streams do: not a stranger's stream, nor uploads.
TYPED_TEST(SharedStore, ALockedRoomLivesOnlyByItsKeyedReads) {
    auto store = this->form.rooms({.idleExpiry = 10s});
    // The store is given hashes, for a new room as for a pass, and compares those; the keys
    // themselves stay outside it.
    const RoomKeys keys{roomKeyHash("read-key"), roomKeyHash("upload-key")};
    const auto room = [&] {
        return this
            ->template answer<Created>([&](auto done) { store->createRoom("x", keys, done); })
            .code;
    };
    const auto open = room();
    const auto locked = room();
    const auto lockedKeyed = room();
    // A read with the right key is what locks a room. The room called open gets none, so it keeps
    // living by plain touches.
    for (const auto& code : {locked, lockedKeyed}) {
        const Pass pass{Pass::Use::read, roomKeyHash("read-key")};
        ASSERT_TRUE(this->template answer<std::optional<RoomSnapshot>>(
            [&](auto done) { store->snapshot(code, pass, done); }));
    }
    const auto presence = this->template answer<std::optional<Presence>>(
        [&](auto done) { store->presence(locked, 6000ms, done); });
    ASSERT_TRUE(presence);
    EXPECT_TRUE(presence->locked);
    this->form.now += 9s;
    // The flag tells whether the stream came with the read key. The keyless touch renews the open
    // room but not the locked one; the keyed touch below renews the third.
    store->touch({open, locked}, false);
    store->touch({lockedKeyed}, true);
    // The upload key is the right one and both uses succeed, yet neither resets the idle time of a
    // locked room. Otherwise a sender could keep a room alive that its receiver has left.
    const Pass upload{Pass::Use::upload, roomKeyHash("upload-key")};
    ASSERT_TRUE(this->template answer<std::optional<RoomSnapshot>>(
        [&](auto done) { store->snapshot(locked, upload, done); }));
    ASSERT_EQ(this->put(*store, locked, "x", 4).result, PutResult::stored);
    // Now 11 s have passed since the locked room's keyed read and 2 s since the touches that
    // counted, against a limit of 10.
    this->form.now += 2s;
    auto gone = this->template answer<std::vector<std::string>>(
        [&](auto done) { store->expireIdle(done); });
    EXPECT_EQ(gone, std::vector<std::string>{locked});
}

TYPED_TEST(SharedStore, EachAllowanceIsABucketPerClient) {
    auto limits =
        this->form.counters({.sessionsPerMinute = 3, .uploadsPerMinute = 0, .missesPerMinute = 1});
    auto take = [&](Allowance kind, const std::string& client) {
        return this->template answer<bool>([&](auto done) { limits->take(kind, client, done); });
    };
    auto exhausted = [&](Allowance kind, const std::string& client) {
        return this->template answer<bool>(
            [&](auto done) { limits->exhausted(kind, client, done); });
    };
    // Looking does not take a token: the full three are still there for the loop that follows.
    EXPECT_FALSE(exhausted(Allowance::sessions, "a"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(take(Allowance::sessions, "a"));
    }
    EXPECT_FALSE(take(Allowance::sessions, "a"));
    EXPECT_TRUE(exhausted(Allowance::sessions, "a"));
    EXPECT_FALSE(exhausted(Allowance::misses, "a")); // the kinds are counted apart
    EXPECT_TRUE(take(Allowance::sessions, "b"));
    // Three a minute is one token every 20 s, so 19 s are not enough. The refused attempt must not
    // set the refill back, since one more second has to complete the token.
    this->form.now += 19s;
    EXPECT_FALSE(take(Allowance::sessions, "a"));
    this->form.now += 1s; // one token back every 20 s
    EXPECT_TRUE(take(Allowance::sessions, "a"));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(take(Allowance::uploads, "a")); // zero: no limit
    }
    // A token taken for a lookup that found its room comes back, never past the allowance.
    EXPECT_TRUE(take(Allowance::misses, "c"));
    EXPECT_FALSE(take(Allowance::misses, "c"));
    limits->giveBack(Allowance::misses, "c");
    EXPECT_TRUE(take(Allowance::misses, "c"));
    // The bucket holds one token at most, so the second return is lost: one take succeeds and the
    // next fails. The clock stands still here, so no refill blurs the count.
    limits->giveBack(Allowance::misses, "c");
    limits->giveBack(Allowance::misses, "c");
    EXPECT_TRUE(take(Allowance::misses, "c"));
    EXPECT_FALSE(take(Allowance::misses, "c"));
}

// A room opens to a read only with its read key once such a read came, to an upload with its
// upload key or none (the relay judges the join window by the age), to a wrong key never.
TYPED_TEST(SharedStore, KeysOpenTheirOwnUseAndTheFirstKeyedReadLocksTheRoom) {
    auto store = this->form.rooms({});
    const RoomKeys keys{roomKeyHash("read-key"), roomKeyHash("upload-key")};
    const auto code =
        this->template answer<Created>([&](auto done) { store->createRoom("x", keys, done); }).code;
    const auto open = [&](Pass::Use use, const std::string& key) {
        // Without a key the hash stays empty, which marks a keyless request; hashing the empty
        // text would make it look like a wrong key.
        const Pass pass{use, key.empty() ? std::string() : roomKeyHash(key)};
        return this->template answer<std::optional<RoomSnapshot>>(
            [&](auto done) { store->snapshot(code, pass, done); });
    };
    using enum Pass::Use;
    // One request and what it should meet: whether the room opens, whether the key counted, and
    // whether the room is locked afterwards.
    struct Row {
        Pass::Use use;
        std::string key;
        bool opens;
        bool keyed;
        bool locked; // after this row
    };
    // The order matters: the rows run against one room, and the lock set by the first read with
    // the right key holds for those after it.
    const Row rows[] = {
        {read, "", true, false, false},            // open, as the plain protocol has it
        {read, "wrong", false, false, false},      // a wrong key never opens, nor locks
        {read, "upload-key", false, false, false}, // the upload key reads nothing
        {upload, "read-key", false, false, false}, // the read key uploads nothing
        {upload, "", true, false, false},
        {upload, "upload-key", true, true, false},
        {read, "read-key", true, true, true}, // locks
        {read, "read-key", true, true, true},
        {read, "", false, false, true}, // now an unknown room to the keyless
        {read, "wrong", false, false, true},
        {upload, "", true, false, true}, // uploads are not reads
        {any, "", true, false, true},    // the relay's own controls
    };
    // The clock then stands still, so each snapshot that opens reports an age of 5000 ms, counted
    // from the room's creation.
    this->form.now += 5s;
    bool lockedBefore = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.use)) + " key '" + row.key + "'");
        const auto snap = open(row.use, row.key);
        ASSERT_EQ(snap.has_value(), row.opens);
        // A refused request returns nothing to inspect. That it did not lock the room shows in the
        // next row that opens, such as the keyless upload after the four refusals.
        if (snap) {
            EXPECT_EQ(snap->keyed, row.keyed);
            EXPECT_EQ(snap->locked, row.locked);
            // True for the one request that locks the room and false for later ones, so a caller
            // can act on the locking once.
            EXPECT_EQ(snap->lockedNow, row.locked && !lockedBefore);
            EXPECT_EQ(snap->age, 5000ms);
        }
        lockedBefore = row.locked;
    }
    // A room made without keys opens to no key at all.
    const auto plain = this->create(*store, "x").code;
    const Pass wrong{read, roomKeyHash("read-key")};
    EXPECT_FALSE(this->template answer<std::optional<RoomSnapshot>>(
        [&](auto done) { store->snapshot(plain, wrong, done); }));
}

TYPED_TEST(SharedStore, EventsReachTheirRoomOnlyUntilUnsubscribed) {
    auto fanout = this->form.fanout();
    auto& io = this->form.io;
    // The recorders are declared ahead of the subscriptions, so they are destroyed after them and
    // the fan-out does not hold a dead subscriber.
    Recorder a1;
    Recorder a2;
    Recorder b;
    auto sa1 = fanout->subscribe("a", a1);
    auto sa2 = fanout->subscribe("a", a2);
    auto sb = fanout->subscribe("b", b);
    this->form.awaitListening(*fanout, "a");
    this->form.awaitListening(*fanout, "b");
    EXPECT_EQ(fanout->streamCount(), 3U);

    // Unsubscribes from within its own delivery, so the fan-out has to cope with its list changing
    // while it goes through it. The other stream of the room must still get both events.
    a1.onDeliver = [&] { sa1.reset(); };
    fanout->publish("a", "e1");
    fanout->publish("a", "e2");
    EXPECT_TRUE(runUntil(io, [&] { return a2.events.size() == 2; }));
    EXPECT_EQ(a1.events, std::vector<std::string>{"e1"});
    EXPECT_EQ(a2.events, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(b.events.empty());

    fanout->endRoom("a");
    EXPECT_TRUE(runUntil(io, [&] { return a2.ended > 0; }));
    // The condition is never met on purpose: this just runs the loop for 50 ms, and its false
    // result is ignored.
    runUntil(
        io, [] { return false; }, 50ms); // an echo of the end must not end it twice
    EXPECT_EQ(a2.ended, 1);
    EXPECT_EQ(b.ended, 0);
    sa2.reset();
    EXPECT_EQ(fanout->listenedRooms(), std::vector<std::string>{"b"});
    fanout->endAll();
    // Checked without running the loop, so endAll has to end its streams before it returns.
    EXPECT_EQ(b.ended, 1);
    sb.reset();
    EXPECT_EQ(fanout->streamCount(), 0U);
}

// Two relay nodes: each its own connections, one Redis between them.
class TwoNodes : public ::testing::Test {
protected:
    // Both constructors flush, but they run before the test body stores something. The two clocks
    // start alike and are not moved, so the nodes agree on the time.
    RedisForm a; // flushes Redis
    RedisForm b;

    // Runs both nodes' loops until `ready` holds.
    bool both(const std::function<bool()>& ready) {
        // Node a's loop runs in slices, and b's gets a non-blocking turn each time the condition
        // is checked. If only one loop ran, replies to the other node would stay unread.
        return runUntil(a.io, [&] {
            b.io.restart();
            b.io.poll();
            return ready();
        });
    }
    template <typename T, typename Call> T answer(Call call) {
        std::optional<T> out;
        call([&](T value) { out = std::move(value); });
        EXPECT_TRUE(both([&] { return out.has_value(); }));
        return out ? std::move(*out) : T{};
    }
};

TEST_F(TwoNodes, NeverHandOutOneCodeTwice) {
    // Twenty codes to draw from, so both nodes keep colliding.
    std::mt19937 randomA(1);
    // The same seed gives both nodes the same sequence of numbers, so they try for the same codes.
    std::mt19937 randomB(1);
    auto storeA = a.rooms({}, [&] { return static_cast<unsigned>(randomA() % 20U); });
    auto storeB = b.rooms({}, [&] { return static_cast<unsigned>(randomB() % 20U); });
    std::vector<std::string> codes;
    int answered = 0;
    // The calls go out before either loop runs, so requests from both nodes are in flight together
    // and the claim on a code has to be settled in Redis, not in a node's memory.
    for (int i = 0; i < 10; ++i) {
        for (auto* store : {storeA.get(), storeB.get()}) {
            store->createRoom("x", [&](Created created) {
                ++answered;
                if (created.result == CreateResult::created) {
                    codes.push_back(created.code);
                }
            });
        }
    }
    ASSERT_TRUE(both([&] { return answered == 20; }));
    // Twenty rooms out of twenty possible codes: each code has to be used, and the last rooms
    // succeed only if the store goes on drawing until it hits a free one.
    EXPECT_EQ(codes.size(), 20U);
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
}

TEST_F(TwoNodes, ShareRoomsLimitsAndEvents) {
    auto storeA = a.rooms({});
    auto storeB = b.rooms({});
    const auto code = answer<Created>([&](auto done) { storeA->createRoom("o", done); }).code;
    NewImage image;
    image.mime = "image/jpeg";
    image.bytes = std::make_shared<const std::string>("jpeg");
    // The room was made through A by one owner and gets its image through B from another, so
    // nothing here can come from a single node's memory.
    const auto put = answer<Put>([&](auto done) { storeB->putImage(code, "p", image, done); });
    ASSERT_EQ(put.result, PutResult::stored);
    const auto seenA =
        answer<std::optional<RoomSnapshot>>([&](auto done) { storeA->snapshot(code, done); });
    const auto seenB =
        answer<std::optional<RoomSnapshot>>([&](auto done) { storeB->snapshot(code, done); });
    ASSERT_TRUE(seenA && seenA->bytes && seenB);
    EXPECT_EQ(*seenA->bytes, "jpeg");
    // Equal tags let a receiver poll either node and still be told that nothing changed.
    EXPECT_EQ(seenA->etag, seenB->etag);

    // Bytes dropped by A go from Redis (both copies) and from B's cache at its next read.
    storeA->dropBytes(code, put.record.at);
    const auto exists = [&](const std::string& key) {
        return answer<std::optional<redis::Reply>>([&](auto done) {
                   a.connection.command({"EXISTS", key}, done);
               })
            ->integer;
    };
    // The condition itself waits for a reply and so runs the loops again. That works because
    // runUntil calls it between slices and not from inside a handler. The braces in the key are a
    // Redis hash tag, which keeps a room's keys in one cluster slot.
    EXPECT_TRUE(both([&] { return exists("fp:{" + code + "}:image") == 0; }));
    EXPECT_EQ(exists("fp:{" + code + "}:b64"), 0);
    const auto droppedB =
        answer<std::optional<RoomSnapshot>>([&](auto done) { storeB->snapshot(code, done); });
    ASSERT_TRUE(droppedB && droppedB->record);
    EXPECT_TRUE(droppedB->dropped);
    EXPECT_FALSE(droppedB->bytes);
    EXPECT_EQ(droppedB->etag, seenB->etag);

    // Misses on either node come out of one bucket.
    auto limitsA = a.counters({.missesPerMinute = 2});
    auto limitsB = b.counters({.missesPerMinute = 2});
    EXPECT_TRUE(answer<bool>([&](auto done) { limitsA->take(Allowance::misses, "m", done); }));
    EXPECT_TRUE(answer<bool>([&](auto done) { limitsB->take(Allowance::misses, "m", done); }));
    // A took just one of the two tokens, so it finds the bucket empty only if it sees B's as well.
    EXPECT_TRUE(answer<bool>([&](auto done) { limitsA->exhausted(Allowance::misses, "m", done); }));

    // A stream on B hears an upload announced on A, and ends when A drops the room.
    auto fanoutA = a.fanout();
    auto fanoutB = b.fanout();
    Recorder stream;
    auto subscription = fanoutB->subscribe(code, stream);
    b.awaitListening(*fanoutB, code);
    fanoutA->publish(code, "event: image\ndata: {}\n\n");
    EXPECT_TRUE(both([&] { return !stream.events.empty(); }));
    EXPECT_EQ(stream.events, std::vector<std::string>{"event: image\ndata: {}\n\n"});
    // Dropping a room in the store and ending its streams are separate steps. With the room
    // removed first, a stream that reconnects on being ended finds no room.
    EXPECT_TRUE(answer<bool>([&](auto done) { storeA->drop(code, done); }));
    fanoutA->endRoom(code);
    EXPECT_TRUE(both([&] { return stream.ended == 1; }));
}

TEST(RedisLoss, FailsAtOnceEndsStreamsAndRecoversByItself) {
    RedisForm node;
    auto store = node.rooms({});
    auto limits = node.counters({});
    auto fanout = node.fanout();
    Recorder stream;
    // The store has no such room: the fan-out keeps track of streams by code and does not ask the
    // store.
    auto subscription = fanout->subscribe("123456", stream);
    node.awaitListening(*fanout, "123456");

    sharedRedis().stop();
    const auto lostAt = Clock::now();
    std::optional<Created> created;
    // Issued before the loop had a chance to notice the loss, so this covers a command caught by
    // the breaking connection, not one refused because it is known to be down.
    store->createRoom("x", [&](Created c) { created = c; });
    // The wait is longer than the second allowed below, so a slow failure is still measured and
    // reported as such.
    ASSERT_TRUE(runUntil(
        node.io, [&] { return created.has_value() && stream.ended == 1; }, 3s));
    EXPECT_LT(Clock::now() - lostAt, 1s);
    EXPECT_EQ(created->result, CreateResult::unavailable);
    EXPECT_FALSE(store->reachable());
    EXPECT_FALSE(limits->reachable());
    // The outer optional tells whether an answer came, the inner one whether it holds a room.
    std::optional<std::optional<RoomSnapshot>> snap;
    store->snapshot("123456", [&](auto s) { snap = s; });
    ASSERT_TRUE(runUntil(
        node.io, [&] { return snap.has_value(); }, 100ms)); // no waiting while down
    // The same empty answer as for an unknown room, so a caller has to ask reachable() to tell an
    // outage from a missing room.
    EXPECT_FALSE(*snap);

    sharedRedis().start();
    // Nothing is called on the store in between: the connection must come back on its own while
    // the loop runs.
    ASSERT_TRUE(runUntil(
        node.io, [&] { return store->reachable(); }, 5s));
    std::optional<Created> again;
    store->createRoom("x", [&](Created c) { again = c; });
    ASSERT_TRUE(runUntil(node.io, [&] { return again.has_value(); }));
    EXPECT_EQ(again->result, CreateResult::created);
    // The fan-out listens again for the rooms it still holds streams of.
    Recorder next;
    auto nextSubscription = fanout->subscribe(again->code, next);
    // Without this wait the event could be published before Redis knows of the subscription on the
    // new connection.
    node.awaitListening(*fanout, again->code);
    fanout->publish(again->code, "e");
    EXPECT_TRUE(runUntil(node.io, [&] { return next.events.size() == 1; }));
}

} // namespace
} // namespace fernpaste::relayd::store
