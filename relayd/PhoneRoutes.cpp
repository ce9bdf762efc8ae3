// The phone side over HTTP: the web app, its form and share-sheet posts, the room's status.
// What they answer is made by PhoneSite; this file only carries it.

#include "relayd/PhoneSite.h"
#include "relayd/Relay.h"
#include "relayd/http/Exchange.h"
#include "relayd/store/Await.h"
#include "relayd/store/RoomKey.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fernpaste::relayd {

namespace asio = boost::asio;
using store::ask;

namespace {

using Clock = std::chrono::steady_clock;

// A receiver that polled this recently still follows the room (it polls every 2 s without a
// stream, every 10 s with one, and the stream then counts on its own).
constexpr auto recentPoll = std::chrono::milliseconds(6000);
// How long a share of several images waits for the computer to take each one before the
// next replaces it as the room's latest image.
constexpr auto fetchWait = std::chrono::seconds(10);
// Room for multipart framing around the images of one post.
constexpr std::size_t formOverhead = 64U << 10U;
// A share from the phone's share sheet carries several images in one body; each is still
// held to the image limit on its own.
constexpr std::size_t sharedImages = 4;

Reply pageReply(const PhoneReply& page) {
    Reply reply{page.status};
    reply.text(page.body, page.contentType);
    reply.header("Content-Security-Policy", std::string(phoneContentSecurityPolicy));
    reply.header("X-Content-Type-Options", "nosniff");
    // The room's code is in the page's address: it goes to no other origin. ("no-referrer"
    // would also make the page's own form posts say Origin "null".)
    reply.header("Referrer-Policy", "same-origin");
    reply.header("Cache-Control", page.cacheControl);
    return reply;
}

std::string field(const std::multimap<std::string, http::FormPart>& parts,
                  const std::string& name) {
    const auto it = parts.find(name);
    return it == parts.end() ? std::string() : std::string(http::trim(it->second.content));
}

} // namespace

store::Pass
Relay::formPass(const Exchange& ex,
                const std::optional<std::multimap<std::string, http::FormPart>>& parts) {
    store::Pass pass = passOf(ex, store::Pass::Use::upload);
    if (pass.keyHash.empty() && parts) {
        const std::string key = field(*parts, "key");
        if (!key.empty()) {
            pass.keyHash = store::roomKeyHash(key);
        }
    }
    return pass;
}

void Relay::installPhoneRoutes() {
    const auto page = [this](Exchange& ex) -> asio::awaitable<void> {
        ++requests_[static_cast<std::size_t>(Endpoint::page)];
        const auto found = phoneGet(ex.path());
        Reply reply = found ? pageReply(*found) : Reply{404};
        co_await ex.send(std::move(reply));
    };
    for (const char* path : {"/", "/p/{code}", "/imageHeader.js", "/app.js", "/app.css", "/sw.js",
                             "/seal.js", "/manifest.webmanifest", "/icons/{file}",
                             "/vendor/noble-ciphers/{file}", "/vendor/noble-hashes/{file}"}) {
        route(Method::get, path, page);
    }
    route(Method::post, "/upload", [this](Exchange& ex) { return handleFormUpload(ex); });
    route(Method::post, "/share", [this](Exchange& ex) { return handleShare(ex); });
    route(Method::get, "/api/room/{code}/status",
          [this](Exchange& ex) { return handleRoomStatus(ex); });
}

asio::awaitable<bool> Relay::listening(const std::string& code) {
    const auto presence = co_await ask<std::optional<store::Presence>>(
        [&](auto done) { store_->presence(code, recentPoll, std::move(done)); });
    co_return presence&& follows(code, *presence);
}

asio::awaitable<std::optional<std::string>> Relay::readFormBody(Exchange& ex, std::size_t limit) {
    // Origin "null" hides where a post comes from; the browser's own Sec-Fetch-Site still says
    // whether it is this origin's page or one the browser made for the user (the share sheet).
    const std::string_view site = ex.header("Sec-Fetch-Site");
    const bool ownPost =
        ex.header("Origin") == "null" ? site == "same-origin" || site == "none" : sameOrigin(ex);
    if (!ownPost) {
        // A page elsewhere must not post into rooms through a visitor's browser.
        refuse("cross_origin");
        ex.closeAfter();
        auto refused = pageReply(phoneResultPage({ImageResult{400, false}}));
        refused.status = 403;
        co_await ex.send(std::move(refused));
        co_return std::nullopt;
    }
    // A body past the limit or the body budget is refused without reading it; a person
    // sending from the form or the share sheet still gets a page that says why.
    auto body = co_await ex.readBody(limit, [](int status) {
        return pageReply(phoneResultPage({ImageResult{status, false}}));
    });
    co_return body;
}

