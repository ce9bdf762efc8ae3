/*
 * Keeps rooms in memory, each with at most one image, its event queues and the times it was last
 * used. Public calls that touch this state take mutex_, while etagOf(), forgetImage(),
 * removeRoom() and publish() rely on the caller holding it. putImage() swaps a room's image and
 * publishes the new record to the queues; setArchive() later changes that record and publishes
 * again. Each publish takes a new revision, so the tag that snapshot() returns changes with it.
 */
#include "relayd/RoomStore.h"

#include <algorithm>
#include <utility>

namespace fernpaste::relayd {

RoomStore::RoomStore(RoomLimits limits) : limits_(limits), bootId_(randomHex(4)) {}

std::string RoomStore::randomHex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    // A device of its own instead of random_: the constructor calls this for bootId_, which is
    // initialized before random_.
    std::random_device device;
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        // The low eight bits of each draw become two digits, high one first: 0xAF gives "af".
        const unsigned v = device() & 0xFFU;
        out += hex[v >> 4U];
        out += hex[v & 15U];
    }
    return out;
}

std::optional<std::string> RoomStore::createRoom(Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    if (rooms_.size() >= limits_.maxRooms) {
        return std::nullopt;
    }
    // Codes come from the system's entropy source: a predictable code would let anyone
    // read another person's room.
    std::uniform_int_distribution<unsigned> digits(0, 999999);
    std::string code;
    do {
        code = std::to_string(digits(random_));
        // Pads to six digits: 42 becomes "000042". The draw stops at 999999, so the subtraction
        // cannot wrap.
        code.insert(0, 6 - code.size(), '0');
    } while (rooms_.contains(code));
    Room room;
    // An empty room takes a revision too, so a code used again after removal does not repeat an
    // old tag.
    room.revision = nextRevision_++;
    room.lastActive = now;
    rooms_.emplace(code, std::move(room));
    return code;
}

// Revisions start at 1 in every store; the random bootId_ keeps tags from before a restart from
// matching new ones.
std::string RoomStore::etagOf(const Room& room) const {
    return bootId_ + "-" + std::to_string(room.revision);
}

// Leaves lastActive alone: a poll noted here counts for presence() but does not put off expiry.
void RoomStore::notePoll(const std::string& code, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    if (const auto it = rooms_.find(code); it != rooms_.end()) {
        it->second.lastPoll = now;
    }
}

void RoomStore::noteFetched(const std::string& code, std::int64_t at) {
    const std::scoped_lock lock(mutex_);
    if (const auto it = rooms_.find(code); it != rooms_.end()) {
        // Downloads may finish out of order; max() keeps an older image from moving the mark back.
        it->second.fetchedAt = std::max(it->second.fetchedAt, at);
    }
}

std::optional<RoomStore::Presence>
RoomStore::presence(const std::string& code, Clock::time_point now, Clock::duration recent) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return std::nullopt;
    }
    const Room& room = it->second;
    const bool polled = room.lastPoll && now - *room.lastPoll <= recent;
    return Presence{!room.streams.empty() || polled, room.fetchedAt};
}

std::optional<RoomSnapshot> RoomStore::snapshot(const std::string& code, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return std::nullopt;
    }
    Room& room = it->second;
    // Reading a room counts as use and restarts its idle time, even when it holds no image.
    room.lastActive = now;
    RoomSnapshot snap;
    snap.etag = etagOf(room);
    if (room.image) {
        snap.record = room.image->record;
        snap.bytes = room.image->bytes;
        snap.base64 = room.image->base64;
    }
    return snap;
}

// Must run before an image is replaced or its room erased: it takes off the same byte sum that
// putImage() added and removes the hosted link.
void RoomStore::forgetImage(Room& room) {
    if (!room.image) {
        return;
    }
    storedBytes_ -= room.image->bytes->size() + room.image->base64->size();
    if (!room.image->hostedId.empty()) {
        hostedRooms_.erase(room.image->hostedId);
    }
    room.image.reset();
}

void RoomStore::removeRoom(std::map<std::string, Room>::iterator it) {
    forgetImage(it->second);
    // Subscribers may still hold their queues after the room is gone, so each is closed to tell
    // them the stream ended.
    for (const auto& stream : it->second.streams) {
        stream->close();
    }
    rooms_.erase(it);
}

// Needs room.image to be set, as it is read unchecked; both callers make sure of that.
void RoomStore::publish(Room& room) {
    room.revision = nextRevision_++;
    const std::string event = recordJson(room.image->record);
    for (const auto& stream : room.streams) {
        stream->push(event);
    }
}

