#include "relayd/Base64.h"
#include "relayd/ImageType.h"
#include "relayd/Relay.h"
#include "relayd/http/ClientAddress.h"
#include "relayd/http/Exchange.h"
#include "relayd/store/Await.h"
#include "relayd/store/MemoryRoomStore.h"
#include "relayd/store/RoomKey.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

namespace fernpaste::relayd {

namespace asio = boost::asio;
using store::ask;

namespace {

using Clock = std::chrono::steady_clock;

// Room for multipart framing around an image of the largest accepted size.
constexpr std::size_t formOverhead = 64U << 10U;
// Unknown-room lookups one client may have under way at once.
constexpr std::size_t maxLookupsInFlight = 4;
// How long each unknown-room lookup waits while the relay's miss budget is spent.
constexpr auto missSlowdown = std::chrono::seconds(1);
// Events held for a stream whose reader is slow; the oldest go first.
constexpr std::size_t maxQueuedEvents = 64;

bool isSixDigits(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isToken(std::string_view s) {
    static constexpr std::string_view extra = "!#$&^_.+-";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               extra.find(c) != std::string_view::npos;
    });
}

// The media type the uploader named, lower case without parameters; the record repeats it
// to every receiver, so only a plain type/subtype passes.
std::optional<std::string> normalizeMime(std::string_view contentType) {
    std::string_view type = http::trim(contentType.substr(0, contentType.find(';')));
    if (type.empty()) {
        return std::string("application/octet-stream");
    }
    const auto slash = type.find('/');
    if (type.size() > 127 || slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
        !isToken(type.substr(slash + 1))) {
        return std::nullopt;
    }
    std::string mime(type);
    std::transform(mime.begin(), mime.end(), mime.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return mime;
}

std::string extensionFor(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> known[] = {
        {"image/png", "png"},   {"image/jpeg", "jpg"},  {"image/gif", "gif"},
        {"image/webp", "webp"}, {"image/heic", "heic"}, {"image/heif", "heif"},
        {"image/tiff", "tif"}};
    for (const auto& [type, ext] : known) {
        if (type == mime) {
            return std::string(ext);
        }
    }
    return "bin";
}

std::string errorJson(std::string_view message) {
    std::string out = "{\"error\":";
    appendJsonString(out, message);
    out += '}';
    return out;
}

Reply jsonReply(int status, std::string body) {
    return Reply{status}.text(std::move(body), "application/json");
}

} // namespace

store::Pass Relay::passOf(const Exchange& ex, store::Pass::Use use) {
    store::Pass pass{use, {}};
    const auto token = store::bearerToken(
        ex.hasHeader("Authorization") ? std::optional(ex.header("Authorization")) : std::nullopt);
    if (token) {
        pass.keyHash = store::roomKeyHash(*token);
    }
    return pass;
}

Reply Relay::bend(Reply reply, const std::optional<Fault>& fault) {
    if (!fault) {
        return reply;
    }
    if (fault->status) {
        reply.status = *fault->status;
    }
    if (fault->body) {
        reply.text(*fault->body, fault->contentType);
        // A test's body is never a page that runs on this origin.
        reply.header("Content-Security-Policy", "default-src 'none'; sandbox");
        reply.header("X-Content-Type-Options", "nosniff");
    }
    std::size_t size = 0;
    for (const auto& part : reply.body) {
        size += part->size();
    }
    // Trailing white space keeps the JSON valid at any length above its own.
    if (fault->oversizeBytes && size < *fault->oversizeBytes) {
        reply.body.push_back(
            std::make_shared<const std::string>(*fault->oversizeBytes - size, ' '));
    }
    reply.truncate = fault->truncateBytes;
    return reply;
}

namespace {

// One open event stream: a small bounded queue the fan-out fills and the writer empties.
class EventStream final : public store::Subscriber {
public:
    explicit EventStream(asio::any_io_executor executor) : wake_(executor) {}

    void deliver(const std::shared_ptr<const std::string>& event) override {
        if (queue_.size() == maxQueuedEvents) {
            queue_.pop_front();
        }
        queue_.push_back(event);
        wake_.cancel();
    }
    void end() override {
        ended_ = true;
        wake_.cancel();
    }

