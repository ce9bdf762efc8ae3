/*
 * Pairs with a relay and fetches its images: a POST obtains a code, conditional polls read the
 * latest metadata, and a newer image leads to a download. An event stream runs beside this and
 * only prompts earlier polls. HTTP completions decode on their own copies and post the outcome to
 * the main loop, where the client's state is changed. task_ holds the one request in flight, and a
 * posted outcome is dropped if the client is gone or generation_ has changed. Callbacks may stop,
 * restart or destroy the client, so the code after one checks before it goes on.
 */
#include "relay/RelayClient.h"

#include "relay/image/ClipboardPNG.h"
#include "relay/net/CurlHttpSession.h"
#include "relay/wire/Base64.h"
#include "relay/wire/PairingCode.h"
#include "relay/wire/RelayUrls.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace fernpaste {

namespace {

constexpr double kRequestIdleTimeout = 60.0;
constexpr double kSharedIdleTimeout = 15.0;
constexpr double kSharedTotalTimeout = 30.0;
constexpr double kMaxBackoff = 30.0;
constexpr std::int64_t kFailureCap = 5;
// Applies to the decoded image, not to its base64 text, which is about a third longer.
constexpr std::size_t kMaxImageBytes = 8'388'608;

const std::string kCreating = "正在创建配对码…";
const std::string kWaiting = "等待手机发送";
const std::string kRetrying = "连接暂时失败，正在重试…";
const std::string kRecovered = "连接已恢复，等待新图片";

// Doubles with each failure: an interval of 2 seconds gives 2, 4, 8, 16 and then 30 instead of 32.
// The count must be at least 1, so callers raise it before asking.
double backoff(double interval, std::int64_t failures) {
    return std::min(interval * std::ldexp(1.0, static_cast<int>(failures - 1)), kMaxBackoff);
}

bool validOrigin(const std::string& origin) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        // The searches start behind the scheme, whose own slashes would otherwise count as a path.
        if (origin.starts_with(scheme) && origin.size() > scheme.size() && !origin.ends_with('/') &&
            origin.find_first_of(" \t\r\n?#", scheme.size()) == std::string::npos &&
            origin.find('/', scheme.size()) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// The client behind a weak reference, or nullptr. Owns nothing while the caller runs, so a
// callback that releases the client is noticed by everyone holding a reference.
RelayClient* current(const std::weak_ptr<RelayClient* const>& alive) {
    const auto self = alive.lock();
    return self ? *self : nullptr;
}

} // namespace

// What a poll hands to the main loop: the result for its status and headers, and the record, empty
// when the body was missing or could not be decoded.
struct RelayClient::PollOutcome {
    net::HttpResult result;
    std::optional<LatestResponse> record;
};

// delivery is set only when every step up to the conversion worked. The response is kept apart
// from it so that a 404 can be told from other failures, and newTag carries the poll's tag until
// the image has been taken.
struct RelayClient::DownloadOutcome {
    std::optional<net::HttpResponse> response;
    std::optional<std::pair<RelayImage, std::vector<std::uint8_t>>> delivery;
    std::optional<std::string> newTag;
};

RelayClient::Configuration RelayClient::defaultConfiguration(net::MainLoop& loop) {
    Configuration configuration;
    configuration.loop = &loop;
    configuration.makeSession = [](const net::SessionOptions& options) {
        return net::makeCurlSession(options);
    };
    configuration.convert = &RelayClient::clipboardPNG;
    return configuration;
}

std::optional<std::vector<std::uint8_t>>
RelayClient::clipboardPNG(std::span<const std::uint8_t> bytes) {
    return image::clipboardPNG(bytes);
}

// convert_ is shared so that a download's completion can hold it without touching the client.
// self_ is the only lasting strong reference to its pointer, so the weak copies expire with the
// client.
RelayClient::RelayClient(std::string origin, Configuration configuration, double interval,
                         bool eventsEnabled, double fallbackInterval)
    : origin_(std::move(origin)), loop_(configuration.loop),
      makeSession_(std::move(configuration.makeSession)),
      convert_(std::make_shared<const Converter>(configuration.convert
                                                     ? std::move(configuration.convert)
                                                     : Converter(&RelayClient::clipboardPNG))),
      streamIdleTimeout_(configuration.streamIdleTimeout), interval_(interval),
      fallbackInterval_(fallbackInterval), eventsEnabled_(eventsEnabled),
      generation_(Uuid::random()), self_(std::make_shared<RelayClient* const>(this)) {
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
}

// Outcomes already posted to the loop may outlive the client; they find the weak reference expired
// and do nothing.
RelayClient::~RelayClient() {
    stop();
    session_->invalidateAndCancel();
    // Waits for the session's thread, so no completion is still running on our behalf.
    session_.reset();
}

double RelayClient::nextDelay() const {
    return nextDelay_;
}

const std::string& RelayClient::pairUrl() const {
    return pairUrl_;
}

// True when the caller may go on; a missing callback counts as that. False means the callback
// destroyed the client or called stop or start. Both checks rest on locals taken beforehand, and
// expiry is tested first, because generation_ cannot be read once the client is gone.
template <typename Callback, typename... Args>
bool RelayClient::notify(const Callback& callback, const Args&... args) {
    if (!callback) {
        return true;
    }
    const Alive alive = self_;
    const Uuid before = generation_;
    // A copy: the callback may replace itself while it runs.
    const Callback call = callback;
    call(args...);
    return !alive.expired() && generation_ == before;
}

void RelayClient::stop() {
    // A completion that still arrives after the cancel below carries the old generation and is
    // refused.
    generation_ = Uuid::random();
    timer_.reset();
    sseReconnectTimer_.reset();
    if (sseConnection_) {
        sseConnection_->cancel();
        sseConnection_.reset();
    }
    sseConnectionID_.reset();
    sseConnected_ = false;
    sseFailures_ = 0;
    eventPending_ = false;
    if (task_) {
        task_->cancel();
        task_.reset();
    }
}

void RelayClient::start() {
    stop();
    // Nothing of the earlier pairing may remain: an old tag could turn the first poll into a 304,
    // and an old lastImageAt_ could hide an image of the new session.
    code_.clear();
    pairUrl_.clear();
    etag_.reset();
    lastImageAt_ = 0;
    failures_ = 0;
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
    // The completion captures no client pointer, only a weak reference to be checked on the main
    // loop. The loop is a plain pointer and must outlive the session.
    task_ = session_->dataTask(
        std::move(request), [loop = loop_, alive = Alive(self_), expected](net::HttpResult result) {
            std::optional<std::string> code;
            std::optional<std::string> pairUrl;
            if (result.body) {
                if (auto decoded = decodeSessionResponse(*result.body)) {
                    code = std::move(decoded->code);
                    pairUrl = std::move(decoded->pairUrl);
                }
            }
            loop->post([alive, expected, result = std::move(result), code = std::move(code),
                        pairUrl = std::move(pairUrl)] {
                RelayClient* const self = current(alive);
                if (!self || self->generation_ != expected) {
                    return;
                }
                self->sessionCreated(result, code, pairUrl);
            });
        });
}

void RelayClient::sessionCreated(const net::HttpResult& result,
                                 const std::optional<std::string>& code,
                                 const std::optional<std::string>& pairUrl) {
    task_.reset();
    // A 201 without a well-formed code is a failure too. code_ is still empty then, so the retry
    // timer leads back to createSession and not to poll.
    if (result.error || !result.response || result.response->status != 201 || !code ||
        !wire::isPairingCode(*code)) {
        retry();
        return;
    }
    code_ = *code;
    pairUrl_ = wire::pairingLink(origin_, code_, pairUrl);
    failures_ = 0;
    if (!notify(onSession, code_) || !notify(onStatus, kWaiting)) {
        return;
    }
    // connectEvents leaves task_ alone, so the poll after it finds the slot free and starts at
    // once.
    connectEvents();
    poll();
}

// Replaces the pending timer, so at most one poll or session attempt is waiting.
void RelayClient::schedule(double delay) {
    nextDelay_ = delay;
    timer_.reset();
    timer_ = loop_->after(delay, [alive = Alive(self_)] {
        if (RelayClient* const self = current(alive)) {
            self->timerFired();
        }
    });
}

void RelayClient::timerFired() {
    timer_.reset();
    if (!code_.empty()) {
        poll();
    } else if (!task_) {
        createSession();
    }
}

void RelayClient::poll() {
    if (task_ || code_.empty()) {
        return;
    }
    // Cleared before the request goes out: an event that comes during it sets the flag again, and
    // continuePolling then polls once more without waiting.
    eventPending_ = false;
    timer_.reset();
    const Uuid expected = generation_;
    net::HttpRequest request;
    request.url = wire::latestMetaUrl(origin_, code_);
    request.idleTimeout = kRequestIdleTimeout;
    // The tag belongs to the last record fully dealt with. While there is none, as after start,
    // the poll asks for the full record.
    if (etag_) {
        request.headers.emplace_back("If-None-Match", *etag_);
    }
    task_ = session_->dataTask(
        std::move(request), [loop = loop_, alive = Alive(self_), expected](net::HttpResult result) {
            PollOutcome outcome;
            if (result.body) {
                outcome.record = decodeLatestResponse(*result.body);
            }
            outcome.result = std::move(result);
            loop->post([alive, expected, outcome = std::move(outcome)]() mutable {
                RelayClient* const self = current(alive);
                if (!self || self->generation_ != expected) {
                    return;
                }
                self->pollAnswered(expected, std::move(outcome));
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
    // Tested before the error, so a 404 counts even if the transfer broke off after the headers.
    // The code is of no more use then, and start pairs anew.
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
    // Only a strictly later time leads to a download: with lastImageAt_ at 100, a record at 100 is
    // passed over. The tag travels with the download and is not stored yet, because after a
    // failure the next poll must get this record again and not a 304.
    if (image && lastImageAt_ < image->at) {
        download(expected, std::move(tag));
        return;
    }
    // The tag first: a status callback that restarts the client must find it cleared.
    etag_ = std::move(tag);
    if (!recovered() || (image && !notify(onMetadata, *image))) {
        return;
    }
    continuePolling();
}

// An event noted during the last request is answered with a poll at once. Otherwise the wait
// depends on the stream: with the default settings 10 seconds while it is connected, 2 seconds
// without it.
void RelayClient::continuePolling() {
    if (eventPending_) {
        eventPending_ = false;
        poll();
    } else {
        schedule(sseConnected_ ? fallbackInterval_ : interval_);
    }
}

// An event noted during the failed request does not shorten this wait, but one that arrives while
// waiting does, through streamImage.
void RelayClient::retry() {
    failures_ = std::min(failures_ + 1, kFailureCap);
    if (!notify(onStatus, kRetrying)) {
        return;
    }
    schedule(backoff(interval_, failures_));
}

// Silent unless failures came before, so ordinary polls do not repeat the status. The count is
// cleared ahead of the callback, after which the client may no longer exist. The result has the
// same meaning as that of notify.
bool RelayClient::recovered() {
    if (failures_ < 1) {
        return true;
    }
    failures_ = 0;
    return notify(onStatus, lastImageAt_ > 0 ? kRecovered : kWaiting);
}

void RelayClient::connectEvents() {
    if (!eventsEnabled_ || code_.empty() || sseConnection_) {
        return;
    }
    const Uuid expected = generation_;
    // The generation stays the same across reconnects, so the id tells one stream from the next: a
    // late signal of an ended stream must not change the state of its successor.
    const Uuid id = Uuid::random();
    sseConnectionID_ = id;

    // Each signal hops to the main thread and is dropped there unless it still belongs to
    // this client, generation, room and connection.
    auto relay = [loop = loop_, alive = Alive(self_), expected, code = code_,
                  id](void (RelayClient::*handler)()) {
        loop->post([alive, expected, code, id, handler] {
            RelayClient* const self = current(alive);
            if (!self) {
                return;
            }
            RelayClient& client = *self;
            if (client.generation_ != expected || client.code_ != code ||
                client.sseConnectionID_ != id) {
                return;
            }
            (client.*handler)();
        });
    };
    SSEConnection::Handlers handlers;
    handlers.onReady = [relay] { relay(&RelayClient::streamReady); };
    // The image in the event is ignored. It only prompts a poll, so records, tags and times come
    // in by a single path.
    handlers.onImage = [relay](const RelayImage&) { relay(&RelayClient::streamImage); };
    handlers.onEnd = [relay] { relay(&RelayClient::streamEnded); };

    net::HttpRequest request;
    request.url = wire::eventsUrl(origin_, code_);
    request.idleTimeout = streamIdleTimeout_;
    sseConnection_ = std::make_unique<SSEConnection>(std::move(handlers));
    sseConnection_->start(makeSession_(net::SessionOptions{streamIdleTimeout_, 0.0}),
                          std::move(request));
}

void RelayClient::streamReady() {
    sseConnected_ = true;
    sseFailures_ = 0;
    sseReconnectTimer_.reset();
    if (!recovered()) {
        return;
    }
    // A shorter timer from before the stream was up may be pending, and this replaces it with the
    // long one. A running request needs no timer here, since its answer sets the next step.
    if (!task_) {
        schedule(fallbackInterval_);
    }
}

// A request in flight may have been answered before this image arrived, so the flag stays set for
// continuePolling. With no request running, the poll starts now.
void RelayClient::streamImage() {
    eventPending_ = true;
    if (!task_) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::streamEnded() {
    // Destroying the connection is possible here because its signal was posted to the loop and
    // does not run inside the connection's own callback.
    sseConnection_.reset();
    sseConnectionID_.reset();
    sseConnected_ = false;
    scheduleSSEReconnect();
    // Images sent while the stream was down raise no event, so a poll follows at once or right
    // after the running request.
    eventPending_ = true;
    if (!task_) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::scheduleSSEReconnect() {
    if (!eventsEnabled_ || code_.empty()) {
        return;
    }
    // Counted apart from failures_, so a relay without a working stream neither slows the polls
    // nor shows the retry status. streamReady and stop set it back to zero.
    sseFailures_ = std::min(sseFailures_ + 1, kFailureCap);
    sseReconnectDelay_ = backoff(interval_, sseFailures_);
    sseReconnectTimer_.reset();
    sseReconnectTimer_ = loop_->after(sseReconnectDelay_, [alive = Alive(self_)] {
        RelayClient* const self = current(alive);
        if (!self) {
            return;
        }
        RelayClient& client = *self;
        client.sseReconnectTimer_.reset();
        if (!client.code_.empty() && !client.sseConnection_) {
            client.connectEvents();
        }
    });
}

void RelayClient::download(Uuid expected, std::optional<std::string> newTag) {
    net::HttpRequest request;
    request.url = wire::latestUrl(origin_, code_);
    request.maxBody = net::kMaxBodyBytes;
    task_ = session_->dataTask(
        std::move(request), [loop = loop_, alive = Alive(self_), expected, convert = convert_,
                             newTag = std::move(newTag)](net::HttpResult result) mutable {
            // A transfer error, a missing record, an oversized image and a failed conversion all
            // end the same way: delivery stays empty and the main loop retries.
            DownloadOutcome outcome;
            outcome.response = std::move(result.response);
            outcome.newTag = std::move(newTag);
            // Everything heavy happens here, off the main thread.
            if (!result.error && outcome.response && outcome.response->status == 200 &&
                result.body && result.body->size() <= net::kMaxBodyBytes) {
                auto record = decodeLatestResponseInPlace(*result.body);
                // Frees the body before base64 decoding and conversion add buffers of their own.
                result.body.reset();
                if (record && record->image && record->image->data) {
                    const std::string& data = *record->image->data;
                    // Sized from the text first, so an oversized image is never decoded.
                    const auto length = wire::decodedLength(data);
                    auto bytes = length && *length <= kMaxImageBytes ? wire::decodeBase64(data)
                                                                     : std::nullopt;
                    if (bytes && bytes->size() <= kMaxImageBytes) {
                        if (auto png = (*convert)(*bytes)) {
                            outcome.delivery.emplace(std::move(*record->image), std::move(*png));
                        }
                    }
                }
            }
            loop->post([alive, expected, outcome = std::move(outcome)]() mutable {
                RelayClient* const self = current(alive);
                if (!self || self->generation_ != expected) {
                    return;
                }
                self->downloadAnswered(std::move(outcome));
            });
        });
}

void RelayClient::downloadAnswered(DownloadOutcome outcome) {
    task_.reset();
    if (outcome.response && outcome.response->status == 404) {
        start();
        return;
    }
    // Without an onImage callback nobody can take the image, so it counts as a failure and its tag
    // is not stored.
    if (!outcome.delivery || !onImage) {
        retry();
        return;
    }
    const auto& [image, png] = *outcome.delivery;
    // The same checks as in notify, made by hand because notify discards the callback's return
    // value, which is needed here.
    const Alive alive = self_;
    const Uuid before = generation_;
    const auto deliver = onImage;
    const bool taken = deliver(image, png);
    if (alive.expired() || generation_ != before) {
        return;
    }
    if (!taken) {
        retry();
        return;
    }
    // Time and tag move forward only for an image that was taken; after a refusal the retry finds
    // the record new again. The time is that of the downloaded record, which may be later than the
    // polled one. The older tag then brings a full answer to the next poll, but the equal time
    // prevents a second delivery.
    lastImageAt_ = image.at;
    etag_ = std::move(outcome.newTag);
    // Unlike recovered, this sends no status after earlier failures.
    failures_ = 0;
    continuePolling();
}

} // namespace fernpaste