RoomStore::Put RoomStore::putImage(const std::string& code, NewImage image, std::int64_t wallMillis,
                                   Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return {PutResult::noRoom, {}};
    }
    Room& room = it->second;
    const std::size_t cost = image.bytes->size() + image.base64->size();
    const std::size_t current =
        room.image ? room.image->bytes->size() + room.image->base64->size() : 0;
    // The old image's bytes count as freed. With a limit of 100, 90 stored, 30 of them this
    // room's, a new cost of 40 gives exactly 100 and fits. A refusal comes before forgetImage(),
    // so the old image stays.
    if (storedBytes_ - current + cost > limits_.maxStoredBytes) {
        return {PutResult::full, {}};
    }
    forgetImage(room);
    // Strictly growing even if the wall clock stalls or steps back: after 1000, an upload at 900
    // gets 1001. setArchive() relies on this to tell images apart.
    room.lastAt = std::max(wallMillis, room.lastAt + 1);
    room.lastActive = now;

    StoredImage stored;
    stored.record.mime = std::move(image.mime);
    stored.record.size = static_cast<std::int64_t>(image.bytes->size());
    stored.record.at = room.lastAt;
    stored.record.hostedStatus = std::move(image.hostedStatus);
    stored.bytes = std::move(image.bytes);
    stored.base64 = std::move(image.base64);
    stored.hostedId = image.hostedId;
    if (!stored.hostedId.empty()) {
        hostedRooms_[stored.hostedId] = code;
    }
    storedBytes_ += cost;
    room.image = std::move(stored);
    publish(room);
    return {PutResult::stored, room.image->record};
}

// `at` names the image meant, so a late result for a replaced image changes nothing and returns
// false. An absent url or error clears the earlier one.
bool RoomStore::setArchive(const std::string& code, std::int64_t at, std::string status,
                           std::optional<std::string> url, std::optional<std::string> error) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end() || !it->second.image || it->second.image->record.at != at) {
        return false;
    }
    ImageRecord& record = it->second.image->record;
    record.hostedStatus = std::move(status);
    record.hostedUrl = std::move(url);
    record.hostedError = std::move(error);
    publish(it->second);
    return true;
}

std::shared_ptr<EventQueue> RoomStore::subscribe(const std::string& code, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return nullptr;
    }
    auto queue = std::make_shared<EventQueue>();
    // After shutdown() the caller still gets a queue, but a closed one; null means only that the
    // room does not exist.
    if (shutDown_) {
        queue->close();
    }
    it->second.lastActive = now;
    it->second.streams.push_back(queue);
    return queue;
}

// The queue does not know its room, so all are searched. Finding nothing is normal once the room
// was removed.
void RoomStore::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    const std::scoped_lock lock(mutex_);
    for (auto& [code, room] : rooms_) {
        if (std::erase(room.streams, queue) > 0) {
            return;
        }
    }
}

bool RoomStore::drop(const std::string& code) {
    const std::scoped_lock lock(mutex_);
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return false;
    }
    removeRoom(it);
    return true;
}

std::size_t RoomStore::expireIdle(Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    std::size_t removed = 0;
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        // Taken first because removeRoom() invalidates `it`; other map iterators stay valid.
        const auto next = std::next(it);
        Room& room = it->second;
        // A listening receiver keeps its room alive.
        if (!room.streams.empty()) {
            // Once its last stream goes, a room's idle time therefore runs from the latest sweep
            // or use, not from when the stream opened.
            room.lastActive = now;
        } else if (now - room.lastActive >= limits_.idleExpiry) {
            removeRoom(it);
            ++removed;
        }
        it = next;
    }
    return removed;
}

void RoomStore::closeAllStreams() {
    const std::scoped_lock lock(mutex_);
    for (auto& [code, room] : rooms_) {
        for (const auto& stream : room.streams) {
            stream->close();
        }
    }
}

void RoomStore::shutdown() {
    {
        const std::scoped_lock lock(mutex_);
        shutDown_ = true;
    }
    // Locks mutex_ itself, hence the scope above. With the flag set first, a subscriber arriving
    // between the two steps gets a closed queue.
    closeAllStreams();
}

// A copy is served only while its image is the room's current one and its archive status is
// "completed".
std::optional<HostedCopy> RoomStore::hosted(const std::string& id) const {
    const std::scoped_lock lock(mutex_);
    const auto link = hostedRooms_.find(id);
    if (link == hostedRooms_.end()) {
        return std::nullopt;
    }
    const auto room = rooms_.find(link->second);
    if (room == rooms_.end() || !room->second.image ||
        room->second.image->record.hostedStatus != "completed") {
        return std::nullopt;
    }
    return HostedCopy{room->second.image->record.mime, room->second.image->bytes};
}

std::size_t RoomStore::roomCount() const {
    const std::scoped_lock lock(mutex_);
    return rooms_.size();
}

std::size_t RoomStore::openStreams() const {
    const std::scoped_lock lock(mutex_);
    std::size_t count = 0;
    for (const auto& [code, room] : rooms_) {
        count += room.streams.size();
    }
    return count;
}

} // namespace fernpaste::relayd
