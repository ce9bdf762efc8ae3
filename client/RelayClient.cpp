#include "client/RelayClient.h"

#include "base/Mutex.h"
#include "client/net/CurlHttpSession.h"
#include "client/wire/Base64.h"
#include "client/wire/PairingCode.h"
#include "client/wire/RelayUrls.h"
#include "image/ClipboardPNG.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace fernpaste {

namespace {

constexpr Seconds kRequestIdleTimeout{60.0};
constexpr Seconds kSharedIdleTimeout{15.0};
constexpr Seconds kSharedTotalTimeout{30.0};
constexpr std::size_t kMaxImageBytes = 8'388'608;
// The image reply may take minutes on a slow link: no total limit, only the session's idle
// limit and this floor (32 kbit/s, far below any link worth the name) against stalls.
constexpr net::RateFloor kImageRateFloor{4096.0, Seconds{30.0}};

const std::string kCreating = "正在创建配对码…";
const std::string kWaiting = "等待手机发送";
const std::string kRetrying = "连接暂时失败，正在重试…";
const std::string kRecovered = "连接已恢复，等待新图片";
const std::string kUnusable = "收到的图片无法使用，等待新图片";

// Requests and the event stream back off alike: interval, doubling, at most 30 s, counting
// five failures at most.
BackoffPolicy backoffPolicy(Seconds interval) {
    return BackoffPolicy{interval, 2.0, Seconds{30.0}, 5};
}

bool validOrigin(const std::string& origin) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme) && origin.size() > scheme.size() && !origin.ends_with('/') &&
            origin.find_first_of(" \t\r\n?#", scheme.size()) == std::string::npos &&
            origin.find('/', scheme.size()) == std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// The one way back to the main thread, in the manner of a callback bound to a weak pointer:
// work finished elsewhere is posted through here and runs only if the same client, and the
// generation it began under, are still current when it gets there. The client forgets itself
// here as it goes; from then on nothing posted runs and nothing touches the loop again, so a
// thread that outlives the client (a conversion) may still call post().
class RelayClient::Anchor : public std::enable_shared_from_this<RelayClient::Anchor> {
public:
    Anchor(net::MainLoop& loop, RelayClient& client) : loop_(&loop), client_(&client) {}

    // Any thread.
    void post(Uuid expected, std::function<void(RelayClient&)> then) {
        const base::MutexLock lock(mutex_);
        if (loop_ == nullptr) {
            return;
        }
        loop_->post([anchor = shared_from_this(), expected, then = std::move(then)] {
            RelayClient* const client = anchor->client();
            if (client != nullptr && client->generation_ == expected) {
                then(*client);
            }
        });
    }

    // Main thread: the client, or nullptr once it has gone. Holding the anchor owns nothing,
    // so whoever asks after a callback learns whether that callback released the client.
    RelayClient* client() const {
        thread_.check();
        return client_;
    }

    // Main thread, from the client's destructor.
    void forget() {
        thread_.check();
        const base::MutexLock lock(mutex_);
        loop_ = nullptr;
        client_ = nullptr;
    }

private:
    const base::ThreadChecker thread_;
    base::Mutex mutex_;
    net::MainLoop* loop_ GUARDED_BY(mutex_);
    // Main thread; written under mutex_ too. Not GUARDED_BY: the main thread reads it bare.
    RelayClient* client_;
};

struct RelayClient::PollOutcome {
    net::HttpResult result;
    std::optional<LatestResponse> record;
};

struct RelayClient::DownloadOutcome {
    std::optional<net::HttpResponse> response;
    // Set for a whole, well-formed reply whose record is newer than anything seen, with the
    // image bytes taken out of it.
    std::optional<RelayImage> record;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> newTag;
};

struct RelayClient::Conversion {
    RelayImage record;
    // Absent when the image cannot be converted, which no second try would change.
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::string> newTag;
};

RelayClient::Configuration RelayClient::defaultConfiguration(net::MainLoop& loop) {
    Configuration configuration;
    configuration.loop = &loop;
    configuration.makeSession = [](const net::SessionOptions& options) {
        return net::makeCurlSession(options);
    };
    configuration.makeWorker = &net::makeWorkerThread;
    configuration.convert = &RelayClient::clipboardPNG;
    return configuration;
}

std::optional<std::vector<std::uint8_t>>
RelayClient::clipboardPNG(std::span<const std::uint8_t> bytes) {
    return image::clipboardPNG(bytes);
}

