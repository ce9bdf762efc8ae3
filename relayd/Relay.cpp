#include "relayd/Relay.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace fernpaste::relayd {

namespace {

// Room for multipart framing around an image of the largest accepted size.
constexpr std::size_t formOverhead = 64U << 10U;
// A share from the phone's share sheet carries several images in one body; each is still
// held to the image limit on its own.
constexpr std::size_t sharedImages = 4;
// The test controls may store images past the upload limit (cap tests need one byte over).
constexpr std::size_t testPayloadLimit = 64U << 20U;

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

Relay::Relay(Options options)
    : options_(std::move(options)),
      store_(RoomLimits{options_.maxRooms, options_.maxStoredBytes, options_.roomIdle}),
      sessionLimiter_(options_.sessionsPerMinute), uploadLimiter_(options_.uploadsPerMinute),
      missLimiter_(options_.missesPerMinute) {
    const std::size_t threads = options_.threads;
    // Every open event stream holds a worker for its whole life, so the pool is larger
    // than the library's default of a few threads. The server takes ownership.
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_payload_max_length(options_.testControl
                                       ? std::max(testPayloadLimit, options_.maxUploadBytes)
                                       : sharedImages * options_.maxUploadBytes + formOverhead);
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    server_.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (!paused_ || req.path.starts_with("/_test/")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        ++refusedWhilePaused_;
        res.status = 503;
        return httplib::Server::HandlerResponse::Handled;
    });
    installApiRoutes();
    installPhoneRoutes();
    if (options_.testControl) {
        installTestRoutes();
    }
}

Relay::~Relay() {
    scheduler_.stop();
}

bool Relay::bind(std::string& error) {
    if (options_.port == 0) {
        boundPort_ = server_.bind_to_any_port(options_.host);
    } else if (server_.bind_to_port(options_.host, options_.port)) {
        boundPort_ = options_.port;
    } else {
        boundPort_ = -1;
    }
    if (boundPort_ <= 0) {
        error = "cannot listen on " + options_.host + " port " + std::to_string(options_.port);
        return false;
    }
    publicOrigin_ = !options_.publicOrigin.empty() ? options_.publicOrigin
                    : !options_.lanAddress.empty()
                        ? "http://" + options_.lanAddress + ":" + std::to_string(boundPort_)
                        : origin();
    sweep();
    return true;
}

std::string Relay::publicOrigin() const {
    return publicOrigin_;
}

std::string Relay::origin() const {
    return "http://" + hostForUrl(options_.host) + ":" + std::to_string(boundPort_);
}

bool Relay::run() {
    bool ok = true;
    bool stopping = false;
    {
        const std::scoped_lock lock(stopMutex_);
        stopping = stopping_;
    }
    if (!stopping) {
        ok = server_.listen_after_bind();
    }
    {
        const std::scoped_lock lock(stopMutex_);
        runReturned_ = true;
    }
    stopChanged_.notify_all();
    return ok;
}

