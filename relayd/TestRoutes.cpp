#include "relayd/Relay.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace fernpaste::relayd {

namespace {

void reply(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain");
}

std::optional<std::size_t> sizeParam(const httplib::Request& req, const std::string& key) {
    const std::string text = req.get_param_value(key);
    std::size_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

void Relay::installTestRoutes() {
    postOptionalBody("/_test/fault", [this](const Request& req, const std::string&, Response& res) {
        auto parsed = parseFault(req.params);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            reply(res, 400, *error);
            return;
        }
        auto& fault = std::get<ParsedFault>(parsed);
        faults_.set(fault.endpoint, std::move(fault.fault));
        reply(res, 200, "ok");
    });

    postOptionalBody("/_test/clear", [this](const Request& req, const std::string&, Response& res) {
        if (!req.has_param("endpoint")) {
            faults_.clear(std::nullopt);
        } else if (const auto endpoint = endpointFromName(req.get_param_value("endpoint"))) {
            faults_.clear(endpoint);
        } else {
            reply(res, 400, "unknown endpoint");
            return;
        }
        reply(res, 200, "ok");
    });

    postOptionalBody("/_test/drop_room",
                     [this](const Request& req, const std::string&, Response& res) {
                         const bool dropped = store_.drop(req.get_param_value("code"));
                         reply(res, dropped ? 200 : 404, dropped ? "ok" : "no such room");
                     });

    postOptionalBody("/_test/close_streams",
                     [this](const Request&, const std::string&, Response& res) {
                         store_.closeAllStreams();
                         reply(res, 200, "ok");
                     });

    postOptionalBody("/_test/pause", [this](const Request&, const std::string&, Response& res) {
        paused_ = true;
        store_.closeAllStreams();
        reply(res, 200, "ok");
    });

    postOptionalBody("/_test/resume", [this](const Request&, const std::string&, Response& res) {
        paused_ = false;
        reply(res, 200, "ok");
    });

    server_.Get("/_test/stats", [this](const Request&, Response& res) {
        std::string json = "{";
        for (std::size_t i = 0; i < endpointCount; ++i) {
            json += "\"" + std::string(endpointNames[i]) +
                    "\":" + std::to_string(requests_[i].load()) + ",";
        }
        json += "\"notModified\":" + std::to_string(notModified_.load());
        json += ",\"rateLimited\":" + std::to_string(rateLimited_.load());
        json += ",\"refusedWhilePaused\":" + std::to_string(refusedWhilePaused_.load());
        json += ",\"openStreams\":" + std::to_string(store_.openStreams());
        json += ",\"rooms\":" + std::to_string(store_.roomCount());
        json += "}";
        res.set_content(json, "application/json");
    });

    // Stores exactly `bytes` bytes (the request body, cut or padded with a repeating pattern)
    // as the room's image, past the upload limit and the rate limits.
    postOptionalBody("/_test/set_image", [this](const Request& req, const std::string& body,
                                                Response& res) {
        const auto size = sizeParam(req, "bytes");
        std::string bytes = body;
        if (size) {
            // Every byte value in a run of odd length, appended in blocks (fast even under
            // the sanitizers): padding that no real format mistakes for its own structure.
            static const std::string pattern = [] {
                std::string p;
                for (unsigned i = 0; i < 251; ++i) {
                    p += static_cast<char>((i * 7U + 3U) & 0xFFU);
                }
                return p;
            }();
            bytes.reserve(*size);
            while (bytes.size() < *size) {
                bytes.append(pattern, 0, std::min(pattern.size(), *size - bytes.size()));
            }
            bytes.resize(*size);
        }
        const std::string mime = req.has_param("mime") ? req.get_param_value("mime") : "image/png";
        const auto outcome = storeUpload(req.remote_addr, req.get_param_value("code"),
                                         std::move(bytes), mime, false);
        if (outcome.status != 201) {
            reply(res, outcome.status, outcome.message);
            return;
        }
        res.status = 201;
        res.set_content(recordJson(outcome.record), "application/json");
    });

    // Moves the archive state of the room's latest image at once.
    postOptionalBody(
        "/_test/archive", [this](const Request& req, const std::string&, Response& res) {
            const std::string code = req.get_param_value("code");
            const std::string status = req.get_param_value("status");
            const auto snap = store_.snapshot(code, RoomStore::Clock::now());
            if (!snap || !snap->record) {
                reply(res, 404, "no image");
                return;
            }
            std::optional<std::string> url;
            std::optional<std::string> error;
            if (req.has_param("url")) {
                url = req.get_param_value("url");
            }
            if (req.has_param("error")) {
                error = req.get_param_value("error");
            }
            if (status != "pending" && status != "completed" && status != "failed") {
                reply(res, 400, "status must be pending, completed or failed");
                return;
            }
            store_.setArchive(code, snap->record->at, status, std::move(url), std::move(error));
            reply(res, 200, "ok");
        });
}

} // namespace fernpaste::relayd