RelayClient::RelayClient(std::string origin, Configuration configuration, Options options)
    : origin_(std::move(origin)), loop_(configuration.loop),
      makeSession_(std::move(configuration.makeSession)),
      convert_(std::make_shared<const Converter>(configuration.convert
                                                     ? std::move(configuration.convert)
                                                     : Converter(&RelayClient::clipboardPNG))),
      streamIdleTimeout_(configuration.streamIdleTimeout), interval_(options.interval),
      fallbackInterval_(options.fallbackInterval), eventsEnabled_(options.eventsEnabled),
      sseFailures_(backoffPolicy(options.interval)), generation_(Uuid::random()),
      failures_(backoffPolicy(options.interval)),
      anchor_(loop_ != nullptr ? std::make_shared<Anchor>(*loop_, *this) : nullptr) {
    if (!validOrigin(origin_)) {
        throw std::invalid_argument("relay origin must be http(s)://host without a path");
    }
    if (loop_ == nullptr || !makeSession_) {
        throw std::invalid_argument("relay client needs a main loop and a session maker");
    }
    session_ = makeSession_(net::SessionOptions{kSharedIdleTimeout, kSharedTotalTimeout});
    if (!session_) {
        throw std::invalid_argument("session maker gave no session");
    }
    worker_ = configuration.makeWorker ? configuration.makeWorker() : net::makeWorkerThread();
    if (!worker_) {
        throw std::invalid_argument("worker maker gave no worker");
    }
}

RelayClient::~RelayClient() {
    mainThread_.check();
    stop();
    anchor_->forget();
    session_->invalidateAndCancel();
    // Waits for the session's thread, so no completion is still running on our behalf. A
    // conversion in flight is abandoned: the worker finishes it on its own, unobserved.
    session_.reset();
}

Seconds RelayClient::nextDelay() const {
    mainThread_.check();
    return nextDelay_;
}

const std::string& RelayClient::pairUrl() const {
    return pairUrl_;
}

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
    return anchor->client() != nullptr && generation_ == before;
}

void RelayClient::stop() {
    mainThread_.check();
    generation_ = Uuid::random();
    timer_.reset();
    sseReconnectTimer_.reset();
    if (sseConnection_) {
        sseConnection_->cancel();
        sseConnection_.reset();
    }
    sseConnectionID_.reset();
    sseConnected_ = false;
    sseFailures_.reset();
    eventPending_ = false;
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    // A conversion still running is not waited for; the new generation drops its result.
    converting_ = false;
}

void RelayClient::start() {
    mainThread_.check();
    stop();
    code_.clear();
    pairUrl_.clear();
    etag_.reset();
    lastImageAt_ = 0;
    lastSeenAt_ = 0;
    failures_.reset();
    if (!notify(onStatus, kCreating)) {
        return;
    }
    createSession();
}

void RelayClient::createSession() {
    const Uuid expected = generation_;
    net::HttpRequest request;
    request.url = wire::sessionUrl(origin_);
    request.method = "POST";
    request.idleTimeout = kRequestIdleTimeout;
    task_ = session_->dataTask(
        std::move(request), [anchor = anchor_, expected](net::HttpResult result) {
            std::optional<std::string> code;
            std::optional<std::string> pairUrl;
            if (result.body) {
                if (auto decoded = decodeSessionResponse(*result.body)) {
                    code = std::move(decoded->code);
                    pairUrl = std::move(decoded->pairUrl);
                }
            }
            anchor->post(expected, [result = std::move(result), code = std::move(code),
                                    pairUrl = std::move(pairUrl)](RelayClient& client) {
                client.sessionCreated(result, code, pairUrl);
            });
        });
}

void RelayClient::sessionCreated(const net::HttpResult& result,
                                 const std::optional<std::string>& code,
                                 const std::optional<std::string>& pairUrl) {
    task_.reset();
    if (result.error || !result.response || result.response->status != 201 || !code ||
        !wire::isPairingCode(*code)) {
        retry();
        return;
    }
    code_ = *code;
    pairUrl_ = wire::pairingLink(origin_, code_, pairUrl);
    failures_.reset();
    if (!notify(onSession, code_) || !notify(onStatus, kWaiting)) {
        return;
    }
    connectEvents();
    poll();
}

void RelayClient::schedule(Seconds delay) {
    nextDelay_ = delay;
    timer_.reset();
    // Timers carry no generation: stop() invalidates them.
    timer_ = loop_->after(delay, [anchor = anchor_] {
        if (RelayClient* const client = anchor->client()) {
            client->timerFired();
        }
    });
}