    std::deque<std::shared_ptr<const std::string>> queue_;
    asio::steady_timer wake_;
    bool ended_ = false;
};

} // namespace

void Relay::installApiRoutes() {
    route(Method::post, "/api/session", [this](Exchange& ex) { return handleSession(ex); });
    route(Method::get, "/api/room/{code}/latest",
          [this](Exchange& ex) { return handleLatest(ex); });
    route(Method::get, "/api/room/{code}/events",
          [this](Exchange& ex) { return handleEvents(ex); });
    route(Method::post, "/api/room/{code}/upload",
          [this](Exchange& ex) { return handleUpload(ex); });
    route(Method::get, "/hosted/{file}", [this](Exchange& ex) { return handleHosted(ex); });
    route(Method::get, "/healthz", [this](Exchange& ex) -> asio::awaitable<void> {
        co_await ex.send(
            Reply{stopping_ ? 503 : 200}.text(stopping_ ? "stopping\n" : "ok\n", "text/plain"));
    });
    route(Method::get, "/metrics", [this](Exchange& ex) -> asio::awaitable<void> {
        // Counts of refusals tell an attacker how well guessing goes: the host's own only.
        if (!ex.localPeer()) {
            co_await ex.send(Reply{404});
            co_return;
        }
        co_await ex.send(Reply{200}.text(metricsText(), "text/plain; version=0.0.4"));
    });
}

bool Relay::sameOrigin(const Exchange& ex) const {
    if (!ex.hasHeader("Origin")) {
        return true; // not a browser, or one too old to say: nothing to check
    }
    const std::string_view origin = ex.header("Origin");
    if (origin == publicOrigin_ || origin == this->origin()) {
        return true;
    }
    std::string_view host = origin;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (host.starts_with(scheme)) {
            host.remove_prefix(scheme.size());
            return !host.empty() && host == ex.header("Host");
        }
    }
    return false; // "null" and anything else
}