void Relay::stop() {
    {
        const std::scoped_lock lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    store_.shutdown();
    scheduler_.stop();
    // stop() only acts on a server that is already listening, and must not be called twice;
    // run() may be just about to start listening, so look until it has returned.
    std::unique_lock lock(stopMutex_);
    bool stopped = false;
    while (!runReturned_) {
        if (!stopped && server_.is_running()) {
            lock.unlock();
            server_.stop();
            lock.lock();
            stopped = true;
            continue;
        }
        stopChanged_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void Relay::postOptionalBody(const std::string& pattern, BodyHandler handler) {
    server_.Post(pattern, [handler = std::move(handler)](const Request& req, Response& res,
                                                         const httplib::ContentReader& reader) {
        std::string body;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            const bool complete = reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
            if (!complete) {
                res.status = 400;
                return;
            }
        }
        handler(req, body, res);
    });
}

bool Relay::sleepFor(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopMutex_);
    return !stopChanged_.wait_for(lock, delay, [&] { return stopping_; });
}

bool Relay::begin(Endpoint endpoint, std::optional<Fault>& fault, Response& res) {
    ++requests_[static_cast<std::size_t>(endpoint)];
    fault = faults_.take(endpoint);
    if (!fault) {
        return false;
    }
    if (fault->delay.count() > 0 && !sleepFor(fault->delay)) {
        res.status = 503;
        return true;
    }
    // An error status answers at once, with no effect on rooms; a success status only
    // replaces the status of the normal answer.
    if (fault->status && (*fault->status < 200 || *fault->status >= 300)) {
        send(res, fault, *fault->status, Body{}, fault->contentType);
        return true;
    }
    return false;
}

void Relay::send(Response& res, const std::optional<Fault>& fault, int status, std::string body,
                 const std::string& contentType) {
    Body parts;
    if (!body.empty()) {
        parts.push_back(std::make_shared<const std::string>(std::move(body)));
    }
    send(res, fault, status, std::move(parts), contentType);
}

void Relay::send(Response& res, const std::optional<Fault>& fault, int status, Body body,
                 const std::string& contentType, std::function<void()> whole) {
    std::string type = contentType;
    auto sizeOf = [](const Body& parts) {
        std::size_t size = 0;
        for (const auto& part : parts) {
            size += part->size();
        }
        return size;
    };
    if (fault) {
        if (fault->status) {
            status = *fault->status;
        }
        if (fault->body) {
            body = {std::make_shared<const std::string>(*fault->body)};
            type = fault->contentType;
        }
        // Trailing white space keeps the JSON valid at any length above its own.
        const std::size_t size = sizeOf(body);
        if (fault->oversizeBytes && size < *fault->oversizeBytes) {
            body.push_back(std::make_shared<const std::string>(*fault->oversizeBytes - size, ' '));
        }
    }
    res.status = status;
    const std::size_t size = sizeOf(body);
    if (size == 0) {
        return;
    }
    // Served from a provider rather than as the response's own body: no copy of a large
    // reply, and the library does not compress it, so sizes are what a test asked for.
    // A truncated body is announced whole and the connection closes after the first bytes.
    const std::size_t keep =
        fault && fault->truncateBytes ? std::min(*fault->truncateBytes, size) : size;
    res.set_content_provider(size, type,
                             [parts = std::move(body), keep, size, whole = std::move(whole)](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= keep) {
                                     return false;
                                 }
                                 std::size_t start = 0;
                                 for (const auto& part : parts) {
                                     if (offset < start + part->size()) {
                                         const std::size_t within = offset - start;
                                         const std::size_t count = std::min(
                                             {length, part->size() - within, keep - offset});
                                         const bool written =
                                             sink.write(part->data() + within, count);
                                         if (written && whole && offset + count == size) {
                                             whole();
                                         }
                                         return written;
                                     }
                                     start += part->size();
                                 }
                                 return false;
                             });
}

bool Relay::roomBlocked(const Request& req, Response& res) {
    if (!missLimiter_.exhausted(req.remote_addr, RoomStore::Clock::now())) {
        return false;
    }
    ++rateLimited_;
    res.status = 429;
    res.set_header("Retry-After", "60");
    return true;
}

bool Relay::roomFound(const Request& req, Response& res, bool exists) {
    if (exists) {
        return true;
    }
    // Every miss spends the address's allowance, so codes cannot be tried in bulk.
    missLimiter_.allow(req.remote_addr, RoomStore::Clock::now());
    res.status = 404;
    return false;
}

std::string Relay::etagHeader(const std::string& tag) const {
    return (options_.weakEtag ? "W/\"" : "\"") + tag + "\"";
}

void Relay::sweep() {
    const auto now = RoomStore::Clock::now();
    store_.expireIdle(now);
    sessionLimiter_.prune(now);
    uploadLimiter_.prune(now);
    missLimiter_.prune(now);
    const auto interval = std::clamp<std::chrono::milliseconds>(
        options_.roomIdle / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
    scheduler_.after(interval, [this] { sweep(); });
}

} // namespace fernpaste::relayd
