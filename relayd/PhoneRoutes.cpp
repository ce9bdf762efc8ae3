// The phone side over HTTP: the web app, its form and share-sheet posts, the room's status.
// What they answer is made by PhoneSite; this file only carries it.

#include "relayd/PhoneSite.h"
#include "relayd/Relay.h"

#include <string_view>

namespace fernpaste::relayd {

namespace {

using Clock = RoomStore::Clock;

// A receiver that polled this recently still follows the room (it polls every 2 s without a
// stream, every 10 s with one, and the stream then counts on its own).
constexpr auto kRecentPoll = std::chrono::seconds(6);
// How long a share of several images waits for the computer to take each one before the
// next replaces it as the room's latest image.
constexpr auto kFetchWait = std::chrono::seconds(10);

void answer(httplib::Response& res, const PhoneReply& reply) {
    res.status = reply.status;
    res.set_header("Content-Security-Policy", std::string(phoneContentSecurityPolicy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", reply.cacheControl);
    res.set_content(reply.body, reply.contentType);
}

std::string trimmed(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

} // namespace

void Relay::installPhoneRoutes() {
    server_.Get(
        R"(/|/p/[0-9]{6}|/app\.js|/app\.css|/sw\.js|/manifest\.webmanifest|/icons/[a-z0-9-]+\.png)",
        [this](const Request& req, Response& res) {
            ++requests_[static_cast<std::size_t>(Endpoint::page)];
            if (const auto reply = phoneGet(req.path)) {
                answer(res, *reply);
            } else {
                res.status = 404;
            }
        });
    server_.Post("/upload",
                 [this](const Request& req, Response& res) { handleFormUpload(req, res); });
    server_.Post("/share", [this](const Request& req, Response& res) { handleShare(req, res); });
    server_.Get(R"(/api/room/([^/]*)/status)",
                [this](const Request& req, Response& res) { handleRoomStatus(req, res); });
    // A body past the limit is refused before any route runs, without reading it; a person
    // sending from the form or the share sheet still gets a page that says why.
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
            if (res.status == 413 && res.body.empty() &&
                (req.path == "/upload" || req.path == "/share")) {
                answer(res, phoneResultPage({ImageResult{413, false}}));
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }));
}

bool Relay::listening(const std::string& code) {
    const auto presence = store_.presence(code, Clock::now(), kRecentPoll);
    return presence && presence->listening;
}

void Relay::handleFormUpload(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::upload, fault, res)) {
        return;
    }
    const std::string code =
        req.has_file("code") ? trimmed(req.get_file_value("code").content) : std::string();
    ImageResult result{400, false};
    const auto files = req.files.equal_range("file");
    for (auto it = files.first; it != files.second; ++it) {
        if (!it->second.content.empty() || !it->second.filename.empty()) {
            result.status = storeUpload(req.remote_addr, code, it->second.content,
                                        it->second.content_type, true)
                                .status;
            result.listening = result.status == 201 && listening(code);
            break;
        }
    }
    answer(res, phoneResultPage({result}, code));
}

void Relay::handleShare(const Request& req, Response& res) {
    std::optional<Fault> fault;
    if (begin(Endpoint::upload, fault, res)) {
        return;
    }
    // The room the page remembered (its cookie goes with a same-site post), or a code field.
    std::string code =
        req.has_file("code") ? trimmed(req.get_file_value("code").content) : std::string();
    if (code.empty()) {
        code = roomFromCookie(req.get_header_value("Cookie")).value_or("");
    }
    std::vector<ImageResult> results;
    const auto images = req.files.equal_range("images");
    for (auto it = images.first; it != images.second; ++it) {
        if (!results.empty() && results.back().status != 201 && results.back().status != 413 &&
            results.back().status != 415 && results.back().status != 400) {
            results.push_back(results.back()); // a wrong room or a busy relay stays so
            continue;
        }
        const auto outcome =
            storeUpload(req.remote_addr, code, it->second.content, it->second.content_type, true);
        ImageResult result{outcome.status, outcome.status == 201 && listening(code)};
        results.push_back(result);
        // The computer fetches only the latest image: give it the time to take this one.
        if (result.listening && std::next(it) != images.second) {
            const auto deadline = Clock::now() + kFetchWait;
            while (Clock::now() < deadline) {
                const auto presence = store_.presence(code, Clock::now(), kRecentPoll);
                if (!presence || !presence->listening || presence->fetchedAt >= outcome.record.at ||
                    !sleepFor(std::chrono::milliseconds(100))) {
                    break;
                }
            }
        }
    }
    answer(res, phoneResultPage(results, code));
}

void Relay::handleRoomStatus(const Request& req, Response& res) {
    if (roomBlocked(req, res)) {
        return;
    }
    const std::string code = req.matches[1];
    const auto presence = store_.presence(code, Clock::now(), kRecentPoll);
    if (!roomFound(req, res, presence.has_value())) {
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(roomStatusJson(presence->listening, presence->fetchedAt), "application/json");
}

} // namespace fernpaste::relayd