asio::awaitable<bool> Relay::begin(Exchange& ex, Endpoint endpoint, std::optional<Fault>& fault) {
    ++requests_[static_cast<std::size_t>(endpoint)];
    if (co_await storeLost(ex)) {
        co_return true;
    }
    fault = faults_.take(endpoint);
    if (!fault) {
        co_return false;
    }
    if (fault->delay.count() > 0) {
        // Waits in slices, so that a stop cuts the delay short.
        const auto until = Clock::now() + fault->delay;
        asio::steady_timer timer(io_);
        while (!stopping_ && Clock::now() < until) {
            timer.expires_after(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (stopping_) {
            co_await ex.send(Reply{503});
            co_return true;
        }
    }
    // An error status answers at once, with no effect on rooms; a success status only
    // replaces the status of the normal answer.
    if (fault->status && (*fault->status < 200 || *fault->status >= 300)) {
        co_await ex.send(bend(Reply{*fault->status}, fault));
        co_return true;
    }
    co_return false;
}

asio::awaitable<bool> Relay::storeLost(Exchange& ex) {
    if (store_->reachable() && limits_->reachable()) {
        co_return false;
    }
    refuse("store_unavailable");
    co_await ex.send(Reply{503}.header("Retry-After", "5"));
    co_return true;
}

asio::awaitable<int> Relay::guardedLookup(Exchange& ex, const std::string& code, bool keyed,
                                          const LookupFn& lookup) {
    const std::string client = ex.client();
    const auto charge = [&]() -> asio::awaitable<bool> {
        bool allowed = true;
        for (const auto& key : http::missKeys(client)) {
            allowed = co_await ask<bool>([&](store::Done<bool> done) {
                          limits_->take(store::Allowance::misses, key, std::move(done));
                      }) &&
                      allowed;
        }
        co_return allowed;
    };
    // A code of the wrong form names no room: the store is not asked.
    if (!isSixDigits(code)) {
        co_await charge();
        co_return 404;
    }
    if (keyed) {
        // Without the key nobody learns from these whether a room exists: a wrong key and an
        // unknown room answer alike, so they go uncharged until they miss.
        if (co_await lookup()) {
            co_return 0;
        }
        if (!store_->reachable() || !limits_->reachable()) {
            refuse("store_unavailable");
            co_return 503; // not an answer about the room
        }
        co_await charge();
        co_return 404;
    }
    auto& inFlight = lookupsByClient_[client];
    if (inFlight >= maxLookupsInFlight) {
        ++rateLimited_;
        refuse("miss_in_flight");
        co_return 429;
    }
    ++inFlight;
    struct InFlight {
        std::unordered_map<std::string, std::size_t>& counts;
        std::string client;
        ~InFlight() {
            const auto it = counts.find(client);
            if (it != counts.end() && --it->second == 0) {
                counts.erase(it);
            }
        }
    } release{lookupsByClient_, client};
    // Spent before the lookup, in one step each: lookups at once cannot all pass a check
    // that an earlier miss has not yet paid for.
    if (!co_await charge()) {
        ++rateLimited_;
        refuse("miss_rate");
        co_return 429;
    }
    const bool relayToken = co_await ask<bool>([&](store::Done<bool> done) {
        limits_->take(store::Allowance::relayMisses, "relay", std::move(done));
    });
    if (!relayToken) {
        // Many unknown codes at once, from anywhere: every such lookup slows down.
        ++missesSlowed_;
        asio::steady_timer timer(io_, missSlowdown);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (co_await lookup()) {
        for (const auto& key : http::missKeys(client)) {
            limits_->giveBack(store::Allowance::misses, key);
        }
        if (relayToken) {
            limits_->giveBack(store::Allowance::relayMisses, "relay");
        }
        co_return 0;
    }
    if (!store_->reachable() || !limits_->reachable()) {
        refuse("store_unavailable");
        co_return 503; // not an answer about the room
    }
    co_return 404;
}

asio::awaitable<void> Relay::refuseLookup(Exchange& ex, int status,
                                          const std::optional<Fault>& fault) {
    Reply reply{status};
    if (status == 429) {
        reply.header("Retry-After", "60");
    }
    if (status == 503) {
        reply.header("Retry-After", "5");
    }
    co_await ex.send(bend(std::move(reply), fault));
}

asio::awaitable<std::optional<store::RoomSnapshot>>
Relay::openForRead(Exchange& ex, const std::string& code, const std::optional<Fault>& fault) {
    const store::Pass pass = passOf(ex, store::Pass::Use::read);
    std::optional<store::RoomSnapshot> snap;
    // Named, not a temporary of the co_await: GCC 12 may destroy those twice.
    const LookupFn lookup = [&]() -> asio::awaitable<bool> {
        if (options_.requireKeys && pass.keyHash.empty()) {
            co_return false;
        }
        snap = co_await ask<std::optional<store::RoomSnapshot>>(
            [&](auto done) { store_->snapshot(code, pass, std::move(done)); });
        co_return snap.has_value();
    };
    const int refused = co_await guardedLookup(ex, code, !pass.keyHash.empty(), lookup);
    if (refused != 0) {
        co_await refuseLookup(ex, refused, fault);
        co_return std::nullopt;
    }
    if (snap->lockedNow) {
        // Streams opened before the room locked were not its receiver's: they end here.
        fanout_->endRoom(code);
    }
    co_return snap;
}

asio::awaitable<void> Relay::handleSession(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::session, fault)) {
        co_return;
    }
    const std::string client = ex.client();
    const bool allowed = co_await ask<bool>([&](store::Done<bool> done) {
        limits_->take(store::Allowance::sessions, client, std::move(done));
    });
    if (!allowed) {
        ++rateLimited_;
        refuse("session_rate");
        co_await ex.send(bend(
            jsonReply(429, errorJson("too many sessions")).header("Retry-After", "60"), fault));
        co_return;
    }
    const std::string readKey = store::newRoomKey();
    const std::string uploadKey = store::newRoomKey();
    const store::RoomKeys keys{store::roomKeyHash(readKey), store::roomKeyHash(uploadKey)};
    const auto created = co_await ask<store::Created>([&](store::Done<store::Created> done) {
        store_->createRoom(client, keys, std::move(done));
    });
    if (created.result == store::CreateResult::ownerFull) {
        refuse("client_rooms");
        co_await ex.send(
            bend(jsonReply(429, errorJson("too many rooms")).header("Retry-After", "60"), fault));
        co_return;
    }
    if (created.result != store::CreateResult::created) {
        refuse("rooms_full");
        co_await ex.send(bend(
            jsonReply(503, errorJson("no room available")).header("Retry-After", "60"), fault));
        co_return;
    }
    std::string reply = "{\"code\":\"" + created.code + "\",\"pairUrl\":";
    // The fragment never reaches a server or its logs: the phone's page reads it.
    appendJsonString(reply, publicOrigin_ + "/p/" + created.code + "#s=" + uploadKey);
    reply += ",\"readKey\":";
    appendJsonString(reply, readKey);
    reply += '}';
    co_await ex.send(bend(jsonReply(201, std::move(reply)), fault));
}

asio::awaitable<void> Relay::handleLatest(Exchange& ex) {
    const bool meta = ex.param("meta") == "1";
    std::optional<Fault> fault;
    if (co_await begin(ex, meta ? Endpoint::meta : Endpoint::image, fault)) {
        co_return;
    }
    const std::string code = ex.capture("code");
    const auto snap = co_await openForRead(ex, code, fault);
    if (!snap) {
        co_return;
    }
    if (meta) {
        store_->notePoll(code);
    }
    Reply reply;
    reply.header("Cache-Control", "no-store");
    if (!(fault && fault->noEtag)) {
        reply.header("ETag", fault && fault->etag ? *fault->etag : etagHeader(snap->etag));
    }
    if (meta && ex.hasHeader("If-None-Match") &&
        http::etagMatches(ex.header("If-None-Match"), snap->etag)) {
        ++notModified_;
        reply.status = 304;
        co_await ex.send(bend(std::move(reply), fault));
        co_return;
    }
    reply.contentType = "application/json";
    if (meta || !snap->record) {
        reply.text(latestJson(snap->record), "application/json");
        co_await ex.send(bend(std::move(reply), fault));
        co_return;
    }
    if (snap->dropped) {
        // The receiver took these bytes whole before: the record without them. Empty data is
        // no image to a receiver, which settles it instead of fetching it again and again.
        static const std::string none;
        reply.text(latestJson(snap->record, &none), "application/json");
        co_await ex.send(bend(std::move(reply), fault));
        co_return;
    }
    auto [head, tail] = latestJsonAroundData(*snap->record);
    reply.body = {std::make_shared<const std::string>(std::move(head)), snap->base64,
                  std::make_shared<const std::string>(std::move(tail))};
    // The page sends a burst one image at a time: the next once this one was taken whole.
    if (co_await ex.send(bend(std::move(reply), fault))) {
        store_->noteFetched(code, snap->record->at);
        if (snap->keyed) {
            // Taken by the room's own receiver: the relay need not keep the bytes.
            dropAfterGrace(code, snap->record->at);
        }
    }
}

asio::awaitable<void> Relay::handleEvents(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::events, fault)) {
        co_return;
    }
    const std::string code = ex.capture("code");
    const auto snap = co_await openForRead(ex, code, fault);
    if (!snap) {
        co_return;
    }
    // Admission: a stream is refused at once rather than queued behind others.
    if (streams_ >= options_.maxStreams) {
        refuse("streams_full");
        co_await ex.send(Reply{503}.header("Retry-After", "5"));
        co_return;
    }
    const std::string client = ex.client();
    auto& mine = streamsByClient_[client];
    if (options_.maxStreamsPerClient != 0 && mine >= options_.maxStreamsPerClient) {
        if (mine == 0) {
            streamsByClient_.erase(client);
        }
        refuse("client_streams");
        co_await ex.send(Reply{429}.header("Retry-After", "5"));
        co_return;
    }
    ++mine;
    ++streams_;
    if (snap->keyed) {
        ++keyedStreams_[code];
    }
    struct Count {
        Relay& relay;
        std::string client;
        std::string keyedRoom; // empty: a stream without the read key
        ~Count() {
            --relay.streams_;
            const auto release = [](auto& counts, const std::string& key) {
                const auto it = counts.find(key);
                if (it != counts.end() && --it->second == 0) {
                    counts.erase(it);
                }
            };
            release(relay.streamsByClient_, client);
            if (!keyedRoom.empty()) {
                release(relay.keyedStreams_, keyedRoom);
            }
        }
    } count{*this, client, snap->keyed ? code : std::string()};

    EventStream stream(co_await asio::this_coro::executor);
    const auto subscription = fanout_->subscribe(code, stream);
    if (stopping_) {
        co_await ex.send(Reply{503});
        co_return;
    }
    const bool silent = fault && fault->silent;
    const auto closeAt =
        fault && fault->closeAfter ? Clock::now() + *fault->closeAfter : Clock::time_point::max();
    Reply head{200};
    head.contentType = "text/event-stream";
    head.header("Cache-Control", "no-store");
    // A reverse proxy in front of a self-hosted relay must pass events on at once.
    head.header("X-Accel-Buffering", "no");
    if (!co_await ex.startStream(std::move(head))) {
        co_return;
    }
    bool open = true;
    while (open && !stream.ended_ && Clock::now() < closeAt) {
        if (!stream.queue_.empty()) {
            if (silent) {
                stream.queue_.clear();
                continue;
            }
            const auto event = stream.queue_.front();
            stream.queue_.pop_front();
            open = co_await ex.writeChunk("event: image\ndata: ", *event, "\n\n");
            continue;
        }
        const auto now = Clock::now();
        const auto deadline =
            closeAt - now > options_.keepAlive ? now + options_.keepAlive : closeAt;
        stream.wake_.expires_at(deadline);
        boost::system::error_code ec;
        co_await stream.wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && !silent && !stream.ended_ && Clock::now() < closeAt && stream.queue_.empty()) {
            open = co_await ex.writeChunk(": ping\n\n");
        }
    }
    if (open) {
        co_await ex.endStream();
    }
}

