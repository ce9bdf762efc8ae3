#include "relayd/redis/RedisRoomStore.h"

#include "relayd/redis/RedisRoomScripts.h"

#include <random>
#include <unordered_map>

namespace fernpaste::relayd::redis {

namespace {

using namespace std::string_literals;

constexpr const char* roomIndex = "fp:rooms";
constexpr const char* roomCountKey = "fp:room-count";
constexpr const char* bytesKey = "fp:bytes";
constexpr const char* ownerRoomsKey = "fp:owner-rooms";
constexpr const char* ownerBytesKey = "fp:owner-bytes";
// Cached image bytes kept at most on one node; the oldest-looking entries go first.
constexpr std::size_t cacheLimit = std::size_t{64} << 20U;
// Tries at drawing a free code before the relay counts as full.
constexpr int codeAttempts = 1000;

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
std::string hostedKey(const std::string& id) {
    return "fp:hosted:" + id;
}

using Fields = std::unordered_map<std::string, std::string>;

Fields fieldsOf(const Reply& reply) {
    Fields fields;
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        fields[reply.elements[i].str] = reply.elements[i + 1].str;
    }
    return fields;
}

std::int64_t numberOf(const Fields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? 0 : Reply{Reply::Type::string, it->second, 0, {}}.number();
}

std::optional<std::string> optionalOf(const Fields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::nullopt : std::optional{it->second};
}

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

std::string versionOf(const Fields& fields) {
    return optionalOf(fields, "s").value_or("") + ":" + optionalOf(fields, "a").value_or("");
}

std::string marked(const std::optional<std::string>& value) {
    return value ? "+" + *value : ""s;
}

void ignore(std::optional<Reply> /*reply*/) {}

} // namespace

// One upload on its way through the stages below; what it read and reserved so far.
struct RedisRoomStore::PutPlan {
    std::string code;
    std::string owner;
    store::NewImage image;
    std::int64_t cost = 0;
    store::Done<store::Put> done;
    int attempts = 5;
    std::string imageOwner; // whose share the image being replaced counts against
    std::int64_t current = 0;
    std::string readAt;
    std::int64_t totalDelta = 0;
    std::int64_t ownerDelta = 0;
    std::int64_t stored = 0;
};

RedisRoomStore::RedisRoomStore(Connection& connection, store::RoomLimits limits, NowMillis now,
                               CodeSource codes)
    : connection_(connection), limits_(limits), now_(std::move(now)), codes_(std::move(codes)) {
    if (!codes_) {
        // A predictable code would let anyone read another person's room.
        codes_ = [device = std::make_shared<std::random_device>()] {
            return std::uniform_int_distribution<unsigned>(0, 999999)(*device);
        };
    }
}

std::string RedisRoomStore::ttl() const {
    return std::to_string(limits_.idleExpiry.count() * 2);
}

std::string RedisRoomStore::claimTtl() const {
    return std::to_string(limits_.idleExpiry.count() * 2 + limits_.codeQuarantine.count());
}

std::string RedisRoomStore::nextCode() {
    std::string code = std::to_string(codes_() % 1000000U);
    code.insert(0, 6 - code.size(), '0');
    return code;
}

void RedisRoomStore::remember(const std::string& code, Cached cached) {
    const auto costOf = [](const Cached& entry) {
        return (entry.bytes ? entry.bytes->size() : 0) + (entry.base64 ? entry.base64->size() : 0);
    };
    if (const auto it = cache_.find(code); it != cache_.end()) {
        cachedBytes_ -= costOf(it->second);
        cache_.erase(it);
    }
    const std::size_t cost = costOf(cached);
    while (!cache_.empty() && cachedBytes_ + cost > cacheLimit) {
        cachedBytes_ -= costOf(cache_.begin()->second);
        cache_.erase(cache_.begin());
    }
    if (cost <= cacheLimit) {
        cachedBytes_ += cost;
        cache_.emplace(code, std::move(cached));
    }
}

