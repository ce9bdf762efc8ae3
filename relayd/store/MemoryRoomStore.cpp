/*
 * Keeps rooms, their latest image and the byte and room accounts in this process, and answers
 * through done before each call returns. A room is created under a free code, filled by putImage,
 * read through snapshot, and leaves by drop or expireIdle, which both go through removeRoom. The
 * total, the per-owner counts and the hosted index must change together with the image, so
 * forgetImage and dropBytes undo what putImage added. Later calls about an image name it by its
 * `at`, and one that no longer matches changes nothing.
 */
#include "relayd/store/MemoryRoomStore.h"

#include "relayd/store/RoomKey.h"

#include <algorithm>
#include <utility>

namespace fernpaste::relayd::store {

namespace {

// Retired codes kept at most: the oldest return first, and fresh codes never run out.
constexpr std::size_t maxRetired = 400000;
constexpr int maxCodeAttempts = 64;

// Stops at zero instead of wrapping the unsigned count, and erases an entry that reaches zero, so
// the map holds only keys that still have something counted.
void decrement(std::unordered_map<std::string, std::size_t>& counts, const std::string& key,
               std::size_t amount) {
    const auto it = counts.find(key);
    if (it == counts.end()) {
        return;
    }
    it->second -= std::min(it->second, amount);
    if (it->second == 0) {
        counts.erase(it);
    }
}

std::size_t countOf(const std::unordered_map<std::string, std::size_t>& counts,
                    const std::string& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

} // namespace

MemoryRoomStore::MemoryRoomStore(RoomLimits limits, Now now, CodeSource codes)
    : limits_(limits), now_(std::move(now)), codes_(std::move(codes)) {
    if (!codes_) {
        // A predictable code would let anyone read another person's room.
        codes_ = [this] { return std::uniform_int_distribution<unsigned>(0, 999999)(random_); };
    }
}

std::string MemoryRoomStore::randomHex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = device() & 0xFFU;
        out += hex[v >> 4U];
        out += hex[v & 15U];
    }
    return out;
}

// Also releases codes that have rested long enough. removeRoom appends with the current time, so
// the oldest is in front and the loop can stop at the first one still resting. The queue and the
// set hold the same codes and must shrink together.
bool MemoryRoomStore::codeTaken(const std::string& code) {
    const auto now = now_();
    while (!retired_.empty() && (now - retired_.front().first >= limits_.codeQuarantine ||
                                 retired_.size() > maxRetired)) {
        retiredCodes_.erase(retired_.front().second);
        retired_.pop_front();
    }
    return rooms_.contains(code) || retiredCodes_.contains(code);
}

void MemoryRoomStore::createRoom(const std::string& owner, const RoomKeys& keys,
                                 Done<Created> done) {
    // A zero here refuses every room, whereas a zero per-owner limit means no limit.
    if (rooms_.size() >= limits_.maxRooms) {
        done({CreateResult::relayFull, {}});
        return;
    }
    if (limits_.maxRoomsPerOwner != 0 &&
        countOf(roomsByOwner_, owner) >= limits_.maxRoomsPerOwner) {
        done({CreateResult::ownerFull, {}});
        return;
    }
    // Bounded: with nearly every code live or resting, the relay says it is full rather than
    // spinning on the loop.
    std::string code;
    for (int attempt = 0;; ++attempt) {
        if (attempt == maxCodeAttempts) {
            done({CreateResult::relayFull, {}});
            return;
        }
        code = std::to_string(codes_() % 1000000U);
        // Pads to six digits, so 42 becomes "000042". The modulo above keeps the text at six
        // digits or fewer, without which the subtraction would wrap.
        code.insert(0, 6 - code.size(), '0');
        if (!codeTaken(code)) {
            break;
        }
    }
    Room room;
    room.owner = owner;
    room.tagSalt = randomHex(6);
    room.keys = keys;
    room.lastActive = now_();
    room.created = room.lastActive;
    rooms_.emplace(code, std::move(room));
    ++roomsByOwner_[owner];
    done({CreateResult::created, std::move(code)});
}

// The revision tells states of one room apart, and the salt tells this room from a later one under
// the same code, whose revisions start over.
std::string MemoryRoomStore::etagOf(const Room& room) const {
    return room.tagSalt + "-" + std::to_string(room.revision);
}

