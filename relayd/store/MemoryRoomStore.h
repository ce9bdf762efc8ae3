#pragma once

#include "relayd/store/RoomStore.h"

#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace fernpaste::relayd::store {

struct RoomLimits {
    std::size_t maxRooms = 1000;
    std::size_t maxStoredBytes = std::size_t{1} << 30U;
    std::size_t maxRoomsPerOwner = 0;       // 0: no per-client share
    std::size_t maxStoredBytesPerOwner = 0; // 0: no per-client share
    std::chrono::milliseconds idleExpiry = std::chrono::hours(1);
    // A code is not handed out again this soon after its room went, so a late phone
    // cannot send into a stranger's new room.
    std::chrono::milliseconds codeQuarantine = std::chrono::hours(24);
};

// The rooms of this node, in memory. Every call answers before it returns.
class MemoryRoomStore final : public RoomStore {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Draws a candidate code in [0, 999999]; the system's entropy source unless a test
    // needs a known sequence.
    using CodeSource = std::function<unsigned()>;

    explicit MemoryRoomStore(RoomLimits limits, Now now = Clock::now, CodeSource codes = {});

    using RoomStore::createRoom;
    using RoomStore::snapshot;
    void createRoom(const std::string& owner, const RoomKeys& keys, Done<Created> done) override;
    void snapshot(const std::string& code, const Pass& pass,
                  Done<std::optional<RoomSnapshot>> done) override;
    void putImage(const std::string& code, const std::string& owner, NewImage image,
                  Done<Put> done) override;
    void setArchive(const std::string& code, std::int64_t at, std::string status,
                    std::optional<std::string> url, std::optional<std::string> error,
                    Done<std::optional<ImageRecord>> done) override;
    void drop(const std::string& code, Done<bool> done) override;
    void hosted(const std::string& id, Done<std::optional<HostedCopy>> done) override;
    void touch(const std::vector<std::string>& codes, bool keyed) override;
    void notePoll(const std::string& code) override;
    void noteFetched(const std::string& code, std::int64_t at) override;
    void dropBytes(const std::string& code, std::int64_t at) override;
    void presence(const std::string& code, std::chrono::milliseconds recent,
                  Done<std::optional<Presence>> done) override;
    void expireIdle(Done<std::vector<std::string>> done) override;
    std::size_t roomCount() const override { return rooms_.size(); }
    std::size_t storedBytes() const override { return storedBytes_; }

    static std::string randomHex(std::size_t bytes);

private:
    struct StoredImage {
        ImageRecord record;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const std::string> base64;
        std::string hostedId;
        std::string owner; // whose share the bytes count against
        std::size_t cost = 0;
    };
    struct Room {
        std::optional<StoredImage> image;
        std::string owner;
        std::string tagSalt; // per room, so a tag says nothing about other rooms
        RoomKeys keys;
        bool locked = false;
        Clock::time_point created;
        std::uint64_t revision = 1;
        std::int64_t lastAt = 0;
        Clock::time_point lastActive;
        std::optional<Clock::time_point> lastPoll;
        std::int64_t fetchedAt = 0;
    };
    using Rooms = std::unordered_map<std::string, Room>;

    std::string etagOf(const Room& room) const;
    void forgetImage(Room& room);
    void removeRoom(Rooms::iterator it);
    bool codeTaken(const std::string& code);

    const RoomLimits limits_;
    const Now now_;
    CodeSource codes_;
    std::random_device random_;
    Rooms rooms_;
    std::unordered_map<std::string, std::string> hostedRooms_; // hosted id -> room code
    std::unordered_map<std::string, std::size_t> roomsByOwner_;
    std::unordered_map<std::string, std::size_t> bytesByOwner_;
    std::deque<std::pair<Clock::time_point, std::string>> retired_;
    std::unordered_set<std::string> retiredCodes_;
    std::size_t storedBytes_ = 0;
};

} // namespace fernpaste::relayd::store
