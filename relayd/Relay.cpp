/*
 * Runs the relay on an event loop: it picks the stores, listens, accepts connections within the
 * limits and dispatches requests to route handlers. reachStore() and bind() come before run(),
 * because run() blocks and its accept loop needs the acceptor that bind() creates. From there
 * acceptLoop() hands sockets to Connection objects, handle() checks a request and finds its route,
 * and sweep() reschedules itself to expire rooms and log refusals. stop() sets `stopping_`, which
 * ends accepting and sweeping, and finishStop() ends the event loop.
 */
#include "relayd/Relay.h"

#include "relayd/TlsContext.h"
#include "relayd/http/ClientAddress.h"
#include "relayd/http/Connection.h"
#include "relayd/http/Exchange.h"
#include "relayd/redis/RedisEventFanout.h"
#include "relayd/redis/RedisLimitCounters.h"
#include "relayd/redis/RedisRoomStore.h"
#include "relayd/store/MemoryEventFanout.h"
#include "relayd/store/MemoryLimitCounters.h"
#include "relayd/store/MemoryRoomStore.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <utility>

namespace fernpaste::relayd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A colon marks an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]".
std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Empty segments are kept: "/a/" gives "a" and an empty one, "/" gives one empty segment. Patterns
// and request paths both pass through here, so a trailing slash makes a different route.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
        }
        const std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    return segments;
}