void MemoryRoomStore::snapshot(const std::string& code, const Pass& pass,
                               Done<std::optional<RoomSnapshot>> done) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        done(std::nullopt);
        return;
    }
    Room& room = it->second;
    RoomSnapshot snap;
    const std::string& key =
        pass.use == Pass::Use::upload ? room.keys.uploadHash : room.keys.readHash;
    // Use::any skips the key check. Otherwise a key that is given must match, while an upload
    // without one still passes, even on a locked room.
    if (pass.use != Pass::Use::any && !pass.keyHash.empty()) {
        if (!sameKeyHash(pass.keyHash, key)) {
            done(std::nullopt);
            return;
        }
        snap.keyed = true;
        // The first read with the right key locks the room, and lockedNow is set in that one
        // answer only. From then on a read without a key gets the same empty answer as an unknown
        // code.
        if (pass.use == Pass::Use::read && !room.locked) {
            room.locked = true;
            snap.lockedNow = true;
        }
    } else if (pass.use == Pass::Use::read && room.locked) {
        done(std::nullopt);
        return;
    }
    snap.locked = room.locked;
    const auto now = now_();
    // A locked room lives by its receiver's keyed reads only.
    if (!room.locked || pass.use == Pass::Use::any || (pass.use == Pass::Use::read && snap.keyed)) {
        room.lastActive = now;
    }
    snap.age = std::chrono::duration_cast<std::chrono::milliseconds>(now - room.created);
    snap.etag = etagOf(room);
    if (room.image) {
        snap.record = room.image->record;
        snap.bytes = room.image->bytes;
        snap.base64 = room.image->base64;
        // The record outlives its bytes after dropBytes, so a record without bytes means the image
        // was dropped, not that none was ever stored.
        snap.dropped = !room.image->bytes;
    }
    done(std::move(snap));
}

// The image is charged to its own owner, who may differ from the room's. After dropBytes its cost
// is 0 and its hosted id empty, so nothing is taken off twice.
void MemoryRoomStore::forgetImage(Room& room) {
    if (!room.image) {
        return;
    }
    storedBytes_ -= room.image->cost;
    decrement(bytesByOwner_, room.image->owner, room.image->cost);
    if (!room.image->hostedId.empty()) {
        hostedRooms_.erase(room.image->hostedId);
    }
    room.image.reset();
}

void MemoryRoomStore::removeRoom(Rooms::iterator it) {
    forgetImage(it->second);
    decrement(roomsByOwner_, it->second.owner, 1);
    retired_.emplace_back(now_(), it->first);
    retiredCodes_.insert(it->first);
    // Erased last, because the lines above still read the code and the owner through the iterator.
    rooms_.erase(it);
}

void MemoryRoomStore::putImage(const std::string& code, const std::string& owner, NewImage image,
                               Done<Put> done) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        done({PutResult::noRoom, {}});
        return;
    }
    Room& room = it->second;
    // image.bytes must not be null; the base64 text may be, and then costs nothing.
    const std::size_t cost = image.bytes->size() + (image.base64 ? image.base64->size() : 0);
    const std::size_t current = room.image ? room.image->cost : 0;
    // The image being replaced is taken off first: with a limit of 100, 90 stored and 30 of them
    // in this room, a new 35 gives 95 and fits. Both limits are checked before forgetImage, so a
    // refused upload leaves the old image in place.
    if (storedBytes_ - current + cost > limits_.maxStoredBytes) {
        done({PutResult::relayFull, {}});
        return;
    }
    // An old image of another owner gives this owner no credit, since its bytes were counted under
    // the other one.
    const std::size_t ownerCurrent = room.image && room.image->owner == owner ? current : 0;
    if (limits_.maxStoredBytesPerOwner != 0 &&
        countOf(bytesByOwner_, owner) - ownerCurrent + cost > limits_.maxStoredBytesPerOwner) {
        done({PutResult::ownerFull, {}});
        return;
    }
    forgetImage(room);
    // Strictly rising even if the clock stands still or steps back: two uploads at 1000 get 1000
    // and 1001. setArchive and dropBytes rely on this to tell a new image from the one it
    // replaced.
    room.lastAt = std::max(image.wallMillis, room.lastAt + 1);
    if (!room.locked) {
        room.lastActive = now_();
    }
    ++room.revision;

    StoredImage stored;
    stored.record.mime = std::move(image.mime);
    stored.record.size = static_cast<std::int64_t>(image.bytes->size());
    stored.record.at = room.lastAt;
    stored.record.hostedStatus = std::move(image.hostedStatus);
    stored.bytes = std::move(image.bytes);
    stored.base64 = std::move(image.base64);
    stored.hostedId = std::move(image.hostedId);
    stored.owner = owner;
    stored.cost = cost;
    if (!stored.hostedId.empty()) {
        hostedRooms_[stored.hostedId] = code;
    }
    storedBytes_ += cost;
    bytesByOwner_[owner] += cost;
    room.image = std::move(stored);
    done({PutResult::stored, room.image->record});
}