void RedisRoomStore::createRoom(const std::string& owner, const store::RoomKeys& keys,
                                store::Done<store::Created> done) {
    // Reserve a place in the relay's and the owner's counts first, so nodes creating rooms at
    // once never overshoot; a refused reservation is given back.
    connection_.command({"INCR", roomCountKey}, [this, owner, keys, done = std::move(done)](
                                                    std::optional<Reply> total) mutable {
        if (!total || total->isError()) {
            done({store::CreateResult::unavailable, {}});
            return;
        }
        roomCount_ = static_cast<std::size_t>(std::max<std::int64_t>(0, total->number() - 1));
        if (static_cast<std::size_t>(total->number()) > limits_.maxRooms) {
            connection_.command({"DECR", roomCountKey}, ignore);
            done({store::CreateResult::relayFull, {}});
            return;
        }
        connection_.command(
            {"EVAL", scripts::adjust, "1", ownerRoomsKey, owner, "1"},
            [this, owner, keys, done = std::move(done)](std::optional<Reply> mine) mutable {
                if (!mine || mine->isError()) {
                    connection_.command({"DECR", roomCountKey}, ignore);
                    done({store::CreateResult::unavailable, {}});
                    return;
                }
                if (limits_.maxRoomsPerOwner != 0 &&
                    static_cast<std::size_t>(mine->number()) > limits_.maxRoomsPerOwner) {
                    connection_.command({"DECR", roomCountKey}, ignore);
                    connection_.command({"EVAL", scripts::adjust, "1", ownerRoomsKey, owner, "-1"},
                                        ignore);
                    done({store::CreateResult::ownerFull, {}});
                    return;
                }
                tryCreate(owner, keys, codeAttempts, std::move(done));
            });
    });
}

void RedisRoomStore::tryCreate(const std::string& owner, const store::RoomKeys& keys, int attempts,
                               store::Done<store::Created> done) {
    const auto giveBack = [this, owner] {
        connection_.command({"DECR", roomCountKey}, ignore);
        connection_.command({"EVAL", scripts::adjust, "1", ownerRoomsKey, owner, "-1"}, ignore);
    };
    if (attempts == 0) {
        giveBack();
        done({store::CreateResult::relayFull, {}});
        return;
    }
    const std::string code = nextCode();
    const std::string now = std::to_string(now_());
    connection_.command({"EVAL", scripts::create, "2", roomKey(code), claimKey(code), owner,
                         store::MemoryRoomStore::randomHex(6), now, ttl(), claimTtl(),
                         keys.readHash, keys.uploadHash},
                        [this, owner, keys, attempts, code, now, giveBack,
                         done = std::move(done)](std::optional<Reply> reply) mutable {
                            if (!reply || reply->isError()) {
                                giveBack();
                                done({store::CreateResult::unavailable, {}});
                                return;
                            }
                            if (reply->number() != 1) {
                                tryCreate(owner, keys, attempts - 1, std::move(done));
                                return;
                            }
                            ++roomCount_;
                            connection_.command({"ZADD", roomIndex, now, code}, ignore);
                            done({store::CreateResult::created, code});
                        });
}

void RedisRoomStore::notePoll(const std::string& code) {
    connection_.command({"SET", pollKey(code), std::to_string(now_()), "PX", ttl()}, ignore);
}

void RedisRoomStore::noteFetched(const std::string& code, std::int64_t at) {
    // The mark never moves back, whichever node saw the later download first.
    static constexpr const char* raise =
        "if tonumber(ARGV[1]) > tonumber(redis.call('GET', KEYS[1]) or '0') then "
        "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end return 0";
    connection_.command({"EVAL", raise, "1", fetchedKey(code), std::to_string(at), ttl()}, ignore);
}

void RedisRoomStore::presence(const std::string& code, std::chrono::milliseconds recent,
                              store::Done<std::optional<store::Presence>> done) {
    static constexpr const char* read =
        "return {redis.call('EXISTS', KEYS[1]), redis.call('GET', KEYS[2]) or '0', "
        "redis.call('GET', KEYS[3]) or '0'}";
    connection_.command({"EVAL", read, "3", roomKey(code), pollKey(code), fetchedKey(code)},
                        [this, recent, done = std::move(done)](std::optional<Reply> reply) {
                            if (!reply || reply->type != Reply::Type::array ||
                                reply->elements.size() != 3 || reply->elements[0].integer == 0) {
                                done(std::nullopt);
                                return;
                            }
                            const std::int64_t polledAt = reply->elements[1].number();
                            done(
                                store::Presence{polledAt > 0 && now_() - polledAt <= recent.count(),
                                                reply->elements[2].number()});
                        });
}