// A refusal written straight to a socket the relay will not serve. A TLS port cannot answer
// before a handshake, and an overloaded relay should not spend one on a refusal: it closes.
void refuseConnection(tcp::socket& socket, int status, bool secure) {
    boost::system::error_code ec;
    if (secure) {
        socket.close(ec);
        return;
    }
    const std::string text = "HTTP/1.1 " + std::to_string(status) +
                             (status == 503 ? " Service Unavailable" : " Too Many Requests") +
                             "\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The write below is synchronous and runs on the event loop, so the socket is made
    // non-blocking first: a peer that does not read cannot hold up the others. Errors are ignored
    // because the socket is closed either way.
    socket.non_blocking(true, ec);
    asio::write(socket, asio::buffer(text), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

constexpr auto refusalLogInterval = std::chrono::seconds(60);

} // namespace

// The body budgets default to multiples of the upload limit: at 8 MB per upload, that is 64 MB for
// one client and 512 MB in all.
Relay::Relay(Options options)
    : options_(std::move(options)),
      bodyBudget_(options_.clientBodyBytes.value_or(8 * options_.maxUploadBytes),
                  options_.maxBodyBytes.value_or(64 * options_.maxUploadBytes)) {
    store::RoomLimits roomLimits;
    roomLimits.maxRooms = options_.maxRooms;
    roomLimits.maxStoredBytes = options_.maxStoredBytes;
    roomLimits.maxRoomsPerOwner = options_.maxRoomsPerClient;
    roomLimits.maxStoredBytesPerOwner = options_.maxStoredPerClient;
    roomLimits.idleExpiry = options_.roomIdle;
    roomLimits.codeQuarantine = options_.codeRest;
    const store::Allowances allowances{options_.sessionsPerMinute, options_.uploadsPerMinute,
                                       options_.missesPerMinute, options_.relayMissesPerMinute};
    const auto endpoint = redis::Endpoint::parse(options_.redis);
    // An address that does not parse also lands in the memory branch; redis_ then stays null,
    // which reachStore() reports. The client is built first because the store, the fanout and the
    // counters are all constructed from it.
    if (!options_.redis.empty() && endpoint) {
        redis_ = std::make_unique<redis::Client>(io_, *endpoint, options_.redisTimeout);
        redis_->start();
        store_ = std::make_unique<redis::RedisRoomStore>(*redis_, roomLimits);
        auto fanout = std::make_unique<redis::RedisEventFanout>(*redis_);
        // Keeps the concrete type at hand for reachable() and close() before ownership moves to
        // fanout_.
        redisFanout_ = fanout.get();
        fanout_ = std::move(fanout);
        limits_ = std::make_unique<redis::RedisLimitCounters>(*redis_, allowances);
    } else {
        store_ = std::make_unique<store::MemoryRoomStore>(roomLimits);
        fanout_ = std::make_unique<store::MemoryEventFanout>();
        limits_ = std::make_unique<store::MemoryLimitCounters>(allowances);
    }
    installApiRoutes();
    installPhoneRoutes();
    if (options_.testControl) {
        installTestRoutes();
    }
}

Relay::~Relay() {
    boost::system::error_code ec;
    if (acceptor_) {
        acceptor_->close(ec);
    }
    // Coroutines still held by the loop go first (the loop is the last member); the
    // acceptor needs the loop's services, so it goes before them.
    acceptor_.reset();
    // So do Redis' sockets; the stores themselves outlive the coroutines that use them.
    if (redisFanout_ != nullptr) {
        redisFanout_->close();
    }
    if (redis_) {
        redis_->close();
    }
}

// Runs the loop in 10 ms slices for up to three seconds until both the client and the fanout are
// up. Memory stores succeed at once.
bool Relay::reachStore(std::string& error) {
    if (options_.redis.empty()) {
        return true;
    }
    if (!redis_) {
        error = "--redis wants redis://HOST:PORT or unix:/PATH, not " + options_.redis;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!(redis_->ready() && redisFanout_->reachable()) &&
           std::chrono::steady_clock::now() < deadline) {
        io_.run_for(std::chrono::milliseconds(10));
    }
    // run_for() can leave the context stopped when it runs out of work, and a stopped context
    // would make the later run() return at once.
    io_.restart();
    if (!redis_->ready() || !redisFanout_->reachable()) {
        error = "cannot reach Redis at " + options_.redis;
        return false;
    }
    return true;
}

bool Relay::bind(std::string& error) {
    boost::system::error_code ec;
    // make_address() takes numeric addresses only and looks up no names, so "localhost" is
    // translated by hand; another name ends in the error below.
    const auto address =
        asio::ip::make_address(options_.host == "localhost" ? "127.0.0.1" : options_.host, ec);
    if (ec) {
        error = "cannot listen on " + options_.host + ": not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
    acceptor_.emplace(io_);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) {
        // Lets a restarted relay bind again while old connections on the port linger in TIME_WAIT.
        acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_->bind(endpoint, ec);
    }
    if (!ec) {
        // Sized for bursts; the kernel caps it at net.core.somaxconn.
        acceptor_->listen(options_.listenBacklog, ec);
    }
    if (ec) {
        error = "cannot listen on " + options_.host + " port " + std::to_string(options_.port) +
                ": " + ec.message();
        return false;
    }
    // Read back from the socket, because with port 0 the system picks one; the LAN form below and
    // origin() need the real number.
    boundPort_ = acceptor_->local_endpoint().port();
    // An explicit origin wins, then the LAN address with the bound port, then the listening host.
    // ownHost() later accepts the host of whatever is chosen here.
    publicOrigin_ = !options_.publicOrigin.empty() ? options_.publicOrigin
                    : !options_.lanAddress.empty()
                        ? (secure() ? "https://" : "http://") + options_.lanAddress + ":" +
                              std::to_string(boundPort_)
                        : origin();
    return true;
}

std::string Relay::origin() const {
    return (secure() ? "https://" : "http://") + hostForUrl(options_.host) + ":" +
           std::to_string(boundPort_);
}

bool Relay::loadTls(std::string& error) {
    // Neither option means plain HTTP. loadTlsContext() yields either a context or a string with
    // the reason, so finding a string below is the failure case.
    if (options_.tlsCert.empty() && options_.tlsKey.empty()) {
        return true;
    }
    if (options_.tlsCert.empty() || options_.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    auto loaded = loadTlsContext(options_.tlsCert, options_.tlsKey);
    if (auto* reason = std::get_if<std::string>(&loaded)) {
        error = std::move(*reason);
        return false;
    }
    tls_ = std::get<std::shared_ptr<asio::ssl::context>>(std::move(loaded));
    return true;
}

// The new context replaces tls_ only once it has loaded, so a bad file leaves the current
// certificate in use. acceptLoop() passes tls_ to each new connection, so later ones get the new
// context. Without TLS there is nothing to do, which counts as success.
bool Relay::reloadTls(std::string& status) {
    if (!tls_) {
        status = "no TLS certificate to reload";
        return true;
    }
    auto loaded = loadTlsContext(options_.tlsCert, options_.tlsKey);
    if (auto* reason = std::get_if<std::string>(&loaded)) {
        ++tlsReloadsFailed_;
        status = "TLS reload failed, the previous certificate stays: " + *reason;
        return false;
    }
    tls_ = std::get<std::shared_ptr<asio::ssl::context>>(std::move(loaded));
    ++tlsReloadsOk_;
    status = "TLS certificate reloaded";
    return true;
}

std::string Relay::tlsMetricsText() const {
    if (!tls_) {
        return {};
    }
    return "# HELP relayd_tls_reloads_total Certificate reloads (SIGHUP) by result.\n"
           "# TYPE relayd_tls_reloads_total counter\n"
           "relayd_tls_reloads_total{result=\"ok\"} " +
           std::to_string(tlsReloadsOk_) +
           "\n"
           "relayd_tls_reloads_total{result=\"failed\"} " +
           std::to_string(tlsReloadsFailed_) + "\n";
}

void Relay::run() {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    sweep();
    io_.run();
}

void Relay::route(Method method, std::string pattern, Handler handler) {
    routes_.push_back(Route{method, splitPath(pattern), std::move(handler)});
}

ConnectionLimits Relay::connectionLimits() const {
    return {options_.headTimeout, options_.keepAliveIdle,
            std::max<std::size_t>(options_.minBodyRate, 1), options_.trustProxy};
}

// Pairs with closed(): acceptLoop() compares both tallies with its limits, so each opened
// connection must be closed once, under the same client key.
void Relay::opened(Connection& connection, const std::string& client) {
    connections_.insert(&connection);
    ++connectionsByClient_[client];
}

void Relay::closed(Connection& connection, const std::string& client) {
    connections_.erase(&connection);
    const auto it = connectionsByClient_.find(client);
    // Dropping the entry at zero keeps the map down to clients with a connection open.
    if (it != connectionsByClient_.end() && --it->second == 0) {
        connectionsByClient_.erase(it);
    }
}

asio::awaitable<void> Relay::handle(Exchange& ex) {
    if (paused_ && !ex.path().starts_with("/_test/")) {
        ++refusedWhilePaused_;
        co_await ex.send(Reply{503});
        co_return;
    }
    Method method = Method::get;
    if (ex.method() == "POST") {
        method = Method::post;
    } else if (ex.method() != "GET") {
        co_await ex.send(Reply{405});
        co_return;
    }
    if (ex.hasHeader("Host") && !ownHost(ex.header("Host"))) {
        // A name that is none of ours: DNS rebinding, which would let a page elsewhere read
        // a loopback or LAN relay as its own origin.
        refuse("foreign_host");
        co_await ex.send(Reply{421});
        co_return;
    }
    // A remote peer gets the same 404 as for an unknown path, whether or not the test routes are
    // installed.
    if (ex.path().starts_with("/_test/") && !ex.localPeer()) {
        co_await ex.send(Reply{404});
        co_return;
    }
    // findRoute() sets this when the path matches, even if the method does not, which turns the
    // 404 into a 405.
    bool pathKnown = false;
    const auto* route = findRoute(method, ex.path(), ex.captures, pathKnown);
    if (!route) {
        co_await ex.send(Reply{pathKnown ? 405 : 404});
        co_return;
    }
    co_await route->handler(ex);
}

bool Relay::ownHost(std::string_view host) const {
    // The name without its port: "[v6]:port", "name:port", or either alone.
    if (host.starts_with('[')) {
        // "[::1]:8080" becomes "[::1]". Without a closing bracket find() returns npos, npos + 1
        // wraps to 0 and the host becomes empty, which matches no name.
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // An empty name never matches, so an unset LAN address cannot let an empty Host through. The
    // casts are required because tolower() is undefined for negative values other than EOF.
    const auto sameName = [&](std::string_view name) {
        return !name.empty() && name.size() == host.size() &&
               std::equal(name.begin(), name.end(), host.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    // Keeps what lies between "://" and the first colon or slash; when neither follows, both
    // searches give npos and the whole rest is the host.
    const auto hostOfOrigin = [](std::string_view origin) {
        origin.remove_prefix(std::min(origin.size(), origin.find("://") + 3));
        if (origin.starts_with('[')) {
            return origin.substr(0, origin.find(']') + 1);
        }
        return origin.substr(0, std::min(origin.find(':'), origin.find('/')));
    };
    return sameName("localhost") || sameName("127.0.0.1") || sameName("[::1]") ||
           sameName(hostForUrl(options_.host)) || sameName(hostForUrl(options_.lanAddress)) ||
           sameName(hostOfOrigin(publicOrigin_));
}

const Relay::Route* Relay::findRoute(Method method, std::string_view path,
                                     std::unordered_map<std::string, std::string>& captures,
                                     bool& pathKnown) const {
    // A "{name}" segment takes whatever the request has in that place: "/x/{id}" against "/x/42"
    // captures id = 42, and against "/x/" an empty id. The first registered match wins.
    const auto segments = splitPath(path);
    for (const Route& route : routes_) {
        if (route.segments.size() != segments.size()) {
            continue;
        }
        // Collected per route, so a route that fails halfway leaves nothing behind in `captures`.
        std::unordered_map<std::string, std::string> found;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& want = route.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                found[want.substr(1, want.size() - 2)] = segments[i];
            } else {
                match = want == segments[i];
            }
        }
        if (!match) {
            continue;
        }
        // The search goes on after a method mismatch, since a later route may have the same path
        // with the other method.
        pathKnown = true;
        if (route.method == method) {
            captures = std::move(found);
            return &route;
        }
    }
    return nullptr;
}

asio::awaitable<void> Relay::acceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        // redirect_error puts a failure into `ec`; as an exception it would end the accept loop.
        co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_ || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            // Out of descriptors: wait a moment rather than spin.
            refuse("accept_failed");
            asio::steady_timer pause(io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Fails if the peer has already gone; the socket then closes as it leaves scope.
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            continue;
        }
        std::string client = http::clientKey(peer.address());
        // With maxConnections at 100, the 100th connection is let in and the 101st gets 503. The
        // per-client check follows with 429; there a limit of 0 switches the check off, while an
        // overall limit of 0 refuses everyone.
        if (connections_.size() >= options_.maxConnections) {
            refuse("connections_full");
            refuseConnection(socket, 503, secure());
            continue;
        }
        if (const auto it = connectionsByClient_.find(client);
            options_.maxConnectionsPerClient != 0 && it != connectionsByClient_.end() &&
            it->second >= options_.maxConnectionsPerClient) {
            refuse("client_connections");
            refuseConnection(socket, 429, secure());
            continue;
        }
        auto connection =
            std::make_unique<Connection>(static_cast<RequestHandler&>(*this), std::move(socket),
                                         tls_, peer.address(), std::move(client));
        // The closure owns the connection and co_spawn() keeps the closure until the coroutine
        // ends, so the connection lives as long as its run().
        asio::co_spawn(
            io_,
            [connection = std::move(connection)]() mutable -> asio::awaitable<void> {
                co_await connection->run();
            },
            asio::detached);
    }
}

void Relay::stop() {
    // A second call must not move the deadline.
    if (stopping_) {
        return;
    }
    stopping_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + options_.stopTimeout;
    boost::system::error_code ec;
    if (acceptor_) {
        acceptor_->close(ec);
    }
    fanout_->endAll();
    for (Connection* connection : connections_) {
        connection->closeIfIdle();
    }
    finishStop();
}

void Relay::finishStop() {
    // Checked every 20 ms until no connection is left or the deadline has passed; io_.stop() then
    // makes run() return even if handlers are still waiting.
    if (connections_.empty() || std::chrono::steady_clock::now() >= stopDeadline_) {
        io_.stop();
        return;
    }
    for (Connection* connection : connections_) {
        connection->closeIfIdle();
    }
    // The handler holds the timer by shared_ptr; without that the timer would die at the end of
    // this call and cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(20));
    timer->async_wait([this, timer](const boost::system::error_code&) { finishStop(); });
}

void Relay::sweep() {
    if (stopping_) {
        return;
    }
    // A stranger's stream keeps no locked room alive: only its receiver's keyed ones do.
    std::vector<std::string> keyed;
    std::vector<std::string> keyless;
    for (auto& code : fanout_->listenedRooms()) {
        (keyedStreams_.contains(code) ? keyed : keyless).push_back(std::move(code));
    }
    // Touching comes before expireIdle(), so a room with a listener is refreshed before the idle
    // ones are picked.
    store_->touch(keyed, true);
    store_->touch(keyless, false);
    store_->expireIdle([this](std::vector<std::string> gone) {
        for (const auto& code : gone) {
            fanout_->endRoom(code);
        }
    });
    limits_->prune();
    logRefusals();
    // A quarter of the idle time, kept between 100 ms and 60 s: 40 s of idle time gives a sweep
    // every 10 s, an hour gives one every 60 s.
    const auto interval = std::clamp<std::chrono::milliseconds>(
        options_.roomIdle / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
    auto timer = std::make_shared<asio::steady_timer>(io_, interval);
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (!ec) {
            sweep();
        }
    });
}

