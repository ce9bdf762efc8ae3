#include "relayd/Base64.h"
#include "relayd/PhoneSite.h"
#include "relayd/Relay.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

namespace fernpaste::relayd {

namespace {

using Clock = RoomStore::Clock;

bool isSixDigits(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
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
    std::string_view type = trim(contentType.substr(0, contentType.find(';')));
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
        {"image/bmp", "bmp"},   {"image/tiff", "tif"},  {"image/avif", "avif"}};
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

// If-None-Match lists tags; the comparison is the weak one (a W/ prefix does not matter).
bool etagMatches(std::string_view header, const std::string& tag) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (item == "*") {
            return true;
        }
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"' &&
            item.substr(1, item.size() - 2) == tag) {
            return true;
        }
    }
    return false;
}

const httplib::MultipartFormData* imagePart(const httplib::Request& req) {
    if (const auto it = req.files.find("file"); it != req.files.end()) {
        return &it->second;
    }
    for (const auto& [name, part] : req.files) {
        if (!part.filename.empty()) {
            return &part;
        }
    }
    return nullptr;
}

} // namespace

void Relay::installApiRoutes() {
    postOptionalBody("/api/session", [this](const Request& req, const std::string&, Response& res) {
        handleSession(req, res);
    });
    server_.Get(R"(/api/room/([^/]*)/latest)",
                [this](const Request& req, Response& res) { handleLatest(req, res); });
    server_.Get(R"(/api/room/([^/]*)/events)",
                [this](const Request& req, Response& res) { handleEvents(req, res); });
    server_.Post(R"(/api/room/([^/]*)/upload)",
                 [this](const Request& req, Response& res) { handleUpload(req, res); });
    server_.Get(R"(/hosted/([0-9a-f]+)\.[a-z0-9]+)",
                [this](const Request& req, Response& res) { handleHosted(req, res); });
}

void Relay::handleSession(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::session, fault, res)) {
        return;
    }
    if (!sessionLimiter_.allow(req.remote_addr, Clock::now())) {
        ++rateLimited_;
        res.set_header("Retry-After", "60");
        send(res, fault, 429, errorJson("too many sessions"), "application/json");
        return;
    }
    const auto code = store_.createRoom(Clock::now());
    if (!code) {
        send(res, fault, 503, errorJson("no room available"), "application/json");
        return;
    }
    std::string reply = "{\"code\":\"" + *code + "\",\"pairUrl\":";
    appendJsonString(reply, publicOrigin_ + "/p/" + *code);
    reply += '}';
    send(res, fault, 201, std::move(reply), "application/json");
}

void Relay::handleLatest(const Request& req, Response& res) {
    const bool meta = req.get_param_value("meta") == "1";
    std::optional<Fault> fault;
    if (begin(meta ? Endpoint::meta : Endpoint::image, fault, res) || roomBlocked(req, res)) {
        return;
    }
    const std::string code = req.matches[1];
    const auto snap = isSixDigits(code) ? store_.snapshot(code, Clock::now()) : std::nullopt;
    if (!roomFound(req, res, snap.has_value())) {
        return;
    }
    res.set_header("Cache-Control", "no-store");
    if (!(fault && fault->noEtag)) {
        res.set_header("ETag", fault && fault->etag ? *fault->etag : etagHeader(snap->etag));
    }
    if (meta) {
        store_.notePoll(code, Clock::now());
    }
    if (meta && req.has_header("If-None-Match") &&
        etagMatches(req.get_header_value("If-None-Match"), snap->etag)) {
        ++notModified_;
        send(res, fault, 304, Body{}, {});
        return;
    }
    if (meta || !snap->record) {
        send(res, fault, 200, latestJson(snap->record), "application/json");
        return;
    }
    auto [head, tail] = latestJsonAroundData(*snap->record);
    // The page sends a burst one image at a time: the next once this one was taken whole.
    send(res, fault, 200,
         Body{std::make_shared<const std::string>(std::move(head)), snap->base64,
              std::make_shared<const std::string>(std::move(tail))},
         "application/json", [this, code, at = snap->record->at] { store_.noteFetched(code, at); });
}