void RedisRoomStore::snapshot(const std::string& code, const store::Pass& pass,
                              store::Done<std::optional<store::RoomSnapshot>> done) {
    const auto cached = cache_.find(code);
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
                if (reply && reply->isNil()) {
                    cache_.erase(code);
                }
                done(std::nullopt);
                return;
            }
            connection_.command({"ZADD", roomIndex, "XX", now, code}, ignore);
            const Fields fields = fieldsOf(reply->elements[0]);
            store::RoomSnapshot snap;
            snap.etag =
                optionalOf(fields, "s").value_or("") + "-" + std::to_string(numberOf(fields, "r"));
            const std::int64_t flags = reply->elements[3].number();
            snap.keyed = (flags & 1) != 0;
            snap.lockedNow = (flags & 2) != 0;
            snap.locked = optionalOf(fields, "lk").has_value();
            snap.age = std::chrono::milliseconds(
                std::max<std::int64_t>(0, now_() - numberOf(fields, "cr")));
            snap.record = recordOf(fields);
            if (snap.record) {
                const auto& bytes = reply->elements[1];
                if (!bytes.isNil()) {
                    const auto& base64 = reply->elements[2];
                    remember(code,
                             {versionOf(fields), std::make_shared<const std::string>(bytes.str),
                              base64.isNil() ? nullptr
                                             : std::make_shared<const std::string>(base64.str)});
                }
                const auto it = cache_.find(code);
                if (it == cache_.end() || it->second.version != versionOf(fields)) {
                    // The copy this node held went meanwhile: ask for the bytes.
                    cache_.erase(code);
                    // Asked again, the room is already locked: keep what this read did.
                    snapshot(code, pass, [snap, done](std::optional<store::RoomSnapshot> again) {
                        if (again) {
                            again->lockedNow = snap.lockedNow;
                        }
                        done(std::move(again));
                    });
                    return;
                }
                snap.bytes = it->second.bytes;
                snap.base64 = it->second.base64;
            }
            done(std::move(snap));
        });
}

void RedisRoomStore::putImage(const std::string& code, const std::string& owner,
                              store::NewImage image, store::Done<store::Put> done) {
    auto plan = std::make_shared<PutPlan>();
    plan->code = code;
    plan->owner = owner;
    plan->cost =
        static_cast<std::int64_t>(image.bytes->size() + (image.base64 ? image.base64->size() : 0));
    plan->image = std::move(image);
    plan->done = std::move(done);
    putRead(std::move(plan));
}

void RedisRoomStore::putRead(std::shared_ptr<PutPlan> plan) {
    connection_.command(
        {"HMGET", roomKey(plan->code), "o", "io", "c", "a"},
        [this, plan](std::optional<Reply> read) {
            if (!read || read->type != Reply::Type::array || read->elements.size() != 4) {
                plan->done({store::PutResult::unavailable, {}});
                return;
            }
            if (read->elements[0].isNil()) {
                plan->done({store::PutResult::noRoom, {}});
                return;
            }
            plan->imageOwner = read->elements[1].str;
            plan->current = read->elements[2].number();
            plan->readAt = read->elements[3].str;
            plan->totalDelta = plan->cost - plan->current;
            plan->ownerDelta = plan->cost - (plan->imageOwner == plan->owner ? plan->current : 0);
            putReserve(plan);
        });
}

