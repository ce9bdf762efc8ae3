/*
 * Installs the HTTP routes under /_test/ that let a test steer the relay, and builds its two
 * reports: JSON counters and the metrics text. The handlers change the same members that ordinary
 * requests use, such as faults_, paused_, the store and the fan-out. Store calls take a callback,
 * which ask() turns into something a handler can co_await. Where a handler changes a room
 * directly, it tells the fan-out afterwards, once the store has reported success.
 */
#include "relayd/Relay.h"
#include "relayd/http/Exchange.h"
#include "relayd/store/Await.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace fernpaste::relayd {

namespace asio = boost::asio;
using store::ask;

namespace {

// The test controls may store images past the upload limit (cap tests need one byte over).
constexpr std::size_t testPayloadLimit = 64U << 20U;

Reply plain(int status, const std::string& text) {
    return Reply{status}.text(text + "\n", "text/plain");
}

// The whole text must be a decimal number that fits: "300" gives 300, while an empty text, "12x"
// (parsing stops before the end), "-1" and an overflowing number give none.
std::optional<std::size_t> sizeParam(const Exchange& ex, const std::string& key) {
    const std::string text = ex.param(key);
    std::size_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string Relay::statsJson() const {
    std::string json = "{";
    for (std::size_t i = 0; i < endpointCount; ++i) {
        json += "\"" + std::string(endpointNames[i]) + "\":" + std::to_string(requests_[i]) + ",";
    }
    // No comma in front: each endpoint entry above already ends with one. The later fields bring
    // their own.
    json += "\"notModified\":" + std::to_string(notModified_);
    json += ",\"rateLimited\":" + std::to_string(rateLimited_);
    json += ",\"refusedWhilePaused\":" + std::to_string(refusedWhilePaused_);
    json += ",\"openStreams\":" + std::to_string(fanout_->streamCount());
    json += ",\"rooms\":" + std::to_string(store_->roomCount());
    json += ",\"storedBytes\":" + std::to_string(store_->storedBytes());
    json += "}";
    return json;
}

std::string Relay::metricsText() const {
    std::string out;
    // Writes one complete metric: help, type and a single sample without labels.
    auto gauge = [&out](const std::string& name, const std::string& help, std::size_t value) {
        out += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
               std::to_string(value) + "\n";
    };
    gauge("relayd_rooms", "Live rooms.", store_->roomCount());
    gauge("relayd_streams", "Open event streams.", fanout_->streamCount());
    gauge("relayd_connections", "Open client connections.", connections_.size());
    gauge("relayd_stored_bytes", "Bytes held for stored images.", store_->storedBytes());
    gauge("relayd_body_bytes", "Request body bytes charged to requests under way.",
          bodyBudget_.held());
    // Help and type appear once for the whole family, ahead of the loop, since the samples differ
    // only in their class label. The not_modified sample belongs to the same family.
    out +=
        "# HELP relayd_requests_total Requests by class.\n# TYPE relayd_requests_total counter\n";
    for (std::size_t i = 0; i < endpointCount; ++i) {
        out += "relayd_requests_total{class=\"" + std::string(endpointNames[i]) + "\"} " +
               std::to_string(requests_[i]) + "\n";
    }
    out += "relayd_requests_total{class=\"not_modified\"} " + std::to_string(notModified_) + "\n";
    out += "# HELP relayd_refusals_total Refused requests and connections by reason.\n"
           "# TYPE relayd_refusals_total counter\n";
    // refusals_ is an ordered map, so reasons come out sorted. Before the first refusal only the
    // two header lines appear.
    for (const auto& [reason, count] : refusals_) {
        out += "relayd_refusals_total{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
    }
    out += "# HELP relayd_misses_slowed_total Unknown-room lookups held back while the relay's "
           "miss budget was spent.\n# TYPE relayd_misses_slowed_total counter\n"
           "relayd_misses_slowed_total " +
           std::to_string(missesSlowed_) + "\n";
    return out + tlsMetricsText();
}

void Relay::installTestRoutes() {
    route(Method::post, "/_test/fault", [this](Exchange& ex) -> asio::awaitable<void> {
        auto parsed = parseFault(ex.query());
        // A query that does not parse is answered with the parser's own message, and the fault
        // table stays as it was.
        if (auto* error = std::get_if<std::string>(&parsed)) {
            co_await ex.send(plain(400, *error));
            co_return;
        }
        auto& fault = std::get<ParsedFault>(parsed);
        faults_.set(fault.endpoint, std::move(fault.fault));
        co_await ex.send(plain(200, "ok"));
    });

    route(Method::post, "/_test/clear", [this](Exchange& ex) -> asio::awaitable<void> {
        // Only a missing parameter clears without naming an endpoint. A misspelled name gets 400
        // instead, so a typo in a test cannot wipe the other faults.
        if (!ex.hasParam("endpoint")) {
            faults_.clear(std::nullopt);
        } else if (const auto endpoint = endpointFromName(ex.param("endpoint"))) {
            faults_.clear(endpoint);
        } else {
            co_await ex.send(plain(400, "unknown endpoint"));
            co_return;
        }
        co_await ex.send(plain(200, "ok"));
    });

    route(Method::post, "/_test/drop_room", [this](Exchange& ex) -> asio::awaitable<void> {
        const std::string code = ex.param("code");
        // The lambda refers to `code` and `store_` while the handler is suspended; `code` lives in
        // the coroutine's frame, so the reference holds.
        const bool dropped =
            co_await ask<bool>([&](auto done) { store_->drop(code, std::move(done)); });
        // Streams end only when the store did drop the room; an unknown code gets 404 and touches
        // no stream.
        if (dropped) {
            fanout_->endRoom(code);
        }
        co_await ex.send(plain(dropped ? 200 : 404, dropped ? "ok" : "no such room"));
    });

    // Unlike pause, this leaves paused_ alone and only ends the streams open now.
    route(Method::post, "/_test/close_streams", [this](Exchange& ex) -> asio::awaitable<void> {
        fanout_->endAll();
        co_await ex.send(plain(200, "ok"));
    });

    route(Method::post, "/_test/pause", [this](Exchange& ex) -> asio::awaitable<void> {
        // Set before endAll(), so whatever the ending streams set off already finds the relay
        // paused.
        paused_ = true;
        fanout_->endAll();
        co_await ex.send(plain(200, "ok"));
    });

    route(Method::post, "/_test/resume", [this](Exchange& ex) -> asio::awaitable<void> {
        // Lifts the pause only; streams that it ended are not reopened here.
        paused_ = false;
        co_await ex.send(plain(200, "ok"));
    });

    route(Method::get, "/_test/stats", [this](Exchange& ex) -> asio::awaitable<void> {
        co_await ex.send(Reply{200}.text(statsJson(), "application/json"));
    });

    // Stores exactly `bytes` bytes (the request body, cut or padded with a repeating pattern)
    // as the room's image, past the upload limit and the rate limits.
    route(Method::post, "/_test/set_image", [this](Exchange& ex) -> asio::awaitable<void> {
        // The larger of the two limits: 64 MiB (67108864 bytes), or the configured upload limit
        // where that is higher.
        auto body = co_await ex.readBody(std::max(testPayloadLimit, options_.maxUploadBytes));
        if (!body) {
            co_return;
        }
        // With `bytes` absent or malformed, the body is stored at the length it was sent.
        const auto size = sizeParam(ex, "bytes");
        std::string bytes = std::move(*body);
        if (size) {
            // Every byte value in a run of odd length, appended in blocks (fast even under
            // the sanitizers): padding that no real format mistakes for its own structure.
            static const std::string pattern = [] {
                std::string p;
                for (unsigned i = 0; i < 251; ++i) {
                    // Since 7 and 256 share no factor, the 251 values all differ: 3, 10, 17 and so
                    // on, up to 255 at i = 36, then 6 after the wrap.
                    p += static_cast<char>((i * 7U + 3U) & 0xFFU);
                }
                return p;
            }();
            bytes.reserve(*size);
            while (bytes.size() < *size) {
                // The last block is cut to fit. A 10-byte body padded to 300 takes 251 bytes, then
                // 39.
                bytes.append(pattern, 0, std::min(pattern.size(), *size - bytes.size()));
            }
            // Cuts a body longer than asked: 500 bytes become 300. After padding the length
            // already matches.
            bytes.resize(*size);
        }
        const std::string mime = ex.hasParam("mime") ? ex.param("mime") : "image/png";
        const std::string code = ex.param("code");
        // Asked only to learn whether the room exists; without it the preset 404 stands and
        // storeImage() is not called.
        const auto snap = co_await ask<std::optional<store::RoomSnapshot>>(
            [&](auto done) { store_->snapshot(code, std::move(done)); });
        UploadOutcome outcome{404, "no such room", {}};
        if (snap) {
            // Passing `mime` as the trusted type stores the bytes as they are, so padding that is
            // no real image is accepted.
            outcome = co_await storeImage(ex.client(), code, std::move(bytes), mime);
        }
        if (outcome.status != 201) {
            co_await ex.send(plain(outcome.status, outcome.message));
            co_return;
        }
        co_await ex.send(Reply{201}.text(recordJson(outcome.record), "application/json"));
    });

    // Moves the archive state of the room's latest image at once.
    route(Method::post, "/_test/archive", [this](Exchange& ex) -> asio::awaitable<void> {
        const std::string code = ex.param("code");
        const std::string status = ex.param("status");
        const auto snap = co_await ask<std::optional<store::RoomSnapshot>>(
            [&](auto done) { store_->snapshot(code, std::move(done)); });
        // A room without an image gets the same 404 as an unknown room. This comes before the
        // status check, so a bad status is reported only when there is an image.
        if (!snap || !snap->record) {
            co_await ex.send(plain(404, "no image"));
            co_return;
        }
        std::optional<std::string> url;
        std::optional<std::string> error;
        // hasParam() tells a missing parameter from an empty one: without `url` the value stays
        // unset, while an empty `url` is passed on as an empty string.
        if (ex.hasParam("url")) {
            url = ex.param("url");
        }
        if (ex.hasParam("error")) {
            error = ex.param("error");
        }
        if (status != "pending" && status != "completed" && status != "failed") {
            co_await ex.send(plain(400, "status must be pending, completed or failed"));
            co_return;
        }
        // The snapshot's `at` goes along to name the image meant, because an upload may replace it
        // while this handler is suspended.
        const auto moved = co_await ask<std::optional<ImageRecord>>([&](auto done) {
            store_->setArchive(code, snap->record->at, status, std::move(url), std::move(error),
                               std::move(done));
        });
        // An event goes out only when the store returned a changed record; the reply is 200 either
        // way.
        if (moved) {
            fanout_->publish(code, recordJson(*moved));
        }
        co_await ex.send(plain(200, "ok"));
    });
}

} // namespace fernpaste::relayd
