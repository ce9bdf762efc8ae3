/*
 * Takes a client through pairing and then keeps it polling, all on the main loop's thread. start()
 * clears the old room and asks for a session; a good reply sets the code, link, key and read
 * authorization, then opens the event stream and polls. Completions decode on the session's thread
 * and post through the anchor under the generation they began with, so replies that arrive after
 * stop() has replaced it are dropped. A poll leads to a download, another poll, a retry after a
 * back-off, or a new room. Where notify() returns false, the step ends without touching the client
 * again.
 */
#include "client/RelayClient.h"

#include "client/StatusText.h"
#include "client/net/CurlHttpSession.h"
#include "client/seal/RoomKey.h"
#include "client/wire/PairingCode.h"
#include "client/wire/ReadKey.h"
#include "client/wire/RelayUrls.h"

#include <stdexcept>
#include <utility>

// Construction, pairing and polling. The event stream is in RelayClientEvents.cpp, download
// and conversion in RelayClientDownload.cpp.

namespace fernpaste {

namespace {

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

// A poll's reply with its body already decoded on the session's thread, so the main thread only
// has to judge it. The record is empty when there was no body or it did not decode.
struct RelayClient::PollOutcome {
    net::HttpResult result;
    std::optional<LatestResponse> record;
};

RelayClient::Configuration RelayClient::defaultConfiguration(net::MainLoop& loop) {
    Configuration configuration;
    configuration.loop = &loop;
    configuration.makeSession = [](const net::SessionOptions& options) {
        return net::makeCurlSession(options);
    };
    configuration.makeWorker = &net::makeWorkerThread;
    configuration.convert = &RelayClient::clipboardPNG;
    configuration.convertArriving = &RelayClient::clipboardPNGArriving;
    return configuration;
}

// The initialisers run before the checks in the body, so the anchor is made only if there is a
// loop to bind it to. A missing converter or key maker gets a default, but a missing arriving
// converter stays null.
RelayClient::RelayClient(std::string origin, Configuration configuration, Options options)
    : origin_(std::move(origin)), loop_(configuration.loop),
      makeSession_(std::move(configuration.makeSession)),
      convert_(std::make_shared<const Converter>(configuration.convert
                                                     ? std::move(configuration.convert)
                                                     : Converter(&RelayClient::clipboardPNG))),
      convertArriving_(configuration.convertArriving ? std::make_shared<const ArrivingConverter>(
                                                           std::move(configuration.convertArriving))
                                                     : nullptr),
      makeRoomKey_(configuration.makeRoomKey ? std::move(configuration.makeRoomKey)
                                             : &seal::newRoomKey),
      streamIdleTimeout_(configuration.streamIdleTimeout), interval_(options.interval),
      fallbackInterval_(options.fallbackInterval), eventsEnabled_(options.eventsEnabled),
      sseFailures_(BackoffPolicy::startingAt(options.interval)), generation_(Uuid::random()),
      failures_(BackoffPolicy::startingAt(options.interval)),
      anchor_(loop_ != nullptr ? std::make_shared<Anchor>(*loop_, *this, generation_) : nullptr) {
    if (!validOrigin(origin_)) {
        throw std::invalid_argument("relay origin must be http(s)://host without a path");
    }
    if (loop_ == nullptr || !makeSession_) {
        throw std::invalid_argument("relay client needs a main loop and a session maker");
    }
    session_ = makeSession_(
        net::SessionOptions{defaults::kSharedIdleTimeout, defaults::kSharedTotalTimeout});
    if (!session_) {
        throw std::invalid_argument("session maker gave no session");
    }
    worker_ = configuration.makeWorker ? configuration.makeWorker() : net::makeWorkerThread();
    if (!worker_) {
        throw std::invalid_argument("worker maker gave no worker");
    }
}

// The order matters. The anchor forgets the client before the session is cancelled, so completions
// set off by the cancelling post nothing to the loop. The anchor is not null here, because a
// constructor that threw never leads to this destructor.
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

// Also fine when nothing is running, as start() relies on. The code, link, key and novelty stay as
// they were; only start() clears them.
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
    // A conversion still running is not waited for; the new generation drops its result.
    slot_.cancel();
}

// Begins again with a new room, whatever state the client was in. Novelty goes back to zero, so
// records of the old room cannot make an image in the new one look old.
void RelayClient::start() {
    mainThread_.check();
    stop();
    code_.clear();
    pairUrl_.clear();
    roomKey_.reset();
    readAuthorization_.reset();
    novelty_.reset();
    failures_.reset();
    // A callback may itself restart or release the client, so nothing more is done here once
    // notify() says no.
    if (!notify(onStatus, status::kCreating)) {
        return;
    }
    createSession();
}

// Reached from start(), and from the timer for as long as no room has been made.
void RelayClient::createSession() {
    const Uuid expected = generation_;
    net::HttpRequest request;
    request.url = wire::sessionUrl(origin_);
    request.method = "POST";
    request.idleTimeout = defaults::kRequestIdleTimeout;
    slot_.begin(RequestSlot::State::creating,
                session_->dataTask(
                    std::move(request), [anchor = anchor_, expected](net::HttpResult result) {
                        std::optional<SessionResponse> reply;
                        if (result.body) {
                            reply = decodeSessionResponse(*result.body);
                        }
                        anchor->post(expected, [result = std::move(result),
                                                reply = std::move(reply)](RelayClient& client) {
                            client.sessionCreated(result, reply);
                        });
                    }));
}

void RelayClient::sessionCreated(const net::HttpResult& result,
                                 const std::optional<SessionResponse>& reply) {
    slot_.finish();
    // Any other answer counts as a failure. The code is still empty then, so the retry timer asks
    // for a session again instead of polling.
    if (result.error || !result.response || result.response->status != 201 || !reply ||
        !wire::isPairingCode(reply->code)) {
        retry();
        return;
    }
    // A fresh key for every room; the link carries it in its fragment, which the relay never
    // sees.
    roomKey_ = makeRoomKey_();
    // Checked before the code is set: without a key the whole pairing is tried again, and no room
    // is shown or polled.
    if (!roomKey_) {
        retry();
        return;
    }
    code_ = reply->code;
    pairUrl_ = seal::linkWithKey(wire::pairingLink(reply->pairUrl), *roomKey_);
    readAuthorization_ = wire::readAuthorization(reply->readKey);
    failures_.reset();
    if (!notify(onSession, code_) || !notify(onStatus, status::kWaiting)) {
        return;
    }
    // The first poll goes out at once, and its answer sets up the next one. Polling does not
    // depend on the event stream being connected.
    connectEvents();
    poll();
}

void RelayClient::authorize(net::HttpRequest& request) const {
    if (readAuthorization_) {
        request.headers.emplace_back("Authorization", *readAuthorization_);
    }
}

// Replaces a timer already set, so at most one is pending.
void RelayClient::schedule(Seconds delay) {
    nextDelay_ = delay;
    timer_.reset();
    // Timers carry no generation: stop() invalidates them.
    timer_ = loop_->after(delay, [anchor = anchor_] {
        if (RelayClient* const client = anchor->owner()) {
            client->timerFired();
        }
    });
}

void RelayClient::timerFired() {
    timer_.reset();
    // An empty code means pairing has not succeeded yet, so the timer was set by a failed session
    // request. poll() checks for a busy slot itself.
    if (!code_.empty()) {
        poll();
    } else if (!slot_.busy()) {
        createSession();
    }
}

// Does nothing while another request holds the slot or there is no room. The pending event is
// cleared only after that check, so one noted during a request is still there when
// continuePolling() looks.
void RelayClient::poll() {
    if (slot_.busy() || code_.empty()) {
        return;
    }
    eventPending_ = false;
    timer_.reset();
    const Uuid expected = generation_;
    net::HttpRequest request;
    request.url = wire::latestMetaUrl(origin_, code_);
    request.idleTimeout = defaults::kRequestIdleTimeout;
    // With the tag of what has been seen, the relay can answer 304 without a body when nothing has
    // changed.
    if (const auto& tag = novelty_.tag()) {
        request.headers.emplace_back("If-None-Match", *tag);
    }
    authorize(request);
    slot_.begin(RequestSlot::State::polling,
                session_->dataTask(
                    std::move(request), [anchor = anchor_, expected](net::HttpResult result) {
                        PollOutcome outcome;
                        if (result.body) {
                            outcome.record = decodeLatestResponse(*result.body);
                        }
                        outcome.result = std::move(result);
                        anchor->post(expected, [expected, outcome = std::move(outcome)](
                                                   RelayClient& client) mutable {
                            client.pollAnswered(expected, std::move(outcome));
                        });
                    }));
}

void RelayClient::pollAnswered(Uuid expected, PollOutcome outcome) {
    // Freed before anything else, because the branches below may start another request and poll()
    // returns at once on a busy slot.
    slot_.finish();
    const net::HttpResult& result = outcome.result;
    if (!result.response) {
        retry();
        return;
    }
    const long status = result.response->status;
    // Tested before the transfer error, so a 404 whose body broke off still counts. The room is
    // not there any more, and start() pairs again with a new code and key.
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
    // Strictly newer: after a record at 100, another at 100 is old and one at 101 is fetched. The
    // tag goes along with the download and is not stored here; stored now, it could have later
    // polls answered 304 even if the download failed, and the image would be missed.
    if (image && novelty_.isNew(image->at)) {
        download(expected, std::move(tag));
        return;
    }
    // The tag first: a status callback that restarts the client must find it cleared.
    novelty_.revalidated(std::move(tag));
    if (!recovered()) {
        return;
    }
    // Metadata goes to the owner only for the image it holds; a settled unusable image (or
    // anything newer than the last delivery) is not that image.
    if (image && novelty_.isHeld(image->at) && !notify(onMetadata, *image)) {
        return;
    }
    continuePolling();
}

// An event that came in during the request is followed up at once. Otherwise the next poll waits
// 10 s by default while the event stream is connected, or 2 s without it. The slot must be free,
// or poll() would return with the flag cleared and no timer set.
void RelayClient::continuePolling() {
    if (eventPending_) {
        eventPending_ = false;
        poll();
    } else {
        schedule(sseConnected_ ? fallbackInterval_ : interval_);
    }
}

// The failure is counted before the delay is read, so even the first one waits a full interval.
void RelayClient::retry() {
    failures_.fail();
    if (!notify(onStatus, status::kRetrying)) {
        return;
    }
    schedule(failures_.delay());
}

// Returns true without a callback when there was no failure to recover from. False means the
// status callback ended this run, and the caller must stop there.
bool RelayClient::recovered() {
    if (failures_.failures() < 1) {
        return true;
    }
    failures_.reset();
    return notify(onStatus, novelty_.anyDelivered() ? status::kRecovered : status::kWaiting);
}

} // namespace fernpaste
