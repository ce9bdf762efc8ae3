#pragma once

#include "relayd/Json.h"
#include "relayd/store/Completion.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fernpaste::relayd::store {

// The latest image of a room as a request sees it; the byte buffers are shared, never copied.
struct RoomSnapshot {
    std::optional<ImageRecord> record;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const std::string> base64;
    std::string etag;    // opaque, without quotes; changes with every metadata change of this room
    bool locked = false; // a read with the room's read key came; unkeyed reads now miss
    bool lockedNow = false; // this very read locked it
    bool keyed = false;     // the request carried the room's key for its use
    bool dropped = false; // the keyed receiver took the image whole: its bytes went, not its record
    std::chrono::milliseconds age{0}; // since the room was created
};

// The SHA-256 (hex) of a room's keys; a store keeps these, never the keys. Empty: none.
struct RoomKeys {
    std::string readHash;
    std::string uploadHash;
};

// What a request shows to open a room: the hash of the key it carried (empty: none).
struct Pass {
    enum class Use {
        any,    // no key check (the relay's own controls, the store's tests)
        read,   // a wrong key misses; no key misses once the room locked
        upload, // a wrong key misses; no key opens it (the caller judges the join window)
    };
    Use use = Use::any;
    std::string keyHash;
};

struct HostedCopy {
    std::string mime;
    std::shared_ptr<const std::string> bytes;
};

struct NewImage {
    std::string mime;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const std::string> base64;
    std::optional<std::string> hostedStatus;
    std::string hostedId; // empty: no hosted copy
    std::int64_t wallMillis = 0;
};

// unavailable: a shared store could not be reached; nothing changed.
enum class CreateResult { created, relayFull, ownerFull, unavailable };
struct Created {
    CreateResult result = CreateResult::relayFull;
    std::string code;
};

enum class PutResult { stored, noRoom, relayFull, ownerFull, unavailable };
struct Put {
    PutResult result = PutResult::noRoom;
    ImageRecord record;
};

// Whether a receiver follows a room, as the phone's page is told.
struct Presence {
    bool polled = false;        // a metadata poll within the window asked about
    std::int64_t fetchedAt = 0; // `at` of the last image a receiver downloaded whole; 0: none
    bool locked = false;        // only streams with the read key count then
};

// Every room and its latest image. `owner` is the client key (an address, or an IPv6 /64)
// that per-client shares of rooms and stored bytes are counted against.
class RoomStore {
public:
    virtual ~RoomStore() = default;

    // A fresh six-digit code that no live room uses and no recently expired room used.
    virtual void createRoom(const std::string& owner, const RoomKeys& keys, Done<Created> done) = 0;
    void createRoom(const std::string& owner, Done<Created> done) {
        createRoom(owner, RoomKeys{}, std::move(done));
    }
    // None: no such room, or the pass does not open it (then nothing changes). Else it also
    // marks the room as used now, and a read with the read key locks the room.
    virtual void snapshot(const std::string& code, const Pass& pass,
                          Done<std::optional<RoomSnapshot>> done) = 0;
    void snapshot(const std::string& code, Done<std::optional<RoomSnapshot>> done) {
        snapshot(code, Pass{}, std::move(done));
    }
    // The record's `at` grows strictly within the room.
    virtual void putImage(const std::string& code, const std::string& owner, NewImage image,
                          Done<Put> done) = 0;
    // Moves the archive state of the room's image if the image at `at` is still the latest;
    // the new record when it moved.
    virtual void setArchive(const std::string& code, std::int64_t at, std::string status,
                            std::optional<std::string> url, std::optional<std::string> error,
                            Done<std::optional<ImageRecord>> done) = 0;
    virtual void drop(const std::string& code, Done<bool> done) = 0;
    virtual void hosted(const std::string& id, Done<std::optional<HostedCopy>> done) = 0;
    // A listened room stays alive; a locked one only by streams that carried its read key
    // (`keyed`), so a stranger's stream cannot keep it.
    virtual void touch(const std::vector<std::string>& codes, bool keyed) = 0;
    // A receiver polled the room's metadata just now. Does not keep the room alive.
    virtual void notePoll(const std::string& code) = 0;
    // A receiver downloaded the image at `at` whole; the mark never moves back.
    virtual void noteFetched(const std::string& code, std::int64_t at) = 0;
    // The keyed receiver took the image at `at` whole and its grace for a retry passed: every
    // copy of its bytes goes (and out of the byte shares); the record, the tag and the room
    // stay. Nothing happens when a newer image replaced it meanwhile.
    virtual void dropBytes(const std::string& code, std::int64_t at) = 0;
    // None: no such room. `recent`: how long ago a poll still counts. Does not touch the room.
    virtual void presence(const std::string& code, std::chrono::milliseconds recent,
                          Done<std::optional<Presence>> done) = 0;
    // Removes idle rooms; the codes that went, so their streams can end.
    virtual void expireIdle(Done<std::vector<std::string>> done) = 0;

    // Figures for /metrics and the test statistics, as last known on this node.
    virtual std::size_t roomCount() const = 0;
    virtual std::size_t storedBytes() const = 0;

    // False while a shared store cannot be reached. An answer given meanwhile is the empty or
    // refusing one (no room, false, nothing), so a caller that reads it checks this first,
    // inside the completion, and answers "unavailable" instead of "not found".
    virtual bool reachable() const { return true; }
};

} // namespace fernpaste::relayd::store