// Reserves the bytes in the relay's count, then in the owner's, so nodes storing at once
// never overshoot a share; a refused reservation is given back.
void RedisRoomStore::putReserve(std::shared_ptr<PutPlan> plan) {
    connection_.command({"INCRBY", bytesKey, std::to_string(plan->totalDelta)}, [this, plan](
                                                                                    std::optional<
                                                                                        Reply>
                                                                                        total) {
        if (!total || total->isError()) {
            plan->done({store::PutResult::unavailable, {}});
            return;
        }
        plan->stored = total->number();
        if (plan->stored > static_cast<std::int64_t>(limits_.maxStoredBytes)) {
            connection_.command({"INCRBY", bytesKey, std::to_string(-plan->totalDelta)}, ignore);
            plan->done({store::PutResult::relayFull, {}});
            return;
        }
        connection_.command({"EVAL", scripts::adjust, "1", ownerBytesKey, plan->owner,
                             std::to_string(plan->ownerDelta)},
                            [this, plan](std::optional<Reply> mine) {
                                if (!mine || mine->isError()) {
                                    putGiveBack(*plan);
                                    plan->done({store::PutResult::unavailable, {}});
                                    return;
                                }
                                if (limits_.maxStoredBytesPerOwner != 0 &&
                                    mine->number() >
                                        static_cast<std::int64_t>(limits_.maxStoredBytesPerOwner)) {
                                    putGiveBack(*plan);
                                    plan->done({store::PutResult::ownerFull, {}});
                                    return;
                                }
                                putWrite(plan);
                            });
    });
}

void RedisRoomStore::putGiveBack(const PutPlan& plan) {
    connection_.command({"INCRBY", bytesKey, std::to_string(-plan.totalDelta)}, ignore);
    connection_.command(
        {"EVAL", scripts::adjust, "1", ownerBytesKey, plan.owner, std::to_string(-plan.ownerDelta)},
        ignore);
}

void RedisRoomStore::putWrite(std::shared_ptr<PutPlan> plan) {
    const auto& image = plan->image;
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
            if (outcome == 0) {
                putGiveBack(*plan);
                plan->done({store::PutResult::noRoom, {}});
                return;
            }
            if (outcome != 1 || put->elements.size() != 4) {
                // Another node replaced the image since it was read: read again.
                putGiveBack(*plan);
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
    if (plan.imageOwner != plan.owner && plan.current > 0) {
        connection_.command({"EVAL", scripts::adjust, "1", ownerBytesKey, plan.imageOwner,
                             std::to_string(-plan.current)},
                            ignore);
    }
    if (!oldHosted.empty()) {
        connection_.command({"DEL", hostedKey(oldHosted)}, ignore);
    }
    if (!plan.image.hostedId.empty()) {
        connection_.command({"SET", hostedKey(plan.image.hostedId), plan.code, "PX", ttl()},
                            ignore);
    }
    connection_.command({"ZADD", roomIndex, std::to_string(now_()), plan.code}, ignore);
    storedBytes_ = static_cast<std::size_t>(std::max<std::int64_t>(0, plan.stored));

    store::Put result{store::PutResult::stored, {}};
    result.record.mime = plan.image.mime;
    result.record.size = static_cast<std::int64_t>(plan.image.bytes->size());
    result.record.at = at;
    result.record.hostedStatus = plan.image.hostedStatus;
    remember(plan.code, {salt + ":" + std::to_string(at), plan.image.bytes, plan.image.base64});
    plan.done(std::move(result));
}

void RedisRoomStore::setArchive(const std::string& code, std::int64_t at, std::string status,
                                std::optional<std::string> url, std::optional<std::string> error,
                                store::Done<std::optional<ImageRecord>> done) {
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
    remove(code, "", std::move(done));
}

void RedisRoomStore::remove(const std::string& code, const std::string& idleBefore,
                            store::Done<bool> done) {
    const auto now = now_();
    connection_.command(
        {"EVAL", scripts::remove, "4", roomKey(code), imageKey(code), base64Key(code),
         claimKey(code), idleBefore, std::to_string(now + limits_.codeQuarantine.count()),
         std::to_string(std::max<std::int64_t>(1, limits_.codeQuarantine.count()))},
        [this, code, idleBefore, done = std::move(done)](std::optional<Reply> reply) {
            if (!reply || reply->type != Reply::Type::array || reply->elements.size() != 4) {
                if (reply && reply->isNil() && !idleBefore.empty()) {
                    // Still used, or already forgotten by Redis: either way not ours to
                    // remove, but a room whose keys are gone leaves the index.
                    connection_.command(
                        {"EXISTS", roomKey(code)}, [this, code](std::optional<Reply> exists) {
                            if (exists && exists->number() == 0) {
                                connection_.command({"ZREM", roomIndex, code}, ignore);
                            }
                        });
                }
                done(false);
                return;
            }
            const std::string owner = reply->elements[0].str;
            const std::string imageOwner = reply->elements[1].str;
            const std::int64_t cost = reply->elements[2].number();
            const std::string hostedId = reply->elements[3].str;
            connection_.command({"ZREM", roomIndex, code}, ignore);
            connection_.command({"DECR", roomCountKey}, ignore);
            connection_.command({"EVAL", scripts::adjust, "1", ownerRoomsKey, owner, "-1"}, ignore);
            if (cost > 0) {
                connection_.command({"DECRBY", bytesKey, std::to_string(cost)},
                                    [this](std::optional<Reply> total) {
                                        if (total && !total->isError()) {
                                            storedBytes_ = static_cast<std::size_t>(
                                                std::max<std::int64_t>(0, total->number()));
                                        }
                                    });
                connection_.command({"EVAL", scripts::adjust, "1", ownerBytesKey, imageOwner,
                                     std::to_string(-cost)},
                                    ignore);
            }
            if (!hostedId.empty()) {
                connection_.command({"DEL", hostedKey(hostedId)}, ignore);
            }
            if (roomCount_ > 0) {
                --roomCount_;
            }
            cache_.erase(code);
            done(true);
        });
}

void RedisRoomStore::hosted(const std::string& id,
                            store::Done<std::optional<store::HostedCopy>> done) {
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
                if (!reply->elements[2].isNil()) {
                    remember(code,
                             {version, std::make_shared<const std::string>(reply->elements[2].str),
                              nullptr});
                }
                const auto it = cache_.find(code);
                if (it == cache_.end() || it->second.version != version) {
                    done(std::nullopt);
                    return;
                }
                done(store::HostedCopy{reply->elements[0].str, it->second.bytes});
            });
    });
}