asio::awaitable<Relay::UploadOutcome> Relay::receiveUpload(Exchange& ex, const std::string& code,
                                                           const store::Pass& pass) {
    const std::string client = ex.client();
    const bool allowed = co_await ask<bool>([&](store::Done<bool> done) {
        limits_->take(store::Allowance::uploads, client, std::move(done));
    });
    if (!allowed) {
        ++rateLimited_;
        refuse("upload_rate");
        co_return UploadOutcome{429, "too many uploads", {}};
    }
    std::optional<store::RoomSnapshot> snap;
    // Named, not a temporary of the co_await: GCC 12 may destroy those twice.
    const LookupFn lookup = [&]() -> asio::awaitable<bool> {
        snap = co_await ask<std::optional<store::RoomSnapshot>>(
            [&](auto done) { store_->snapshot(code, pass, std::move(done)); });
        co_return snap.has_value();
    };
    const int refused = co_await guardedLookup(ex, code, !pass.keyHash.empty(), lookup);
    switch (refused) {
    case 0:
        break;
    case 429:
        co_return UploadOutcome{429, "too many uploads", {}};
    case 404:
        co_return UploadOutcome{404, "no such room", {}};
    default:
        co_return UploadOutcome{503, "relay store unavailable", {}};
    }
    if (!snap->keyed && snap->age > options_.joinWindow) {
        // Past the join window only the phone that scanned the pairing code sends here.
        refuse("join_window");
        co_return UploadOutcome{403, "rescan", {}};
    }
    co_return UploadOutcome{0, {}, {}};
}

