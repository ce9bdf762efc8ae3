#pragma once

#include "relayd/redis/RedisClient.h"
#include "relayd/redis/RedisLimitCounters.h"
#include "relayd/store/MemoryRoomStore.h"
#include "relayd/store/RoomStore.h"

#include <unordered_map>

namespace fernpaste::relayd::redis {

// The rooms of every node, in Redis. Each room's keys share the hash tag {CODE}, so one
// script moves a room atomically even on Redis Cluster:
//   fp:{CODE}:room   hash: owner, tag salt, revision, last `at`, last use, image record,
//                    creation time, the SHA-256 of its read and upload keys, locked mark
//   fp:{CODE}:image  the image bytes          fp:{CODE}:b64  their base64 text
//                    (both deleted, the record kept and marked, once the keyed receiver took
//                    the image; each node also drops its cached copy when it learns of it,
//                    and any cached copy unused for a minute at its sweep)
//   fp:{CODE}:code   the claim on the code: "live", or "r:<ms>" while it rests after the room
// The accounts that span rooms (room and byte counts, per client and in all) live in a slot
// of their own, {fp-accounts}, each moved by one script there (RedisRoomScripts.h); a room
// counted there whose keys are gone is taken out by the idle sweep, so the counts recover by
// themselves. fp:hosted:<id> maps a hosted copy to its room. A room's keys carry a time to
// live of twice the idle expiry, refreshed by use, so Redis forgets them even if no node is
// left to expire them. Only six-digit codes ever become part of a key.
class RedisRoomStore final : public store::RoomStore {
public:
    using CodeSource = store::MemoryRoomStore::CodeSource;

    RedisRoomStore(Client& connection, store::RoomLimits limits, NowMillis now = wallMillis,
                   CodeSource codes = {});

    using store::RoomStore::createRoom;
    using store::RoomStore::snapshot;
    void createRoom(const std::string& owner, const store::RoomKeys& keys,
                    store::Done<store::Created> done) override;
    void snapshot(const std::string& code, const store::Pass& pass,
                  store::Done<std::optional<store::RoomSnapshot>> done) override;
    void putImage(const std::string& code, const std::string& owner, store::NewImage image,
                  store::Done<store::Put> done) override;
    void setArchive(const std::string& code, std::int64_t at, std::string status,
                    std::optional<std::string> url, std::optional<std::string> error,
                    store::Done<std::optional<ImageRecord>> done) override;
    void drop(const std::string& code, store::Done<bool> done) override;
    void hosted(const std::string& id, store::Done<std::optional<store::HostedCopy>> done) override;
    void notePoll(const std::string& code) override;
    void noteFetched(const std::string& code, std::int64_t at) override;
    void presence(const std::string& code, std::chrono::milliseconds recent,
                  store::Done<std::optional<store::Presence>> done) override;
    void touch(const std::vector<std::string>& codes, bool keyed) override;
    void dropBytes(const std::string& code, std::int64_t at) override;
    void expireIdle(store::Done<std::vector<std::string>> done) override;
    std::size_t roomCount() const override { return roomCount_; }
    std::size_t storedBytes() const override { return storedBytes_; }
    bool reachable() const override { return connection_.healthy(); }

private:
    struct Cached {
        std::string version; // tag salt and `at`: one image of one room
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const std::string> base64;
        std::int64_t usedAt = 0; // the node's clock, when a read last took them from here
    };
    struct PutPlan;

    void tryCreate(const std::string& owner, const store::RoomKeys& keys, int attempts,
                   store::Done<store::Created> done);
    void putRead(std::shared_ptr<PutPlan> plan);
    void putReserve(std::shared_ptr<PutPlan> plan);
    void putWrite(std::shared_ptr<PutPlan> plan);
    void putGiveBack(const PutPlan& plan);
    void sweepRound(std::shared_ptr<std::vector<std::string>> gone, int rounds,
                    store::Done<std::vector<std::string>> done);
    void putCommitted(PutPlan& plan, std::int64_t at, const std::string& oldHosted,
                      const std::string& salt);
    void remove(const std::string& code, const std::string& idleBefore, store::Done<bool> done);
    void remember(const std::string& code, Cached cached);
    void forgetCached(const std::string& code);
    std::string ttl() const;
    std::string claimTtl() const;
    std::string nextCode();

    Client& connection_;
    const store::RoomLimits limits_;
    const NowMillis now_;
    CodeSource codes_;
    std::unordered_map<std::string, Cached> cache_; // the latest image of rooms read here
    std::size_t cachedBytes_ = 0;
    std::size_t roomCount_ = 0;
    std::size_t storedBytes_ = 0;
};

} // namespace fernpaste::relayd::redis