void Relay::refuse(std::string_view reason) {
    const auto it = refusals_.find(reason);
    if (it == refusals_.end()) {
        refusals_.emplace(std::string(reason), 1);
    } else {
        ++it->second;
    }
}

// One line per refusal class that grew, at most once a minute: counts only, never a code,
// an address or image content.
void Relay::logRefusals() {
    static_cast<void>(refusalLogInterval);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRefusalLog_) {
        return;
    }
    nextRefusalLog_ = now + refusalLogInterval;
    for (const auto& [reason, count] : refusals_) {
        // A reason logged for the first time starts from 0. With 5 logged and 12 counted, the line
        // says 7 in the last period, 12 in all.
        auto& logged = refusalsLogged_[reason];
        if (count != logged) {
            std::fprintf(stderr, "relayd: refused %s: %llu in the last period, %llu in all\n",
                         reason.c_str(), static_cast<unsigned long long>(count - logged),
                         static_cast<unsigned long long>(count));
            logged = count;
        }
    }
}

void Relay::dropAfterGrace(const std::string& code, std::int64_t at) {
    // dropsPending_ holds the newest `at` per room. With 100 pending, another 100 or a 90 returns
    // at once, while 120 replaces it and starts a second timer.
    const auto [pending, fresh] = dropsPending_.try_emplace(code, at);
    if (!fresh && pending->second >= at) {
        return; // its grace already runs
    }
    pending->second = at;
    auto timer = std::make_shared<asio::steady_timer>(io_, options_.fetchedGrace);
    timer->async_wait([this, timer, code, at](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        // In that case the timer for 100 finds 120 here and leaves the entry to the later timer,
        // but still calls dropBytes() with its own 100.
        if (const auto it = dropsPending_.find(code);
            it != dropsPending_.end() && it->second == at) {
            dropsPending_.erase(it);
        }
        store_->dropBytes(code, at);
    });
}

bool Relay::follows(const std::string& code, const store::Presence& presence) const {
    // In a locked room only polling or a keyed stream counts; in an unlocked one any listener will
    // do.
    return presence.polled || keyedStreams_.contains(code) ||
           (!presence.locked && fanout_->listened(code));
}

std::string Relay::etagHeader(const std::string& tag) const {
    // The tag abc becomes "abc", or W/"abc" in the weak form.
    return (options_.weakEtag ? "W/\"" : "\"") + tag + "\"";
}

} // namespace fernpaste::relayd