asio::awaitable<Relay::UploadOutcome> Relay::storeImage(const std::string& owner,
                                                        const std::string& code, std::string bytes,
                                                        std::optional<std::string> trustedType) {
    if (bytes.empty()) {
        co_return UploadOutcome{400, "empty image", {}};
    }
    std::optional<std::string> mime;
    if (trustedType) {
        mime = normalizeMime(*trustedType);
    } else {
        if (bytes.size() > options_.maxUploadBytes) {
            refuse("body_too_large");
            co_return UploadOutcome{413, "image too large", {}};
        }
        // Only what a receiver can decode goes to a clipboard, and the bytes say what that
        // is: stored under the uploader's word, a page could be served back from /hosted.
        if (const auto type = imageTypeOf(bytes)) {
            mime = std::string(*type);
        }
    }
    if (!mime) {
        refuse("not_image");
        co_return UploadOutcome{415, "not an image", {}};
    }
    // Sealed bytes mean nothing to an image host: no hosted link for them.
    const bool archive = options_.archiveDelay.has_value() && *mime != kSealedType;
    store::NewImage image;
    image.base64 = std::make_shared<const std::string>(base64Encode(bytes));
    image.bytes = std::make_shared<const std::string>(std::move(bytes));
    image.wallMillis = wallMillis();
    if (archive) {
        image.hostedStatus = "pending";
        image.hostedId = store::MemoryRoomStore::randomHex(8);
    }
    const std::string hostedUrl =
        publicOrigin_ + "/hosted/" + image.hostedId + "." + extensionFor(*mime);
    image.mime = std::move(*mime);
    const auto put = co_await ask<store::Put>(
        [&](auto done) { store_->putImage(code, owner, std::move(image), std::move(done)); });
    switch (put.result) {
    case store::PutResult::noRoom:
        co_return UploadOutcome{404, "no such room", {}};
    case store::PutResult::relayFull:
        refuse("storage_full");
        co_return UploadOutcome{507, "relay storage full", {}};
    case store::PutResult::ownerFull:
        refuse("client_storage");
        co_return UploadOutcome{507, "relay storage full", {}};
    case store::PutResult::unavailable:
        refuse("store_unavailable");
        co_return UploadOutcome{503, "relay store unavailable", {}};
    case store::PutResult::stored:
        break;
    }
    fanout_->publish(code, recordJson(put.record));
    if (archive) {
        const std::int64_t at = put.record.at;
        auto timer = std::make_shared<asio::steady_timer>(io_, *options_.archiveDelay);
        timer->async_wait([this, timer, code, at, hostedUrl](const boost::system::error_code& ec) {
            if (ec || stopping_) {
                return;
            }
            auto moved = [&](std::optional<ImageRecord> record) {
                if (record) {
                    fanout_->publish(code, recordJson(*record));
                }
            };
            if (options_.archiveFails) {
                store_->setArchive(code, at, "failed", std::nullopt, "simulated archive failure",
                                   moved);
            } else {
                store_->setArchive(code, at, "completed", hostedUrl, std::nullopt, moved);
            }
        });
    }
    co_return UploadOutcome{201, {}, put.record};
}