asio::awaitable<void> Relay::handleFormUpload(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::upload, fault)) {
        co_return;
    }
    const auto body = co_await readFormBody(ex, options_.maxUploadBytes + formOverhead);
    if (!body) {
        co_return;
    }
    const auto parts = http::parseMultipart(ex.header("Content-Type"), *body);
    const std::string code = parts ? field(*parts, "code") : std::string();
    ImageResult result{400, false};
    // The form without script carries no key (the code alone, within the join window); the
    // page's script may fill a `key` field from the link.
    const store::Pass pass = formPass(ex, parts);
    if (parts) {
        const auto files = parts->equal_range("file");
        for (auto it = files.first; it != files.second; ++it) {
            if (it->second.content.empty() && it->second.filename.empty()) {
                continue; // the form's empty file input
            }
            auto outcome = co_await receiveUpload(ex, code, pass);
            if (outcome.status == 0) {
                outcome = co_await storeImage(ex.client(), code, it->second.content);
            }
            result.status = outcome.status;
            if (outcome.status == 201) {
                result.listening = co_await listening(code);
            }
            break;
        }
    }
    Reply reply = pageReply(phoneResultPage({result}, code));
    if (result.status == 429) {
        reply.header("Retry-After", "60");
    }
    co_await ex.send(bend(std::move(reply), fault));
}

asio::awaitable<void> Relay::handleShare(Exchange& ex) {
    std::optional<Fault> fault;
    if (co_await begin(ex, Endpoint::upload, fault)) {
        co_return;
    }
    const auto body =
        co_await readFormBody(ex, sharedImages * options_.maxUploadBytes + formOverhead);
    if (!body) {
        co_return;
    }
    const auto parts = http::parseMultipart(ex.header("Content-Type"), *body);
    // The page's service worker takes the share sheet's post and sends it on with the room's
    // code; a post that names no room finds none.
    const std::string code = parts ? field(*parts, "code") : std::string();
    // The installed app may pass the room's upload key on (a header, or a `key` field); the
    // share sheet's own post cannot.
    const store::Pass pass = formPass(ex, parts);
    std::vector<ImageResult> results;
    if (parts) {
        const auto images = parts->equal_range("images");
        for (auto it = images.first; it != images.second; ++it) {
            const int last = results.empty() ? 201 : results.back().status;
            if (last != 201 && last != 413 && last != 415 && last != 400) {
                results.push_back(results.back()); // a wrong room or a busy relay stays so
                continue;
            }
            auto outcome = co_await receiveUpload(ex, code, pass);
            if (outcome.status == 0) {
                outcome = co_await storeImage(ex.client(), code, it->second.content);
            }
            ImageResult result{outcome.status, false};
            if (outcome.status == 201) {
                result.listening = co_await listening(code);
            }
            results.push_back(result);
            if (!result.listening || std::next(it) == images.second) {
                continue;
            }
            // The computer fetches only the latest image: give it the time to take this one.
            const auto deadline = Clock::now() + fetchWait;
            asio::steady_timer timer(io_);
            while (!stopping_ && Clock::now() < deadline) {
                const auto presence = co_await ask<std::optional<store::Presence>>(
                    [&](auto done) { store_->presence(code, recentPoll, std::move(done)); });
                if (!presence || presence->fetchedAt >= outcome.record.at ||
                    !follows(code, *presence)) {
                    break;
                }
                timer.expires_after(std::chrono::milliseconds(100));
                boost::system::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
    }
    Reply reply = pageReply(phoneResultPage(results, code));
    if (!results.empty() && results.back().status == 429) {
        reply.header("Retry-After", "60");
    }
    co_await ex.send(bend(std::move(reply), fault));
}

asio::awaitable<void> Relay::handleRoomStatus(Exchange& ex) {
    const std::string code = ex.capture("code");
    std::optional<store::Presence> presence;
    // Named, not a temporary of the co_await: GCC 12 may destroy those twice.
    const LookupFn lookup = [&]() -> asio::awaitable<bool> {
        presence = co_await ask<std::optional<store::Presence>>(
            [&](auto done) { store_->presence(code, recentPoll, std::move(done)); });
        co_return presence.has_value();
    };
    const int refused = co_await guardedLookup(ex, code, false, lookup);
    if (refused != 0) {
        co_await refuseLookup(ex, refused, std::nullopt);
        co_return;
    }
    co_await ex.send(
        Reply{200}
            .text(roomStatusJson(follows(code, *presence), presence->fetchedAt), "application/json")
            .header("Cache-Control", "no-store"));
}

} // namespace fernpaste::relayd
