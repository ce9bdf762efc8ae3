#pragma once

#include "relayd/Endpoint.h"
#include "relayd/Faults.h"
#include "relayd/Options.h"
#include "relayd/RateLimiter.h"
#include "relayd/RoomStore.h"
#include "relayd/Scheduler.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fernpaste::relayd {

// The relay: routes, rooms, archive simulation and the optional test controls.
class Relay {
public:
    explicit Relay(Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Binds the listening socket; false with `error` set when it cannot.
    bool bind(std::string& error);
    // http://HOST:PORT of the bound socket.
    std::string origin() const;
    // Where phones reach it: --public-origin, the LAN address under --lan, else origin().
    std::string publicOrigin() const;
    // Serves until stop(); returns false if serving failed.
    bool run();
    // From any thread: ends streams and delays, stops listening, waits until run() returned.
    void stop();

private:
    using Request = httplib::Request;
    using Response = httplib::Response;

    using BodyHandler = std::function<void(const Request&, const std::string& body, Response&)>;
    // A POST route whose body may be absent: the library refuses a POST without
    // Content-Length before its plain handlers run, and the client's requests carry none.
    void postOptionalBody(const std::string& pattern, BodyHandler handler);

    void installApiRoutes();
    void installTestRoutes();
    void installPhoneRoutes();

    void handleSession(const Request& req, Response& res);
    void handleLatest(const Request& req, Response& res);
    void handleEvents(const Request& req, Response& res);
    void handleUpload(const Request& req, Response& res);
    void handleFormUpload(const Request& req, Response& res);
    void handleHosted(const Request& req, Response& res);
    void handleShare(const Request& req, Response& res);
    void handleRoomStatus(const Request& req, Response& res);
    // A receiver follows the room right now (an open stream or a recent poll).
    bool listening(const std::string& code);

    struct UploadOutcome {
        int status = 500;
        std::string message;
        ImageRecord record;
    };
    UploadOutcome storeUpload(const std::string& address, const std::string& code,
                              std::string bytes, std::string_view contentType, bool limited);

    // Counts the request and applies its fault's delay and status; true when the fault
    // already answered (or the relay is stopping).
    bool begin(Endpoint endpoint, std::optional<Fault>& fault, Response& res);
    // A reply body in shared pieces, sent one after the other without being joined.
    using Body = std::vector<std::shared_ptr<const std::string>>;
    // Sends `body`, bent by the fault's body, oversize and truncation settings; `whole` runs
    // once its last byte went out.
    static void send(Response& res, const std::optional<Fault>& fault, int status, Body body,
                     const std::string& contentType, std::function<void()> whole = nullptr);
    static void send(Response& res, const std::optional<Fault>& fault, int status, std::string body,
                     const std::string& contentType);
    // 429 for an address that has tried too many unknown rooms.
    bool roomBlocked(const Request& req, Response& res);
    // False after answering 404 for a room that does not exist.
    bool roomFound(const Request& req, Response& res, bool exists);
    // Sleeps unless the relay stops first; false when it stopped.
    bool sleepFor(std::chrono::milliseconds delay);
    std::string etagHeader(const std::string& tag) const;
    void sweep();

    const Options options_;
    std::string publicOrigin_;
    int boundPort_ = 0;

    RoomStore store_;
    RateLimiter sessionLimiter_;
    RateLimiter uploadLimiter_;
    RateLimiter missLimiter_;
    FaultTable faults_;
    std::array<std::atomic<std::uint64_t>, endpointCount> requests_{};
    std::atomic<std::uint64_t> notModified_{0};
    std::atomic<std::uint64_t> rateLimited_{0};
    std::atomic<std::uint64_t> refusedWhilePaused_{0};
    std::atomic<bool> paused_{false};

    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    bool runReturned_ = false;

    // Declared last: destroyed first, so no delayed work or handler outlives the state above.
    Scheduler scheduler_;
    httplib::Server server_;
};

} // namespace fernpaste::relayd