void Relay::handleEvents(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::events, fault, res) || roomBlocked(req, res)) {
        return;
    }
    const std::string code = req.matches[1];
    const auto now = Clock::now();
    auto queue = isSixDigits(code) ? store_.subscribe(code, now) : nullptr;
    if (!roomFound(req, res, queue != nullptr)) {
        return;
    }
    const bool silent = fault && fault->silent;
    const auto closeAt =
        fault && fault->closeAfter ? now + *fault->closeAfter : Clock::time_point::max();
    const auto keepAlive = options_.keepAlive;
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // A reverse proxy in front of a self-hosted relay must pass events on at once.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue, silent, closeAt, keepAlive](std::size_t, httplib::DataSink& sink) {
            const auto start = Clock::now();
            if (start >= closeAt) {
                sink.done();
                return true;
            }
            const auto deadline = closeAt - start > keepAlive ? start + keepAlive : closeAt;
            const EventQueue::Wait wait = queue->wait(deadline);
            if (wait.kind == EventQueue::Wait::Kind::closed) {
                sink.done();
                return true;
            }
            if (silent) {
                return true;
            }
            if (wait.kind == EventQueue::Wait::Kind::event) {
                const std::string block = "event: image\ndata: " + wait.data + "\n\n";
                return sink.write(block.data(), block.size());
            }
            if (Clock::now() >= closeAt) {
                return true;
            }
            static constexpr std::string_view ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
        },
        [this, queue](bool) { store_.unsubscribe(queue); });
}

Relay::UploadOutcome Relay::storeUpload(const std::string& address, const std::string& code,
                                        std::string bytes, std::string_view contentType,
                                        bool limited) {
    const auto now = Clock::now();
    if (limited && (!uploadLimiter_.allow(address, now) || missLimiter_.exhausted(address, now))) {
        ++rateLimited_;
        return {429, "too many uploads", {}};
    }
    if (!isSixDigits(code) || !store_.snapshot(code, now)) {
        missLimiter_.allow(address, now);
        return {404, "no such room", {}};
    }
    if (bytes.empty()) {
        return {400, "empty image", {}};
    }
    if (limited && bytes.size() > options_.maxUploadBytes) {
        return {413, "image too large", {}};
    }
    auto mime = normalizeMime(contentType);
    if (!mime) {
        return {415, "bad content type", {}};
    }
    // Only images go to a clipboard; an unnamed type is judged by the bytes' signature.
    if (!mime->starts_with("image/")) {
        const auto sniffed = sniffImageType(bytes);
        if (!sniffed || (*mime != "application/octet-stream" && *mime != "binary/octet-stream")) {
            return {415, "not an image", {}};
        }
        mime = std::string(*sniffed);
    }
    const bool archive = options_.archiveDelay.has_value();
    RoomStore::NewImage image;
    image.base64 = std::make_shared<const std::string>(base64Encode(bytes));
    image.bytes = std::make_shared<const std::string>(std::move(bytes));
    if (archive) {
        image.hostedStatus = "pending";
        image.hostedId = RoomStore::randomHex(8);
    }
    const std::string hostedUrl =
        publicOrigin_ + "/hosted/" + image.hostedId + "." + extensionFor(*mime);
    image.mime = std::move(*mime);
    const auto put = store_.putImage(code, std::move(image), wallMillis(), now);
    if (put.result == RoomStore::PutResult::noRoom) {
        return {404, "no such room", {}};
    }
    if (put.result == RoomStore::PutResult::full) {
        return {507, "relay storage full", {}};
    }
    if (archive) {
        const std::int64_t at = put.record.at;
        scheduler_.after(*options_.archiveDelay, [this, code, at, hostedUrl] {
            if (options_.archiveFails) {
                store_.setArchive(code, at, "failed", std::nullopt, "simulated archive failure");
            } else {
                store_.setArchive(code, at, "completed", hostedUrl, std::nullopt);
            }
        });
    }
    return {201, {}, put.record};
}

void Relay::handleUpload(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::upload, fault, res)) {
        return;
    }
    std::string bytes;
    std::string contentType;
    if (req.is_multipart_form_data()) {
        if (const auto* part = imagePart(req)) {
            bytes = part->content;
            contentType = part->content_type;
        }
    } else {
        bytes = req.body;
        contentType = req.get_header_value("Content-Type");
    }
    const auto outcome =
        storeUpload(req.remote_addr, req.matches[1], std::move(bytes), contentType, true);
    if (outcome.status == 429) {
        res.set_header("Retry-After", "60");
    }
    std::string reply = errorJson(outcome.message);
    if (outcome.status == 201) {
        // The record, and whether a receiver follows the room right now.
        reply = recordJson(outcome.record);
        reply.pop_back();
        reply += listening(req.matches[1]) ? ",\"listening\":true}" : ",\"listening\":false}";
    }
    send(res, fault, outcome.status, std::move(reply), "application/json");
}

void Relay::handleHosted(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::hosted, fault, res)) {
        return;
    }
    const auto copy = store_.hosted(req.matches[1]);
    if (!copy) {
        res.status = 404;
        return;
    }
    send(res, fault, 200, Body{copy->bytes}, copy->mime);
}

} // namespace fernpaste::relayd