void RelayClient::timerFired() {
    timer_.reset();
    if (!code_.empty()) {
        poll();
    } else if (!busy()) {
        createSession();
    }
}

void RelayClient::poll() {
    if (busy() || code_.empty()) {
        return;
    }
    eventPending_ = false;
    timer_.reset();
    const Uuid expected = generation_;
    net::HttpRequest request;
    request.url = wire::latestMetaUrl(origin_, code_);
    request.idleTimeout = kRequestIdleTimeout;
    if (etag_) {
        request.headers.emplace_back("If-None-Match", *etag_);
    }
    task_ = session_->dataTask(
        std::move(request), [anchor = anchor_, expected](net::HttpResult result) {
            PollOutcome outcome;
            if (result.body) {
                outcome.record = decodeLatestResponse(*result.body);
            }
            outcome.result = std::move(result);
            anchor->post(expected,
                         [expected, outcome = std::move(outcome)](RelayClient& client) mutable {
                             client.pollAnswered(expected, std::move(outcome));
                         });
        });
}
void RelayClient::pollAnswered(Uuid expected, PollOutcome outcome) {
    task_.reset();
    const net::HttpResult& result = outcome.result;
    if (!result.response) {
        retry();
        return;
    }
    const long status = result.response->status;
    if (status == 404) {
        start();
        return;
    }
    if (result.error) {
        retry();
        return;
    }
    if (status == 304) {
        if (recovered()) {
            continuePolling();
        }
        return;
    }
    if (status != 200 || !outcome.record) {
        retry();
        return;
    }
    std::optional<std::string> tag = result.response->header("ETag");
    const std::optional<RelayImage>& image = outcome.record->image;
    if (image && lastSeenAt_ < image->at) {
        download(expected, std::move(tag));
        return;
    }
    // The tag first: a status callback that restarts the client must find it cleared.
    etag_ = std::move(tag);
    if (!recovered()) {
        return;
    }
    // Metadata goes to the owner only for the image it holds; a settled unusable image (or
    // anything newer than the last delivery) is not that image.
    if (image && image->at <= lastImageAt_ && !notify(onMetadata, *image)) {
        return;
    }
    continuePolling();
}

void RelayClient::continuePolling() {
    if (eventPending_) {
        eventPending_ = false;
        poll();
    } else {
        schedule(sseConnected_ ? fallbackInterval_ : interval_);
    }
}

void RelayClient::retry() {
    failures_.fail();
    if (!notify(onStatus, kRetrying)) {
        return;
    }
    schedule(failures_.delay());
}

bool RelayClient::recovered() {
    if (failures_.failures() < 1) {
        return true;
    }
    failures_.reset();
    return notify(onStatus, lastImageAt_ > 0 ? kRecovered : kWaiting);
}

void RelayClient::connectEvents() {
    if (!eventsEnabled_ || code_.empty() || sseConnection_) {
        return;
    }
    const Uuid expected = generation_;
    const Uuid id = Uuid::random();
    sseConnectionID_ = id;

    // Each signal hops to the main thread and is dropped there unless it still belongs to
    // this client, generation, room and connection.
    auto relay = [anchor = anchor_, expected, code = code_, id](void (RelayClient::*handler)()) {
        anchor->post(expected, [code, id, handler](RelayClient& client) {
            if (client.code_ == code && client.sseConnectionID_ == id) {
                (client.*handler)();
            }
        });
    };
    SSEConnection::Handlers handlers;
    handlers.onReady = [relay] { relay(&RelayClient::streamReady); };
    handlers.onImage = [relay](const RelayImage&) { relay(&RelayClient::streamImage); };
    handlers.onEnd = [relay] { relay(&RelayClient::streamEnded); };

    net::HttpRequest request;
    request.url = wire::eventsUrl(origin_, code_);
    request.idleTimeout = streamIdleTimeout_;
    sseConnection_ = std::make_unique<SSEConnection>(std::move(handlers));
    sseConnection_->start(makeSession_(net::SessionOptions{streamIdleTimeout_, Seconds::zero()}),
                          std::move(request));
}

void RelayClient::streamReady() {
    sseConnected_ = true;
    sseFailures_.reset();
    sseReconnectTimer_.reset();
    if (!recovered()) {
        return;
    }
    if (!busy()) {
        schedule(fallbackInterval_);
    }
}

