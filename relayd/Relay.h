#pragma once

#include "relayd/Endpoint.h"
#include "relayd/Faults.h"
#include "relayd/Options.h"
#include "relayd/http/HttpText.h"
#include "relayd/http/RequestHandler.h"
#include "relayd/store/EventFanout.h"
#include "relayd/store/LimitCounters.h"
#include "relayd/store/RoomStore.h"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace fernpaste::relayd {

class Exchange;
class Connection;
namespace redis {
class Client;
class RedisEventFanout;
} // namespace redis
struct Reply;

// The relay: one event loop, its routes, rooms, archive simulation and the optional test
// controls. Every member runs on the loop's thread.
class Relay : private RequestHandler {
public:
    explicit Relay(Options options);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Binds the listening socket; false with `error` set when it cannot.
    bool bind(std::string& error);
    // With --redis: waits (a few seconds at most) until Redis answers; false with `error`
    // set when it does not. Without, true at once.
    bool reachStore(std::string& error);
    // With --tls-cert and --tls-key: reads them; false with `error` set (one line) when they
    // cannot be used. Without, true at once.
    bool loadTls(std::string& error);
    // SIGHUP: reads the certificate and key again. New connections get the new context,
    // open ones keep theirs; a reload that fails keeps the old one. `status` says what
    // happened in one line (for systemd's STATUS=); false when it failed.
    bool reloadTls(std::string& status);
    bool secure() const { return tls_ != nullptr; }
    // http://HOST:PORT (https:// with TLS) of the bound socket.
    std::string origin() const;
    // Where phones reach it: --public-origin, the LAN address under --lan, else origin().
    const std::string& publicOrigin() const { return publicOrigin_; }
    // Serves until stop() and its deadline.
    void run();
    boost::asio::io_context& io() { return io_; }
    // Stops accepting, ends streams and idle connections; requests under way get until
    // the stop deadline, then the loop stops.
    void stop();

    using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;
    enum class Method { get, post };
    // Patterns are paths whose `{name}` segments match any one segment.
    void route(Method method, std::string pattern, Handler handler);

private:
    ConnectionLimits connectionLimits() const override;
    void opened(Connection& connection, const std::string& client) override;
    void closed(Connection& connection, const std::string& client) override;
    bool stopping() const override { return stopping_; }
    boost::asio::awaitable<void> handle(Exchange& ex) override;

    struct Route {
        Method method;
        std::vector<std::string> segments;
        Handler handler;
    };
    const Route* findRoute(Method method, std::string_view path,
                           std::unordered_map<std::string, std::string>& captures,
                           bool& pathKnown) const;

    // `host` (a Host header) names this relay: its public origin, its bound or LAN address,
    // or the loopback.
    bool ownHost(std::string_view host) const;
    boost::asio::awaitable<void> acceptLoop();
    void sweep();
    void finishStop();

    void installApiRoutes();
    void installTestRoutes();
    void installPhoneRoutes();

    boost::asio::awaitable<void> handleSession(Exchange& ex);
    boost::asio::awaitable<void> handleLatest(Exchange& ex);
    boost::asio::awaitable<void> handleEvents(Exchange& ex);
    boost::asio::awaitable<void> handleUpload(Exchange& ex);
    boost::asio::awaitable<void> handleFormUpload(Exchange& ex);
    boost::asio::awaitable<void> handleHosted(Exchange& ex);
    boost::asio::awaitable<void> handleShare(Exchange& ex);
    boost::asio::awaitable<void> handleRoomStatus(Exchange& ex);
    // A receiver follows the room right now (an open stream or a recent poll).
    boost::asio::awaitable<bool> listening(const std::string& code);
    // The multipart body of a form or share post, within `limit`; none when the relay's
    // page already answered (refused, or the client was cut off).
    boost::asio::awaitable<std::optional<std::string>> readFormBody(Exchange& ex,
                                                                    std::size_t limit);