asio::awaitable<void> Relay::handleUpload(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::upload, fault)) {
        co_return;
    }
    // A page elsewhere must not make its visitors guess codes for it; curl and Shortcuts
    // send no Origin.
    if (ex.hasHeader("Origin") && !sameOrigin(ex)) {
        refuse("cross_origin");
        ex.closeAfter();
        co_await ex.send(bend(jsonReply(403, errorJson("foreign origin")), fault));
        co_return;
    }
    const std::string code = ex.capture("code");
    const store::Pass pass = passOf(ex, store::Pass::Use::upload);
    auto outcome = co_await receiveUpload(ex, code, pass);
    const bool multipart = http::isMultipart(ex.header("Content-Type"));
    const std::size_t limit = options_.maxUploadBytes + (multipart ? formOverhead : 0);
    if (outcome.status == 0) {
        const auto declared = ex.declaredLength();
        if (declared && *declared > limit) {
            refuse("body_too_large");
            ex.closeAfter();
            outcome = {413, "image too large", {}};
        }
    }
    if (outcome.status == 0) {
        auto body = co_await ex.readBody(limit);
        if (!body) {
            co_return; // refused while reading, already answered
        }
        std::string bytes;
        if (multipart) {
            const auto parts = http::parseMultipart(ex.header("Content-Type"), *body);
            if (parts) {
                auto it = parts->find("file");
                if (it == parts->end()) {
                    it = std::find_if(parts->begin(), parts->end(),
                                      [](const auto& p) { return !p.second.filename.empty(); });
                }
                if (it != parts->end()) {
                    bytes = it->second.content;
                }
            }
        } else {
            bytes = std::move(*body);
        }
        outcome = co_await storeImage(ex.client(), code, std::move(bytes));
    }
    Reply reply = jsonReply(outcome.status, errorJson(outcome.message));
    if (outcome.status == 201) {
        // The record, and whether a receiver follows the room right now.
        std::string json = recordJson(outcome.record);
        json.pop_back();
        const bool follows = co_await listening(code);
        json += follows ? ",\"listening\":true}" : ",\"listening\":false}";
        reply = jsonReply(201, std::move(json));
    }
    if (outcome.status == 429) {
        reply.header("Retry-After", "60");
    }
    if (outcome.status == 503) {
        reply.header("Retry-After", "5");
    }
    co_await ex.send(bend(std::move(reply), fault));
}

asio::awaitable<void> Relay::handleHosted(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::hosted, fault)) {
        co_return;
    }
    const std::string file = ex.capture("file");
    const std::size_t dot = file.find('.');
    const std::string id = file.substr(0, dot);
    const bool wellFormed =
        dot != std::string::npos && !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
    std::optional<store::HostedCopy> copy;
    if (wellFormed) {
        copy = co_await ask<std::optional<store::HostedCopy>>(
            [&](auto done) { store_->hosted(id, std::move(done)); });
    }
    if (!copy && co_await storeLost(ex)) {
        co_return;
    }
    if (!copy) {
        co_await ex.send(Reply{404});
        co_return;
    }
    Reply reply{200};
    reply.body = {copy->bytes};
    reply.contentType = copy->mime;
    // The relay's own origin serves these bytes: never let a browser run them as a page.
    reply.header("X-Content-Type-Options", "nosniff");
    reply.header("Content-Security-Policy", "default-src 'none'; sandbox");
    co_await ex.send(bend(std::move(reply), fault));
}

} // namespace fernpaste::relayd
