#pragma once

#include "relayd/EventQueue.h"
#include "relayd/Json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace fernpaste::relayd {

struct RoomLimits {
    std::size_t maxRooms = 1000;
    std::size_t maxStoredBytes = std::size_t{1} << 30U;
    std::chrono::milliseconds idleExpiry = std::chrono::hours(1);
};

// The latest image of a room as a request sees it; the byte buffers are shared, never copied.
struct RoomSnapshot {
    std::optional<ImageRecord> record;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const std::string> base64;
    std::string etag; // opaque tag without quotes; changes with every metadata change
};

struct HostedCopy {
    std::string mime;
    std::shared_ptr<const std::string> bytes;
};

// Every room, its latest image and its open event streams. Safe to use from any thread.
class RoomStore {
public:
    using Clock = std::chrono::steady_clock;

    explicit RoomStore(RoomLimits limits);

    // A fresh code that no live room uses; none once the room limit is reached.
    std::optional<std::string> createRoom(Clock::time_point now);

    std::optional<RoomSnapshot> snapshot(const std::string& code, Clock::time_point now);

    struct NewImage {
        std::string mime;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const std::string> base64;
        std::optional<std::string> hostedStatus;
        std::string hostedId; // empty: no hosted copy
    };
    enum class PutResult { stored, noRoom, full };
    struct Put {
        PutResult result = PutResult::noRoom;
        ImageRecord record;
    };
    // `at` is wall-clock milliseconds, bumped so that it grows strictly within the room.
    Put putImage(const std::string& code, NewImage image, std::int64_t wallMillis,
                 Clock::time_point now);

    // Moves the archive state of the room's image, if that image is still the latest.
    bool setArchive(const std::string& code, std::int64_t at, std::string status,
                    std::optional<std::string> url, std::optional<std::string> error);

    // Who follows the room: a metadata poll seen at `now`, an image handed out whole.
    void notePoll(const std::string& code, Clock::time_point now);
    void noteFetched(const std::string& code, std::int64_t at);
    struct Presence {
        bool listening = false;     // an open event stream, or a poll within `recent`
        std::int64_t fetchedAt = 0; // `at` of the last image a receiver downloaded whole
    };
    std::optional<Presence> presence(const std::string& code, Clock::time_point now,
                                     Clock::duration recent);

    std::shared_ptr<EventQueue> subscribe(const std::string& code, Clock::time_point now);
    void unsubscribe(const std::shared_ptr<EventQueue>& queue);

    bool drop(const std::string& code);
    std::size_t expireIdle(Clock::time_point now);
    void closeAllStreams();
    // Ends every stream and refuses new ones; for shutdown.
    void shutdown();

    std::optional<HostedCopy> hosted(const std::string& id) const;

    std::size_t roomCount() const;
    std::size_t openStreams() const;

    static std::string randomHex(std::size_t bytes);

private:
    struct StoredImage {
        ImageRecord record;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const std::string> base64;
        std::string hostedId;
    };
    struct Room {
        std::optional<StoredImage> image;
        std::uint64_t revision = 0;
        std::int64_t lastAt = 0;
        Clock::time_point lastActive;
        std::optional<Clock::time_point> lastPoll;
        std::int64_t fetchedAt = 0;
        std::vector<std::shared_ptr<EventQueue>> streams;
    };

    std::string etagOf(const Room& room) const;
    void forgetImage(Room& room);
    void removeRoom(std::map<std::string, Room>::iterator it);
    void publish(Room& room);

    const RoomLimits limits_;
    const std::string bootId_;
    mutable std::mutex mutex_;
    std::random_device random_;
    std::map<std::string, Room> rooms_;
    std::unordered_map<std::string, std::string> hostedRooms_; // hosted id -> room code
    std::uint64_t nextRevision_ = 1;
    std::size_t storedBytes_ = 0;
    bool shutDown_ = false;
};

} // namespace fernpaste::relayd