    struct UploadOutcome {
        int status = 500;
        std::string message;
        ImageRecord record;
    };
    // Checks the rate limits, the room and the declared size before any body byte is read,
    // then reads the body (capped), checks it and stores it.
    // The room opens by its upload key, or by its code alone within the join window (403
    // "rescan" after it).
    boost::asio::awaitable<UploadOutcome> receiveUpload(Exchange& ex, const std::string& code,
                                                        const store::Pass& pass);
    // Stores an upload under the type its bytes name, or refuses it (415 for anything the
    // desktop client cannot decode). `trustedType`: the test controls' own bytes, stored
    // under that type as they are.
    boost::asio::awaitable<UploadOutcome> storeImage(const std::string& owner,
                                                     const std::string& code, std::string bytes,
                                                     std::optional<std::string> trustedType = {});
    // Counts the request and applies its fault's delay and status; true when the fault
    // already answered (or the relay is stopping).
    boost::asio::awaitable<bool> begin(Exchange& ex, Endpoint endpoint,
                                       std::optional<Fault>& fault);
    // 503 at once while the shared store cannot be reached.
    boost::asio::awaitable<bool> storeLost(Exchange& ex);
    // Runs `lookup` (true: the room was found and opened) under the miss limit: an unkeyed
    // lookup first spends a token of the client's allowances (its own, and its IPv6 /56 and
    // /48) and of the relay's, which a hit gives back; a client has few such lookups in flight.
    // A keyed one is never refused. 0 to go on, else the status to answer: 404 for a bad
    // code, an unknown room or a pass that does not open it, 429, or 503.
    using LookupFn = std::function<boost::asio::awaitable<bool>()>;
    boost::asio::awaitable<int> guardedLookup(Exchange& ex, const std::string& code, bool keyed,
                                              const LookupFn& lookup);
    // A read of the room with the request's key (if any): the snapshot, or nothing once the
    // refusal went out.
    boost::asio::awaitable<std::optional<store::RoomSnapshot>>
    openForRead(Exchange& ex, const std::string& code, const std::optional<Fault>& fault);
    // Answers a refusal of guardedLookup on an API route.
    boost::asio::awaitable<void> refuseLookup(Exchange& ex, int status,
                                              const std::optional<Fault>& fault);
    std::string etagHeader(const std::string& tag) const;
    // What a request shows to open a room: the hash of its bearer token, if it sent one.
    static store::Pass passOf(const Exchange& ex, store::Pass::Use use);
    // An upload pass from the header, else from a form's `key` field.
    static store::Pass
    formPass(const Exchange& ex,
             const std::optional<std::multimap<std::string, http::FormPart>>& parts);
    // Bends a reply by the fault's status, body, oversize and truncation settings.
    static Reply bend(Reply reply, const std::optional<Fault>& fault);
    // A browser's form post comes from this relay's own page.
    bool sameOrigin(const Exchange& ex) const;
    // Counts a refusal by reason, for /metrics and the rate-limited log line.
    void refuse(std::string_view reason) override;
    http::BodyBudget& bodyBudget() override { return bodyBudget_; }
    void logRefusals();
    // The keyed receiver took the image at `at` whole: its bytes go once the grace for a
    // retry passed (counted from the first such download).
    void dropAfterGrace(const std::string& code, std::int64_t at);
    // Whether a receiver follows the room: a recent poll, a stream here with the read key,
    // or, in a room that never locked, any stream here.
    bool follows(const std::string& code, const store::Presence& presence) const;
    std::string metricsText() const;
    std::string tlsMetricsText() const;
    std::string statsJson() const;

    const Options options_;
    std::string publicOrigin_;
    // The context new connections get; each connection holds its own reference.
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::uint64_t tlsReloadsOk_ = 0;
    std::uint64_t tlsReloadsFailed_ = 0;
    int boundPort_ = 0;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<Route> routes_;

    // With --redis: the client (one Redis or a cluster) the stores share, and the fan-out.
    std::unique_ptr<redis::Client> redis_;
    redis::RedisEventFanout* redisFanout_ = nullptr;
    std::unique_ptr<store::RoomStore> store_;
    std::unique_ptr<store::EventFanout> fanout_;
    std::unique_ptr<store::LimitCounters> limits_;
    FaultTable faults_;

    std::array<std::uint64_t, endpointCount> requests_{};
    std::uint64_t notModified_ = 0;
    std::uint64_t rateLimited_ = 0;
    std::uint64_t missesSlowed_ = 0; // unknown-room lookups held back by the relay's budget
    std::unordered_map<std::string, std::size_t> lookupsByClient_; // unkeyed, in flight
    std::uint64_t refusedWhilePaused_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> refusals_;
    std::map<std::string, std::uint64_t, std::less<>> refusalsLogged_;
    bool paused_ = false;
    bool stopping_ = false;

    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::string, std::size_t> connectionsByClient_;
    std::unordered_map<std::string, std::size_t> streamsByClient_;
    std::unordered_map<std::string, std::size_t> keyedStreams_;  // by room, on this node
    std::unordered_map<std::string, std::int64_t> dropsPending_; // room -> `at` in its grace
    http::BodyBudget bodyBudget_;
    std::size_t streams_ = 0;
    std::chrono::steady_clock::time_point stopDeadline_;
    std::chrono::steady_clock::time_point nextRefusalLog_;

    // Declared last, so destroyed first: the coroutines it still holds (connections, timers)
    // end while everything they use is alive.
    boost::asio::io_context io_{1};
};

} // namespace fernpaste::relayd
