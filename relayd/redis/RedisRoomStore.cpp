/*
 * Keeps rooms and their images in Redis so that several relay nodes can share them, answering each
 * call through a callback. A room's own keys and the shared accounts lie in different slots, so
 * creating, uploading and removing take one step on each side, and a later step that fails is
 * undone or left to the sweep. Image bytes are also cached on the node and used only while their
 * version matches what Redis reports. The callbacks hold a bare pointer to the store and change
 * its cache without a lock, so the store must outlive pending commands and run on one thread.
 */
#include "relayd/redis/RedisRoomStore.h"

#include "relayd/redis/RedisRoomScripts.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <unordered_map>

namespace fernpaste::relayd::redis {

namespace {

using namespace std::string_literals;

// The accounts, all in one slot of their own (see RedisRoomScripts.h).
constexpr const char* roomIndex = "fp:{fp-accounts}:rooms";
constexpr const char* roomOwnerKey = "fp:{fp-accounts}:owner";
constexpr const char* ownerRoomsKey = "fp:{fp-accounts}:owner-rooms";
constexpr const char* costKey = "fp:{fp-accounts}:cost";
constexpr const char* payerKey = "fp:{fp-accounts}:payer";
constexpr const char* bytesKey = "fp:{fp-accounts}:bytes";
constexpr const char* ownerBytesKey = "fp:{fp-accounts}:owner-bytes";
// Idle candidates looked at per round of the sweep; rounds follow each other while full.
constexpr int sweepBatch = 500;
// With 500 candidates a round, one sweep looks at no more than 10000 rooms; the rest wait for the
// next sweep.
constexpr int sweepRounds = 20;
// Cached image bytes kept at most on one node; the oldest-looking entries go first.
constexpr std::size_t cacheLimit = std::size_t{64} << 20U;
// Tries at drawing a free code before the relay counts as full.
constexpr int codeAttempts = 1000;
// A cached image no read used this long goes at the sweep: another node may have dropped its
// bytes, and this node would not learn of it before the next read.
constexpr std::int64_t cacheIdleMillis = 60000;

// Redis Cluster hashes only the part in braces, so all keys built from one code, such as
// fp:{004217}:room and fp:{004217}:image, share a slot and one script may change them together.
// Taking the braces out would break those scripts on a cluster.
std::string roomKey(const std::string& code) {
    return "fp:{" + code + "}:room";
}
std::string imageKey(const std::string& code) {
    return "fp:{" + code + "}:image";
}
std::string base64Key(const std::string& code) {
    return "fp:{" + code + "}:b64";
}
std::string claimKey(const std::string& code) {
    return "fp:{" + code + "}:code";
}
std::string pollKey(const std::string& code) {
    return "fp:{" + code + "}:poll";
}
std::string fetchedKey(const std::string& code) {
    return "fp:{" + code + "}:fetched";
}
// There are no braces here, so this link from a hosted id to a room code lies in a slot of its
// own. That is why it is set and deleted by separate commands and never inside a room's script.
std::string hostedKey(const std::string& id) {
    return "fp:hosted:" + id;
}

// Only six digits ever become part of a key: anything else is no room, asked of nobody.
bool isCode(const std::string& code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes 1 to 64 letters or digits. The cast is needed because isalnum is undefined for negative
// char values, which bytes above 127 can be.
bool isHostedId(const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
}

// The "7" tells Redis how many of the following arguments are keys; it must change together with
// the list, or a key would be read as an argument.
std::vector<std::string> releaseCommand(const std::string& code) {
    return {"EVAL",  scripts::release, "7",      roomIndex,     roomOwnerKey, ownerRoomsKey,
            costKey, payerKey,         bytesKey, ownerBytesKey, code};
}

// Builds the one command that sets who pays for a room's bytes and how much. Empty expectations
// charge without a condition, as putReserve does; putGiveBack and dropBytes name the payer and
// cost they expect, so that a newer charge stays untouched. The "5" counts the keys and must match
// them.
std::vector<std::string> chargeCommand(const std::string& code, const std::string& payer,
                                       std::int64_t cost, std::uint64_t most,
                                       std::uint64_t mostPerPayer, const std::string& expectPayer,
                                       const std::string& expectCost) {
    return {"EVAL",
            scripts::charge,
            "5",
            roomIndex,
            costKey,
            payerKey,
            bytesKey,
            ownerBytesKey,
            code,
            payer,
            std::to_string(cost),
            std::to_string(most),
            std::to_string(mostPerPayer),
            expectPayer,
            expectCost};
}

using Fields = std::unordered_map<std::string, std::string>;

// Turns a flat reply of name, value, name, value into a map. The test on i + 1 leaves out a last
// name without a value, and an empty reply gives an empty map.
Fields fieldsOf(const Reply& reply) {
    Fields fields;
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        fields[reply.elements[i].str] = reply.elements[i + 1].str;
    }
    return fields;
}

// Wraps the text in a Reply to use the same number parsing as for direct replies. A missing field
// counts as 0.
std::int64_t numberOf(const Fields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? 0 : Reply{Reply::Type::string, it->second, 0, {}}.number();
}

// Keeps a missing field apart from one that is there but empty.
std::optional<std::string> optionalOf(const Fields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::nullopt : std::optional{it->second};
}

// Field "a", the time of the image, decides whether there is an image at all; the other fields
// fall back to empty, 0 or no value when missing.
std::optional<ImageRecord> recordOf(const Fields& fields) {
    if (!fields.contains("a")) {
        return std::nullopt;
    }
    ImageRecord record;
    record.mime = optionalOf(fields, "m").value_or("");
    record.size = numberOf(fields, "z");
    record.at = numberOf(fields, "a");
    record.hostedStatus = optionalOf(fields, "hs");
    record.hostedUrl = optionalOf(fields, "hu");
    record.hostedError = optionalOf(fields, "he");
    return record;
}

// Joins the room's salt and the image's time, so "ab12" and 5000 give "ab12:5000". putCommitted
// builds the same string by hand for the cache, and both must keep the same form or fresh uploads
// would never match.
std::string versionOf(const Fields& fields) {
    return optionalOf(fields, "s").value_or("") + ":" + optionalOf(fields, "a").value_or("");
}

// Script arguments are plain strings, so a leading plus keeps no value apart from an empty one:
// nothing becomes "", an empty string becomes "+", and "ok" becomes "+ok".
std::string marked(const std::optional<std::string>& value) {
    return value ? "+" + *value : ""s;
}

// For commands whose outcome changes nothing for the caller; a failure goes unnoticed.
void ignore(std::optional<Reply> /*reply*/) {}

} // namespace

// One upload on its way through the stages below; what it read and reserved so far.
struct RedisRoomStore::PutPlan {
    std::string code;
    std::string owner;
    store::NewImage image;
    // Image bytes plus the base64 text, if there is one: 3000 bytes with 4000 characters of text
    // cost 7000.
    std::int64_t cost = 0;
    store::Done<store::Put> done;
    // Counts writes, not commands: each write that finds the image replaced uses one up.
    int attempts = 5;
    // The image time seen by putRead. The write hands it back so that the script can tell whether
    // the image changed in between.
    std::string readAt;
    std::string oldPayer; // what the room's bytes counted as before this upload's charge
    std::int64_t oldCost = 0;
    // The relay's total after this charge; it reaches storedBytes_ only once the write has gone
    // through.
    std::int64_t stored = 0;
};

RedisRoomStore::RedisRoomStore(Client& connection, store::RoomLimits limits, NowMillis now,
                               CodeSource codes)
    : connection_(connection), limits_(limits), now_(std::move(now)), codes_(std::move(codes)) {
    // Without a source from the caller, codes come from std::random_device. It is held by a shared
    // pointer because the device cannot be copied, while the function around it may be.
    if (!codes_) {
        // A predictable code would let anyone read another person's room.
        codes_ = [device = std::make_shared<std::random_device>()] {
            return std::uniform_int_distribution<unsigned>(0, 999999)(*device);
        };
    }
}

// Milliseconds, twice the idle time: an idle expiry of 600000 gives "1200000". The sweep removes
// rooms after one idle time, so expiry in Redis is the fallback for when no node sweeps.
std::string RedisRoomStore::ttl() const {
    return std::to_string(limits_.idleExpiry.count() * 2);
}

// The claim on a code outlives the room's keys by the quarantine, so a room that simply expires
// does not free its code at once. With 600000 idle and 60000 quarantine this is "1260000".
std::string RedisRoomStore::claimTtl() const {
    return std::to_string(limits_.idleExpiry.count() * 2 + limits_.codeQuarantine.count());
}

// The remainder has at most six digits, so the subtraction below cannot wrap; the zeros in front
// keep small numbers valid for isCode, as 42 becomes "000042".
std::string RedisRoomStore::nextCode() {
    std::string code = std::to_string(codes_() % 1000000U);
    code.insert(0, 6 - code.size(), '0');
    return code;
}

namespace {

// Missing parts count as 0. The same sum is added when an entry goes in and taken off when it
// leaves, so an entry's buffers must not be swapped while it is cached.
std::size_t cachedCost(const auto& entry) {
    return (entry.bytes ? entry.bytes->size() : 0) + (entry.base64 ? entry.base64->size() : 0);
}

} // namespace

void RedisRoomStore::forgetCached(const std::string& code) {
    if (const auto it = cache_.find(code); it != cache_.end()) {
        // Has to come before the erase, which ends the entry the cost is read from.
        cachedBytes_ -= cachedCost(it->second);
        cache_.erase(it);
    }
}

void RedisRoomStore::remember(const std::string& code, Cached cached) {
    const auto costOf = [](const Cached& entry) { return cachedCost(entry); };
    // The old entry goes first; otherwise its bytes would count towards the limit while room is
    // made for its replacement.
    forgetCached(code);
    const std::size_t cost = costOf(cached);
    cached.usedAt = now_();
    // Makes room before adding: with 60 MiB held and 10 MiB coming in, entries go until at most 54
    // MiB are left. The test for an empty cache ends the loop when the new entry alone is over the
    // limit.
    while (!cache_.empty() && cachedBytes_ + cost > cacheLimit) {
        cachedBytes_ -= costOf(cache_.begin()->second);
        cache_.erase(cache_.begin());
    }
    // An entry larger than the whole limit is not kept, so a caller cannot take for granted that
    // what it just remembered is there.
    if (cost <= cacheLimit) {
        cachedBytes_ += cost;
        cache_.emplace(code, std::move(cached));
    }
}

void RedisRoomStore::createRoom(const std::string& owner, const store::RoomKeys& keys,
                                store::Done<store::Created> done) {
    tryCreate(owner, keys, codeAttempts, std::move(done));
}

// Claims a free code on its own slot first, then counts the room in the accounts, which
// refuse it when the relay or the owner is full; a refused room gives its code back.
void RedisRoomStore::tryCreate(const std::string& owner, const store::RoomKeys& keys, int attempts,
                               store::Done<store::Created> done) {
    // Reached only after every try drew a code that was already taken.
    if (attempts == 0) {
        done({store::CreateResult::relayFull, {}});
        return;
    }
    const std::string code = nextCode();
    const std::string now = std::to_string(now_());
    connection_.command(
        {"EVAL", scripts::create, "2", roomKey(code), claimKey(code), owner,
         store::MemoryRoomStore::randomHex(6), now, ttl(), claimTtl(), keys.readHash,
         keys.uploadHash},
        [this, owner, keys, attempts, code, now,
         done = std::move(done)](std::optional<Reply> reply) mutable {
            if (!reply || reply->type != Reply::Type::integer) {
                done({store::CreateResult::unavailable, {}});
                return;
            }
            // Any integer but 1 means the code is taken, so another is drawn. A failed command is
            // not retried, since it says nothing about the code.
            if (reply->integer != 1) {
                tryCreate(owner, keys, attempts - 1, std::move(done));
                return;
            }
            // The accounts lie in another slot, so counting the room cannot be part of the claim
            // and needs this second command.
            connection_.command(
                {"EVAL", scripts::admit, "3", roomIndex, roomOwnerKey, ownerRoomsKey, code, owner,
                 now, std::to_string(limits_.maxRooms), std::to_string(limits_.maxRoomsPerOwner)},
                [this, code, done = std::move(done)](std::optional<Reply> admitted) {
                    if (admitted && admitted->type == Reply::Type::array &&
                        !admitted->elements.empty() && admitted->elements[0].number() == 1) {
                        // The second element is the room count over all nodes, which saves asking
                        // for it.
                        if (admitted->elements.size() > 1) {
                            roomCount_ = static_cast<std::size_t>(admitted->elements[1].number());
                        }
                        done({store::CreateResult::created, code});
                        return;
                    }
                    // Runs for a refusal and for a lost answer alike. If the accounts had counted
                    // the room after all, they now hold a code without a room, which the sweep
                    // takes out.
                    connection_.command(
                        {"EVAL", scripts::unclaim, "2", roomKey(code), claimKey(code)}, ignore);
                    if (!admitted || admitted->type != Reply::Type::array ||
                        admitted->elements.empty()) {
                        done({store::CreateResult::unavailable, {}});
                        return;
                    }
                    // -2 stands for the owner's own limit; every other refusal is reported as a
                    // full relay.
                    done({admitted->elements[0].number() == -2 ? store::CreateResult::ownerFull
                                                               : store::CreateResult::relayFull,
                          {}});
                });
        });
}

// Writes the mark without asking whether the room exists. That does no harm to presence, which
// checks the room itself first, and a stray mark expires on its own.
void RedisRoomStore::notePoll(const std::string& code) {
    if (!isCode(code)) {
        return;
    }
    connection_.command({"SET", pollKey(code), std::to_string(now_()), "PX", ttl()}, ignore);
}

// Comparing and writing happen in one script, so two nodes cannot interleave. With 900 stored, a
// call with 700 changes nothing, not even the mark's expiry.
void RedisRoomStore::noteFetched(const std::string& code, std::int64_t at) {
    if (!isCode(code)) {
        return;
    }
    // The mark never moves back, whichever node saw the later download first.
    static constexpr const char* raise =
        "if tonumber(ARGV[1]) > tonumber(redis.call('GET', KEYS[1]) or '0') then "
        "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end return 0";
    connection_.command({"EVAL", raise, "1", fetchedKey(code), std::to_string(at), ttl()}, ignore);
}

void RedisRoomStore::presence(const std::string& code, std::chrono::milliseconds recent,
                              store::Done<std::optional<store::Presence>> done) {
    if (!isCode(code)) {
        done(std::nullopt);
        return;
    }
    // The fallback '0' stands in for a missing mark, so the reply keeps its four elements and a
    // room nobody polled reads as time 0.
    static constexpr const char* read =
        "return {redis.call('EXISTS', KEYS[1]), redis.call('GET', KEYS[2]) or '0', "
        "redis.call('GET', KEYS[3]) or '0', redis.call('HEXISTS', KEYS[1], 'lk')}";
    connection_.command(
        {"EVAL", read, "3", roomKey(code), pollKey(code), fetchedKey(code)},
        [this, recent, done = std::move(done)](std::optional<Reply> reply) {
            // A room that is gone gives no presence, even if its poll or fetch mark is still
            // there.
            if (!reply || reply->type != Reply::Type::array || reply->elements.size() != 4 ||
                reply->elements[0].integer == 0) {
                done(std::nullopt);
                return;
            }
            // Time 0 means no poll was seen and must not count as recent. With a window of 5000, a
            // poll at 10000 is still recent at 15000 and no longer at 15001.
            const std::int64_t polledAt = reply->elements[1].number();
            done(store::Presence{polledAt > 0 && now_() - polledAt <= recent.count(),
                                 reply->elements[2].number(), reply->elements[3].integer == 1});
        });
}

void RedisRoomStore::snapshot(const std::string& code, const store::Pass& pass,
                              store::Done<std::optional<store::RoomSnapshot>> done) {
    if (!isCode(code)) {
        done(std::nullopt);
        return;
    }
    const auto cached = cache_.find(code);
    // Telling the script which version this node holds lets it leave the bytes out of the reply
    // when they are still current.
    const std::string held = cached == cache_.end() ? "" : cached->second.version;
    const std::string now = std::to_string(now_());
    const char* use = pass.use == store::Pass::Use::read     ? "r"
                      : pass.use == store::Pass::Use::upload ? "u"
                                                             : "";
    connection_.command(
        {"EVAL", scripts::snapshot, "4", roomKey(code), imageKey(code), base64Key(code),
         claimKey(code), now, ttl(), claimTtl(), held, use, pass.keyHash},
        [this, code, now, pass, done = std::move(done)](std::optional<Reply> reply) {
            if (!reply || reply->type != Reply::Type::array || reply->elements.size() != 4) {
                // Only a clear nil drops the cached copy; after a failed command the room may well
                // still be there.
                if (reply && reply->isNil()) {
                    forgetCached(code);
                }
                done(std::nullopt);
                return;
            }
            const Fields fields = fieldsOf(reply->elements[0]);
            store::RoomSnapshot snap;
            // Salt and revision, such as "ab12-7"; a room without a revision field counts as
            // revision 0.
            snap.etag =
                optionalOf(fields, "s").value_or("") + "-" + std::to_string(numberOf(fields, "r"));
            // Bit 1 says the room has keys, bit 2 that this very read locked it, so 3 means both.
            const std::int64_t flags = reply->elements[3].number();
            snap.keyed = (flags & 1) != 0;
            snap.lockedNow = (flags & 2) != 0;
            snap.locked = optionalOf(fields, "lk").has_value();
            // The creation time may come from another node whose clock runs ahead; the age then
            // stays at 0 instead of going negative.
            snap.age = std::chrono::milliseconds(
                std::max<std::int64_t>(0, now_() - numberOf(fields, "cr")));
            snap.record = recordOf(fields);
            // The record can outlast its bytes: the caller then still learns about the image but
            // gets no data.
            snap.dropped = snap.record && fields.contains("dr");
            if (snap.dropped) {
                forgetCached(code); // this node's copy goes too
            } else if (snap.record) {
                const auto& bytes = reply->elements[1];
                // Nil means the copy held here is still the current one, so the cache is left as
                // it is.
                if (!bytes.isNil()) {
                    const auto& base64 = reply->elements[2];
                    remember(code,
                             {versionOf(fields), std::make_shared<const std::string>(bytes.str),
                              base64.isNil() ? nullptr
                                             : std::make_shared<const std::string>(base64.str)});
                }
                // Looked up afresh, because the entry found before the command may have been
                // evicted or replaced while the reply was on its way.
                const auto it = cache_.find(code);
                if (it == cache_.end() || it->second.version != versionOf(fields)) {
                    // The copy this node held went meanwhile: ask for the bytes.
                    forgetCached(code);
                    // Asked again, the room is already locked: keep what this read did.
                    snapshot(code, pass, [snap, done](std::optional<store::RoomSnapshot> again) {
                        if (again) {
                            again->lockedNow = snap.lockedNow;
                        }
                        done(std::move(again));
                    });
                    return;
                }
                // Counts as a use, which keeps the entry from the idle sweep. Only shared pointers
                // are handed out, so the caller's bytes survive a later eviction.
                it->second.usedAt = now_();
                snap.bytes = it->second.bytes;
                snap.base64 = it->second.base64;
            }
            done(std::move(snap));
        });
}

// An upload runs through putRead, putReserve, putWrite and putCommitted, sharing one plan;
// whichever stage ends it calls done once. The image's bytes must not be null, while base64 may
// be.
void RedisRoomStore::putImage(const std::string& code, const std::string& owner,
                              store::NewImage image, store::Done<store::Put> done) {
    if (!isCode(code)) {
        done({store::PutResult::noRoom, {}});
        return;
    }
    auto plan = std::make_shared<PutPlan>();
    plan->code = code;
    plan->owner = owner;
    // Worked out before the image is moved into the plan, which leaves its pointers empty.
    plan->cost =
        static_cast<std::int64_t>(image.bytes->size() + (image.base64 ? image.base64->size() : 0));
    plan->image = std::move(image);
    plan->done = std::move(done);
    putRead(std::move(plan));
}

void RedisRoomStore::putRead(std::shared_ptr<PutPlan> plan) {
    connection_.command(
        {"HMGET", roomKey(plan->code), "o", "a"}, [this, plan](std::optional<Reply> read) {
            if (!read || read->type != Reply::Type::array || read->elements.size() != 2) {
                plan->done({store::PutResult::unavailable, {}});
                return;
            }
            // Without an owner field there is no room. Ending here means nothing has been charged
            // yet.
            if (read->elements[0].isNil()) {
                plan->done({store::PutResult::noRoom, {}});
                return;
            }
            plan->readAt = read->elements[1].str;
            putReserve(plan);
        });
}

// Charges the bytes to the relay's and the uploader's shares in one step on the accounts, so
// nodes storing at once never overshoot a share; a write that then fails puts the charge
// back as it was.
void RedisRoomStore::putReserve(std::shared_ptr<PutPlan> plan) {
    // Empty expectations make this charge unconditional. It takes the place of what the room
    // counted for before rather than adding to it, and the reply tells the old values.
    connection_.command(chargeCommand(plan->code, plan->owner, plan->cost, limits_.maxStoredBytes,
                                      limits_.maxStoredBytesPerOwner, "", ""),
                        [this, plan](std::optional<Reply> charged) {
                            if (!charged || charged->type != Reply::Type::array ||
                                charged->elements.empty()) {
                                plan->done({store::PutResult::unavailable, {}});
                                return;
                            }
                            // 1 means charged, 0 a code the accounts do not know, -2 a full share
                            // of the uploader; anything else is treated as a full relay. A refusal
                            // needs no giving back.
                            switch (charged->elements[0].number()) {
                            case 1:
                                break;
                            case 0:
                                plan->done({store::PutResult::noRoom, {}});
                                return;
                            case -2:
                                plan->done({store::PutResult::ownerFull, {}});
                                return;
                            default:
                                plan->done({store::PutResult::relayFull, {}});
                                return;
                            }
                            // Kept for putGiveBack, which needs the former payer and cost to
                            // restore them.
                            if (charged->elements.size() == 4) {
                                plan->stored = charged->elements[1].number();
                                plan->oldCost = charged->elements[2].number();
                                plan->oldPayer = charged->elements[3].str;
                            }
                            putWrite(plan);
                        });
}

// Restores the former charge only while the accounts still show this upload's. If the room counted
// 2000 before and this upload made it 7000, it returns to 2000, but not once another upload has
// charged in between. The relay limit is raised to the maximum so that a full relay cannot refuse
// the way back.
void RedisRoomStore::putGiveBack(const PutPlan& plan) {
    connection_.command(chargeCommand(plan.code, plan.oldPayer, plan.oldCost,
                                      std::numeric_limits<std::int64_t>::max(), 0, plan.owner,
                                      std::to_string(plan.cost)),
                        ignore);
}

void RedisRoomStore::putWrite(std::shared_ptr<PutPlan> plan) {
    const auto& image = plan->image;
    // The arguments are matched by position in the script, so their order is fixed. The "1" or "0"
    // after the base64 text tells an empty text from none at all.
    connection_.command(
        {"EVAL", scripts::put, "3", roomKey(plan->code), imageKey(plan->code),
         base64Key(plan->code), plan->readAt, image.mime, std::to_string(image.bytes->size()),
         marked(image.hostedStatus), image.hostedId, plan->owner, std::to_string(plan->cost),
         std::to_string(image.wallMillis), *image.bytes, image.base64 ? *image.base64 : ""s,
         image.base64 ? "1" : "0", ttl(), std::to_string(now_())},
        [this, plan](std::optional<Reply> put) {
            if (!put || put->type != Reply::Type::array || put->elements.empty()) {
                putGiveBack(*plan);
                plan->done({store::PutResult::unavailable, {}});
                return;
            }
            const auto outcome = put->elements[0].number();
            // The room went away between the charge and the write, so the charge has to go too.
            if (outcome == 0) {
                putGiveBack(*plan);
                plan->done({store::PutResult::noRoom, {}});
                return;
            }
            if (outcome != 1 || put->elements.size() != 4) {
                // Another node replaced the image since it was read: read again.
                putGiveBack(*plan);
                // Counted down before the test, so five writes are tried in all. The charge is
                // given back before reading again, so that the next round does not take it for the
                // room's former one.
                if (--plan->attempts > 0) {
                    putRead(plan);
                } else {
                    plan->done({store::PutResult::unavailable, {}});
                }
                return;
            }
            putCommitted(*plan, put->elements[1].number(), put->elements[2].str,
                         put->elements[3].str);
        });
}

void RedisRoomStore::putCommitted(PutPlan& plan, std::int64_t at, const std::string& oldHosted,
                                  const std::string& salt) {
    // The old link goes before the new one is set; the other way round, an id that stayed the same
    // would lose its fresh link.
    if (!oldHosted.empty()) {
        connection_.command({"DEL", hostedKey(oldHosted)}, ignore);
    }
    if (!plan.image.hostedId.empty()) {
        connection_.command({"SET", hostedKey(plan.image.hostedId), plan.code, "PX", ttl()},
                            ignore);
    }
    // Clamped because the value becomes unsigned: a negative total would turn into a huge one.
    storedBytes_ = static_cast<std::size_t>(std::max<std::int64_t>(0, plan.stored));

    store::Put result{store::PutResult::stored, {}};
    result.record.mime = plan.image.mime;
    result.record.size = static_cast<std::int64_t>(plan.image.bytes->size());
    result.record.at = at;
    result.record.hostedStatus = plan.image.hostedStatus;
    // The cache shares the upload's own buffers, so the next read on this node needs no bytes from
    // Redis. The time is the one the script returned, which the version must carry to match later
    // reads.
    remember(plan.code, {salt + ":" + std::to_string(at), plan.image.bytes, plan.image.base64});
    plan.done(std::move(result));
}

// The time names the image this status belongs to. The caller gets no record when the command
// fails, when the reply is not an array, or when it holds no image time.
void RedisRoomStore::setArchive(const std::string& code, std::int64_t at, std::string status,
                                std::optional<std::string> url, std::optional<std::string> error,
                                store::Done<std::optional<ImageRecord>> done) {
    if (!isCode(code)) {
        done(std::nullopt);
        return;
    }
    connection_.command({"EVAL", scripts::archive, "1", roomKey(code), std::to_string(at), status,
                         marked(url), marked(error)},
                        [done = std::move(done)](std::optional<Reply> reply) {
                            if (!reply || reply->type != Reply::Type::array) {
                                done(std::nullopt);
                                return;
                            }
                            done(recordOf(fieldsOf(*reply)));
                        });
}

void RedisRoomStore::drop(const std::string& code, store::Done<bool> done) {
    if (!isCode(code)) {
        done(false);
        return;
    }
    // An empty cutoff asks for removal whether or not the room is in use.
    remove(code, "", std::move(done));
}

// A room leaves in two steps, each atomic on its own slot: its keys (the room's slot), then
// its place in the accounts. A node that dies between the two leaves a code in the accounts
// whose room is gone, which the next sweep finds and takes out.
void RedisRoomStore::remove(const std::string& code, const std::string& idleBefore,
                            store::Done<bool> done) {
    // The script answers in three ways: an integer is the last use of a room still active, four
    // elements mean the room was removed, and anything else but an error means there was no room.
    // The quarantine passed along is at least 1 ms, since Redis refuses an expiry of zero.
    const auto now = now_();
    connection_.command(
        {"EVAL", scripts::remove, "4", roomKey(code), imageKey(code), base64Key(code),
         claimKey(code), idleBefore, std::to_string(now + limits_.codeQuarantine.count()),
         std::to_string(std::max<std::int64_t>(1, limits_.codeQuarantine.count()))},
        [this, code, idleBefore, done = std::move(done)](std::optional<Reply> reply) {
            if (!reply || reply->isError()) {
                done(false);
                return;
            }
            // XX changes the date only of a code the accounts still list, so a room released
            // meanwhile is not put back.
            if (reply->type == Reply::Type::integer) {
                // Still in use: the accounts learn its last use, so it is not asked again
                // before it may really be idle.
                connection_.command({"ZADD", roomIndex, "XX", std::to_string(reply->integer), code},
                                    ignore);
                done(false);
                return;
            }
            const bool removed = reply->type == Reply::Type::array && reply->elements.size() == 4;
            if (!removed && idleBefore.empty()) {
                done(false); // dropped by hand, and there was no such room
                return;
            }
            // The fourth element is the id of a hosted copy; its link lies in another slot and
            // needs its own command.
            if (removed && !reply->elements[3].str.empty()) {
                connection_.command({"DEL", hostedKey(reply->elements[3].str)}, ignore);
            }
            // A room Redis forgot by itself (its keys expired while no node swept) goes
            // from the accounts here too, and its streams end like an expired room's.
            forgetCached(code);
            // Success is reported even if this command fails, because the room's keys are already
            // gone; the code left in the accounts is found again by a sweep.
            connection_.command(releaseCommand(code), [this, done](std::optional<Reply> counts) {
                if (counts && counts->type == Reply::Type::array && counts->elements.size() == 2) {
                    roomCount_ = static_cast<std::size_t>(counts->elements[0].number());
                    storedBytes_ = static_cast<std::size_t>(
                        std::max<std::int64_t>(0, counts->elements[1].number()));
                }
                done(true);
            });
        });
}

void RedisRoomStore::hosted(const std::string& id,
                            store::Done<std::optional<store::HostedCopy>> done) {
    if (!isHostedId(id)) {
        done(std::nullopt);
        return;
    }
    // Takes two trips, since the room's slot is known only after the link has given its code.
    connection_.command({"GET", hostedKey(id)}, [this, id, done = std::move(done)](
                                                    std::optional<Reply> link) {
        if (!link || !link->text()) {
            done(std::nullopt);
            return;
        }
        const std::string code = *link->text();
        const auto cached = cache_.find(code);
        const std::string held = cached == cache_.end() ? "" : cached->second.version;
        connection_.command(
            {"EVAL", scripts::hosted, "2", roomKey(code), imageKey(code), id, held},
            [this, code, done](std::optional<Reply> reply) {
                if (!reply || reply->type != Reply::Type::array || reply->elements.size() != 3) {
                    done(std::nullopt);
                    return;
                }
                const std::string version = reply->elements[1].str;
                // Bytes come only when the version held here is out of date or missing; nil means
                // the cached copy will do.
                if (!reply->elements[2].isNil()) {
                    remember(code,
                             {version, std::make_shared<const std::string>(reply->elements[2].str),
                              nullptr});
                }
                const auto it = cache_.find(code);
                // The copy may have left the cache while the reply was on its way. Comparing
                // versions makes the answer empty rather than the bytes of a different image.
                if (it == cache_.end() || it->second.version != version) {
                    done(std::nullopt);
                    return;
                }
                done(store::HostedCopy{reply->elements[0].str, it->second.bytes});
            });
    });
}

// Every code has its own slot, so each gets its own command, all with the same time. Malformed
// codes are passed over and failures ignored.
void RedisRoomStore::touch(const std::vector<std::string>& codes, bool keyed) {
    const std::string now = std::to_string(now_());
    for (const auto& code : codes) {
        if (isCode(code)) {
            connection_.command({"EVAL", scripts::touch, "4", roomKey(code), imageKey(code),
                                 base64Key(code), claimKey(code), now, ttl(), claimTtl(),
                                 keyed ? "1" : "0"},
                                ignore);
        }
    }
}

// The bytes go from the room's slot first, then from the accounts, but only while they still
// count what went: an upload charged meanwhile has already replaced them there.
void RedisRoomStore::dropBytes(const std::string& code, std::int64_t at) {
    if (!isCode(code)) {
        return;
    }
    // Dropped at once so that this node stops holding the bytes even if the command below fails.
    forgetCached(code);
    connection_.command(
        {"EVAL", scripts::dropBytes, "3", roomKey(code), imageKey(code), base64Key(code),
         std::to_string(at)},
        [this, code](std::optional<Reply> dropped) {
            // Any other reply means no bytes were dropped, so the accounts must stay as they are.
            if (!dropped || dropped->type != Reply::Type::array || dropped->elements.size() != 3) {
                return;
            }
            forgetCached(code); // a read may have cached them again meanwhile
            if (!dropped->elements[2].str.empty()) {
                connection_.command({"DEL", hostedKey(dropped->elements[2].str)}, ignore);
            }
            // Sets the room to cost 0 with no payer, provided the accounts still name the payer
            // and cost the script reported. If those were 7000 and a new upload has since charged
            // 3000, the 3000 stays.
            connection_.command(
                chargeCommand(code, "", 0, std::numeric_limits<std::int64_t>::max(), 0,
                              dropped->elements[0].str, dropped->elements[1].str),
                [this](std::optional<Reply> charged) {
                    // Only a charge that went through brings the new total; otherwise the count
                    // held here is left alone.
                    if (charged && charged->type == Reply::Type::array &&
                        charged->elements.size() == 4) {
                        storedBytes_ = static_cast<std::size_t>(
                            std::max<std::int64_t>(0, charged->elements[1].number()));
                    }
                });
        });
}

void RedisRoomStore::expireIdle(store::Done<std::vector<std::string>> done) {
    const std::int64_t now = now_();
    // The cost is taken off inside the test, as the entry is gone afterwards. An entry unused for
    // exactly 60000 ms already goes.
    std::erase_if(cache_, [&](const auto& entry) {
        if (now - entry.second.usedAt < cacheIdleMillis) {
            return false;
        }
        cachedBytes_ -= cachedCost(entry.second);
        return true;
    });
    // Rooms and bytes also change through other nodes, and this brings the local counts back in
    // line with the accounts. A missing total reads as '0'.
    static constexpr const char* totals =
        "return {redis.call('ZCARD', KEYS[1]), redis.call('GET', KEYS[2]) or '0'}";
    connection_.command(
        {"EVAL", totals, "2", roomIndex, bytesKey}, [this](std::optional<Reply> counts) {
            if (counts && counts->type == Reply::Type::array && counts->elements.size() == 2) {
                roomCount_ = static_cast<std::size_t>(
                    std::max<std::int64_t>(0, counts->elements[0].number()));
                storedBytes_ = static_cast<std::size_t>(
                    std::max<std::int64_t>(0, counts->elements[1].number()));
            }
        });
    // The list of removed codes is shared by all rounds and handed to the caller only after the
    // last one.
    sweepRound(std::make_shared<std::vector<std::string>>(), sweepRounds, std::move(done));
}

// One batch of the rooms the accounts last saw in use before the idle cutoff: each is
// removed if it is idle, re-dated if it is not, and taken out of the accounts if its keys
// are gone. A full batch is followed by another, up to a bound per sweep.
void RedisRoomStore::sweepRound(std::shared_ptr<std::vector<std::string>> gone, int rounds,
                                store::Done<std::vector<std::string>> done) {
    // At time 1000000 with an idle expiry of 600000 the cutoff is 400000, and rooms last used at
    // or before it are candidates. Each round works it out anew.
    const std::string cutoff = std::to_string(now_() - limits_.idleExpiry.count());
    // Reads from offset 0 each time. That moves forward because a handled room leaves the index or
    // gets a later date, so it does not come back in the next batch.
    connection_.command(
        {"ZRANGEBYSCORE", roomIndex, "-inf", cutoff, "LIMIT", "0", std::to_string(sweepBatch)},
        [this, cutoff, gone, rounds, done = std::move(done)](std::optional<Reply> idle) {
            // Also ends the sweep when the command fails; rooms removed in earlier rounds are
            // still reported.
            if (!idle || idle->type != Reply::Type::array || idle->elements.empty()) {
                done(std::move(*gone));
                return;
            }
            // Shared by the callbacks of one batch, so that the last of them can tell it is the
            // last.
            struct Round {
                std::size_t pending = 0;
                bool full = false;
            };
            std::vector<std::string> codes;
            for (const auto& element : idle->elements) {
                if (isCode(element.str)) {
                    codes.push_back(element.str);
                } else {
                    // No room key may be formed from such an entry, so it is taken out directly;
                    // left in, it would fill a place in every batch.
                    connection_.command({"ZREM", roomIndex, element.str}, ignore);
                }
            }
            // With nothing to remove, no callback would follow and done would never be called.
            if (codes.empty()) {
                done(std::move(*gone));
                return;
            }
            auto round = std::make_shared<Round>();
            // Set to the full number before the first removal starts; counting up in the loop
            // could reach zero early if a callback ran at once.
            round->pending = codes.size();
            // Measured on all entries read, malformed ones included, because it is the size of the
            // batch that shows whether more may be waiting.
            round->full = idle->elements.size() == static_cast<std::size_t>(sweepBatch);
            for (const auto& code : codes) {
                // Every callback holds its own copy of done, as it is not known which will finish
                // last.
                remove(code, cutoff, [this, gone, round, rounds, code, done](bool removed) {
                    if (removed) {
                        gone->push_back(code);
                    }
                    // Only the last callback goes past this point, so the list is complete when it
                    // is moved out and done is called once.
                    if (--round->pending != 0) {
                        return;
                    }
                    // The last permitted round arrives with rounds at 1 and stops even after a
                    // full batch.
                    if (round->full && rounds > 1) {
                        sweepRound(gone, rounds - 1, done);
                    } else {
                        done(std::move(*gone));
                    }
                });
            }
        });
}

} // namespace fernpaste::relayd::redis
