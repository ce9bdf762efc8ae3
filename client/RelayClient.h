#pragma once
// Public face of the relay client: pairs with the relay, follows the room by polling and by
// its event stream, fetches each new image and reports everything through the callbacks.
// Main thread only.

#include "base/ThreadChecker.h"
#include "client/Anchor.h"
#include "client/ArrivingImage.h"
#include "client/Backoff.h"
#include "client/Defaults.h"
#include "client/Novelty.h"
#include "client/RequestSlot.h"
#include "client/SSEConnection.h"
#include "client/net/HttpSession.h"
#include "client/net/MainLoop.h"
#include "client/net/Worker.h"
#include "client/seal/SealedFormat.h"
#include "client/wire/RelayImage.h"
#include "client/wire/Uuid.h"
#include "image/ClipboardPNG.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fernpaste {

// How a RelayClient follows its room. Outside the class so that it can be a defaulted argument.
struct RelayClientOptions {
    // Poll period, and the first back-off step after a failure.
    Seconds interval = defaults::kPollInterval;
    // Whether to keep the room's event stream open; without it the client only polls.
    bool eventsEnabled = true;
    // Poll period while the event stream is connected.
    Seconds fallbackInterval = defaults::kFallbackInterval;
};

class RelayClient {
public:
    // PNG, or whether the bytes are no image (settled) or failed this time (tried again).
    using Converter = std::function<image::Conversion(std::span<const std::uint8_t>)>;
    // The same, from the image's bytes as they arrive.
    using ArrivingConverter = std::function<image::Conversion(image::BytePipe&)>;

    // What the client runs on: the main loop, the maker of HTTP sessions (the shared one and
    // one per event stream) and the maker of the worker that converts images. `convert`
    // turns image bytes into clipboard PNG; the product always leaves it at clipboardPNG (an
    // empty one means clipboardPNG), and an empty makeWorker means a thread of its own.
    struct Configuration {
        net::MainLoop* loop = nullptr;
        net::SessionFactory makeSession;
        Converter convert;
        // An event stream without any byte for this long ends; tests shorten it.
        Seconds streamIdleTimeout = defaults::kStreamIdleTimeout;
        net::WorkerFactory makeWorker = nullptr;
        // The maker of each room's key for sealed images; empty means OpenSSL's generator.
        // Nothing from it fails the pairing like a failed request.
        std::function<std::optional<seal::RoomKey>()> makeRoomKey;
        // Converts the image while it downloads (the product's road: clipboardPNG on the
        // pipe); a sealed image still goes to `convert` once whole. Empty: the reply is read
        // whole first and its image converted with `convert` afterwards.
        ArrivingConverter convertArriving;
    };
    // The real form: libcurl sessions and clipboardPNG on the given loop.
    static Configuration defaultConfiguration(net::MainLoop& loop);

    // Throws std::invalid_argument for an origin that is not "http(s)://host" without a
    // trailing slash, or a configuration without loop or session maker.
    using Options = RelayClientOptions;
    RelayClient(std::string origin, Configuration configuration, Options options = {});
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void start();
    void stop();
    Seconds nextDelay() const;
    // The phone page of the current room as the relay names it, with the room's key for
    // sealed images in its fragment ("#…k=KEY"); set before onSession reports the code; empty
    // while there is no room or the relay names no usable link.
    const std::string& pairUrl() const;

    std::function<void(const std::string& code)> onSession;
    std::function<void(const std::string& status)> onStatus;
    std::function<void(const RelayImage&)> onMetadata;
    std::function<bool(const RelayImage&, const std::vector<std::uint8_t>& png)> onImage;

    static image::Conversion clipboardPNG(std::span<const std::uint8_t> bytes);
    static image::Conversion clipboardPNGArriving(image::BytePipe& pipe);

private:
    friend struct RelayClientProbe; // read-only inspection from tests

    using Anchor = fernpaste::Anchor<RelayClient, Uuid>;
    struct PollOutcome;
    struct DownloadOutcome;
    struct Conversion;

    void createSession();
    void sessionCreated(const net::HttpResult& result, const std::optional<SessionResponse>& reply);
    // The room's read key on one of its reads, when the relay gave one that fits.
    void authorize(net::HttpRequest& request) const;
    void schedule(Seconds delay);
    void timerFired();
    void poll();
    void pollAnswered(Uuid expected, PollOutcome outcome);
    void continuePolling();
    void retry();
    // False when the status it reported stopped, restarted or released the client.
    bool recovered();
    void connectEvents();
    void streamReady();
    void streamImage();
    void streamEnded();
    void scheduleSSEReconnect();
    net::HttpRequest imageRequest() const;
    bool downloadUsable(const std::optional<net::HttpResponse>& response,
                        const std::optional<RelayImage>& record);
    void download(Uuid expected, std::optional<std::string> newTag);
    void downloadAnswered(Uuid expected, DownloadOutcome outcome);
    void downloadArriving(Uuid expected, std::optional<std::string> newTag);
    void arrived(ArrivalResult::Outcome outcome, image::Conversion result,
                 std::optional<std::string> newTag);
    void converted(Conversion conversion);
    void settleUnusable(std::int64_t at, std::optional<std::string> newTag);

    // Calls a user callback; false when that call stopped, restarted or released the client,
    // so the caller must not go on with the old plan.
    template <typename Callback, typename... Args>
    bool notify(const Callback& callback, const Args&... args);

    const std::string origin_;
    net::MainLoop* const loop_;
    const net::SessionFactory makeSession_;
    const std::shared_ptr<const Converter> convert_;
    const std::shared_ptr<const ArrivingConverter> convertArriving_;
    const std::function<std::optional<seal::RoomKey>()> makeRoomKey_;
    const Seconds streamIdleTimeout_;
    const Seconds interval_;
    const Seconds fallbackInterval_;
    const bool eventsEnabled_;
    std::unique_ptr<net::HttpSession> session_;
    std::unique_ptr<net::Worker> worker_;
    const base::ThreadChecker mainThread_;

    RequestSlot slot_;
    std::unique_ptr<net::Timer> timer_;
    std::unique_ptr<net::Timer> sseReconnectTimer_;
    Seconds sseReconnectDelay_{};
    std::unique_ptr<SSEConnection> sseConnection_;
    std::optional<Uuid> sseConnectionID_;
    bool sseConnected_ = false;
    Backoff sseFailures_;
    bool eventPending_ = false;
    Uuid generation_;
    std::string code_;
    std::string pairUrl_;
    // The current room's key: made with the room, in memory only, forgotten with it.
    std::optional<seal::RoomKey> roomKey_;
    // "Bearer KEY" for the room's reads; none for a relay without keys.
    std::optional<std::string> readAuthorization_;
    Novelty novelty_;
    Backoff failures_;
    Seconds nextDelay_{};

    // The way back from other threads and from timers; it forgets the client as it goes.
    const std::shared_ptr<Anchor> anchor_;
};

template <typename Callback, typename... Args>
bool RelayClient::notify(const Callback& callback, const Args&... args) {
    if (!callback) {
        return true;
    }
    const std::shared_ptr<Anchor> anchor = anchor_;
    const Uuid before = generation_;
    // A copy: the callback may replace itself while it runs.
    const Callback call = callback;
    call(args...);
    return anchor->owner() != nullptr && generation_ == before;
}

} // namespace fernpaste