void MemoryRoomStore::setArchive(const std::string& code, std::int64_t at, std::string status,
                                 std::optional<std::string> url, std::optional<std::string> error,
                                 Done<std::optional<ImageRecord>> done) {
    const auto it = rooms_.find(code);
    // A result that arrives after the image was replaced is discarded here, so it cannot mark the
    // newer image.
    if (it == rooms_.end() || !it->second.image || it->second.image->record.at != at) {
        done(std::nullopt);
        return;
    }
    ImageRecord& record = it->second.image->record;
    record.hostedStatus = std::move(status);
    // Both are overwritten, so an absent url or error clears what an earlier call set.
    record.hostedUrl = std::move(url);
    record.hostedError = std::move(error);
    ++it->second.revision;
    done(record);
}

void MemoryRoomStore::drop(const std::string& code, Done<bool> done) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        done(false);
        return;
    }
    removeRoom(it);
    done(true);
}

void MemoryRoomStore::hosted(const std::string& id, Done<std::optional<HostedCopy>> done) {
    const auto link = hostedRooms_.find(id);
    // Goes through the room instead of holding the image in the index, so the answer reflects its
    // present state: the bytes must still be there and the status must be "completed".
    const auto room = link == hostedRooms_.end() ? rooms_.end() : rooms_.find(link->second);
    if (room == rooms_.end() || !room->second.image || !room->second.image->bytes ||
        room->second.image->record.hostedStatus != "completed") {
        done(std::nullopt);
        return;
    }
    done(HostedCopy{room->second.image->record.mime, room->second.image->bytes});
}

void MemoryRoomStore::notePoll(const std::string& code) {
    if (const auto it = rooms_.find(code); it != rooms_.end()) {
        it->second.lastPoll = now_();
    }
}

void MemoryRoomStore::noteFetched(const std::string& code, std::int64_t at) {
    if (const auto it = rooms_.find(code); it != rooms_.end()) {
        // Takes the maximum, so a late report about an older image does not move the mark back.
        it->second.fetchedAt = std::max(it->second.fetchedAt, at);
    }
}

void MemoryRoomStore::dropBytes(const std::string& code, std::int64_t at) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end() || !it->second.image || it->second.image->record.at != at) {
        return;
    }
    StoredImage& image = *it->second.image;
    storedBytes_ -= image.cost;
    decrement(bytesByOwner_, image.owner, image.cost);
    // Zeroed so that forgetImage, or a second call for the same image, subtracts nothing more. The
    // record and the revision stay, so the etag does not change.
    image.cost = 0;
    // A reply still writing them holds its own reference; they go when it is done.
    image.bytes.reset();
    image.base64.reset();
    if (!image.hostedId.empty()) {
        hostedRooms_.erase(image.hostedId);
        image.hostedId.clear();
    }
}

void MemoryRoomStore::presence(const std::string& code, std::chrono::milliseconds recent,
                               Done<std::optional<Presence>> done) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        done(std::nullopt);
        return;
    }
    const Room& room = it->second;
    // A room never polled counts as not present; a poll exactly `recent` ago still counts.
    done(Presence{room.lastPoll && now_() - *room.lastPoll <= recent, room.fetchedAt, room.locked});
}

// With keyed false, locked rooms are passed over and go on ageing. Unknown codes are ignored.
void MemoryRoomStore::touch(const std::vector<std::string>& codes, bool keyed) {
    const auto now = now_();
    for (const auto& code : codes) {
        if (const auto it = rooms_.find(code);
            it != rooms_.end() && (keyed || !it->second.locked)) {
            it->second.lastActive = now;
        }
    }
}

void MemoryRoomStore::expireIdle(Done<std::vector<std::string>> done) {
    const auto now = now_();
    std::vector<std::string> gone;
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        // Taken before removeRoom, which invalidates the current iterator; erasing from an
        // unordered_map leaves the others valid.
        const auto next = std::next(it);
        if (now - it->second.lastActive >= limits_.idleExpiry) {
            // Copied before the removal destroys the key, so the caller still learns which rooms
            // went.
            gone.push_back(it->first);
            removeRoom(it);
        }
        it = next;
    }
    done(std::move(gone));
}

} // namespace fernpaste::relayd::store