void RedisRoomStore::touch(const std::vector<std::string>& codes) {
    const std::string now = std::to_string(now_());
    for (const auto& code : codes) {
        connection_.command({"EVAL", scripts::touch, "4", roomKey(code), imageKey(code),
                             base64Key(code), claimKey(code), now, ttl(), claimTtl()},
                            ignore);
        connection_.command({"ZADD", roomIndex, "XX", now, code}, ignore);
    }
}

void RedisRoomStore::expireIdle(store::Done<std::vector<std::string>> done) {
    const std::string cutoff = std::to_string(now_() - limits_.idleExpiry.count());
    connection_.command({"MGET", roomCountKey, bytesKey}, [this](std::optional<Reply> counts) {
        if (counts && counts->type == Reply::Type::array && counts->elements.size() == 2) {
            roomCount_ =
                static_cast<std::size_t>(std::max<std::int64_t>(0, counts->elements[0].number()));
            storedBytes_ =
                static_cast<std::size_t>(std::max<std::int64_t>(0, counts->elements[1].number()));
        }
    });
    connection_.command({"ZRANGEBYSCORE", roomIndex, "-inf", cutoff},
                        [this, cutoff, done = std::move(done)](std::optional<Reply> idle) {
                            if (!idle || idle->type != Reply::Type::array ||
                                idle->elements.empty()) {
                                done({});
                                return;
                            }
                            struct Sweep {
                                std::vector<std::string> gone;
                                std::size_t pending = 0;
                                store::Done<std::vector<std::string>> done;
                            };
                            auto sweep = std::make_shared<Sweep>();
                            sweep->pending = idle->elements.size();
                            sweep->done = done;
                            for (const auto& element : idle->elements) {
                                const std::string code = element.str;
                                remove(code, cutoff, [sweep, code](bool removed) {
                                    if (removed) {
                                        sweep->gone.push_back(code);
                                    }
                                    if (--sweep->pending == 0) {
                                        sweep->done(std::move(sweep->gone));
                                    }
                                });
                            }
                        });
}

} // namespace fernpaste::relayd::redis