void RelayClient::streamImage() {
    eventPending_ = true;
    if (!busy()) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::streamEnded() {
    sseConnection_.reset();
    sseConnectionID_.reset();
    sseConnected_ = false;
    scheduleSSEReconnect();
    eventPending_ = true;
    if (!busy()) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::scheduleSSEReconnect() {
    if (!eventsEnabled_ || code_.empty()) {
        return;
    }
    sseFailures_.fail();
    sseReconnectDelay_ = sseFailures_.delay();
    sseReconnectTimer_.reset();
    sseReconnectTimer_ = loop_->after(sseReconnectDelay_, [anchor = anchor_] {
        RelayClient* const client = anchor->client();
        if (client == nullptr) {
            return;
        }
        client->sseReconnectTimer_.reset();
        if (!client->code_.empty() && !client->sseConnection_) {
            client->connectEvents();
        }
    });
}

void RelayClient::download(Uuid expected, std::optional<std::string> newTag) {
    net::HttpRequest request;
    request.url = wire::latestUrl(origin_, code_);
    request.maxBody = net::kMaxBodyBytes;
    request.totalTimeout = Seconds::zero();
    request.rateFloor = kImageRateFloor;
    task_ = session_->dataTask(
        std::move(request), [anchor = anchor_, expected, seenAt = lastSeenAt_,
                             newTag = std::move(newTag)](net::HttpResult result) mutable {
            DownloadOutcome outcome;
            outcome.response = std::move(result.response);
            outcome.newTag = std::move(newTag);
            // Decoding happens here, off the main thread; conversion on the worker.
            if (!result.error && outcome.response && outcome.response->status == 200 &&
                result.body && result.body->size() <= net::kMaxBodyBytes) {
                auto record = decodeLatestResponseInPlace(*result.body);
                result.body.reset();
                // A relay whose endpoints lag one another may answer with a record older than
                // the one announced: never converted, never delivered.
                if (record && record->image && record->image->data && seenAt < record->image->at) {
                    const std::string& data = *record->image->data;
                    // Sized from the text first, so an oversized image is never decoded.
                    const auto length = wire::decodedLength(data);
                    auto bytes = length && *length <= kMaxImageBytes ? wire::decodeBase64(data)
                                                                     : std::nullopt;
                    if (bytes && bytes->size() <= kMaxImageBytes) {
                        outcome.bytes = std::move(*bytes);
                        record->image->data.reset();
                        outcome.record = std::move(record->image);
                    }
                }
            }
            anchor->post(expected,
                         [expected, outcome = std::move(outcome)](RelayClient& client) mutable {
                             client.downloadAnswered(expected, std::move(outcome));
                         });
        });
}

void RelayClient::downloadAnswered(Uuid expected, DownloadOutcome outcome) {
    task_.reset();
    if (outcome.response && outcome.response->status == 404) {
        start();
        return;
    }
    if (!outcome.record || outcome.record->at <= lastSeenAt_) {
        retry();
        return;
    }
    // The slot stays taken until the conversion is back: one download at a time, whole.
    converting_ = true;
    worker_->run([anchor = anchor_, expected, convert = convert_, bytes = std::move(outcome.bytes),
                  conversion = Conversion{std::move(*outcome.record), std::nullopt,
                                          std::move(outcome.newTag)}]() mutable {
        conversion.png = (*convert)(bytes);
        anchor->post(expected, [conversion = std::move(conversion)](RelayClient& client) mutable {
            client.converted(std::move(conversion));
        });
    });
}

void RelayClient::converted(Conversion conversion) {
    converting_ = false;
    if (!conversion.png) {
        settleUnusable(conversion.record.at, std::move(conversion.newTag));
        return;
    }
    if (!onImage) {
        retry();
        return;
    }
    const RelayImage& image = conversion.record;
    const std::shared_ptr<Anchor> anchor = anchor_;
    const Uuid before = generation_;
    const auto deliver = onImage;
    const bool taken = deliver(image, *conversion.png);
    if (anchor->client() == nullptr || generation_ != before) {
        return;
    }
    if (!taken) {
        retry();
        return;
    }
    lastImageAt_ = image.at;
    lastSeenAt_ = image.at;
    etag_ = std::move(conversion.newTag);
    failures_.reset();
    continuePolling();
}

// Bytes that arrived whole and well-formed but are no image we can convert fail the same way
// every time: the record is seen, and only a newer one is fetched.
void RelayClient::settleUnusable(std::int64_t at, std::optional<std::string> newTag) {
    lastSeenAt_ = at;
    etag_ = std::move(newTag);
    failures_.reset();
    if (!notify(onStatus, kUnusable)) {
        return;
    }
    continuePolling();
}

} // namespace fernpaste
