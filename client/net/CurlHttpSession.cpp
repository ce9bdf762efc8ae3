/*
 * Runs HTTP requests through one libcurl multi handle on a dedicated network thread. The calling
 * thread builds a Transfer with its easy handle and queues it under the mutex. The loop in run()
 * takes the queue, drives the transfers, and moves each finished, failed or cancelled one out of
 * libcurl before its completion runs. Meanwhile libcurl's callbacks fill in the head, body and
 * stall state of the transfer they are given. Other threads steer the loop by setting flags and
 * waking it, so a transfer under way is handled by the network thread alone.
 */
#include "client/net/CurlHttpSession.h"

#include "base/Mutex.h"
#include "client/net/HttpText.h"
#include "client/net/RedirectRule.h"
#include "client/net/ResponseHead.h"
#include "client/net/StallRule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <curl/curl.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fernpaste::net {

namespace {

using Clock = std::chrono::steady_clock;

// Sessions may be created on several threads at once; call_once makes the later ones wait until
// libcurl's global state is ready.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cap keeps a huge limit from overflowing the clock's integer ticks. Ten years is about
// 3.15e17 nanoseconds, well under the 9.2e18 that 64 bits hold, which also leaves room to add it
// to the current time.
Clock::duration toClockDuration(Seconds limit) {
    constexpr Seconds kLongest{10.0 * 365 * 24 * 3600};
    return std::chrono::duration_cast<Clock::duration>(std::min(limit, kLongest));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlTask final : public HttpTask {
public:
    explicit CurlTask(std::weak_ptr<detail::CurlEngine> engine) : engine_(std::move(engine)) {}
    void cancel() override;
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    // Weak, so that a task handle the caller keeps does not keep the engine alive. Once the engine
    // is gone, cancel() just sets the flag.
    std::weak_ptr<detail::CurlEngine> engine_;
    std::atomic<bool> cancelled_{false};
};

// One request from creation to its last callback. Built on the caller's thread, then owned
// by the network thread alone.
struct Transfer {
    enum class Kind { data, stream };

    Kind kind = Kind::data;
    std::string url; // as asked for: the base of every redirect rule
    std::shared_ptr<CurlTask> task;
    std::size_t maxBody = kMaxBodyBytes;
    std::function<void(HttpResult)> completion;
    StreamHandlers handlers;

    std::unique_ptr<CURL, EasyDeleter> easy;
    // libcurl keeps a pointer to this list instead of copying it, so the transfer has to own it
    // for as long as the request can run.
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    char errorText[CURL_ERROR_SIZE] = {};

    // The head being received; interim and redirect heads are dropped when they end.
    ResponseHead head;
    // Its presence also marks the final head as complete: later header lines count as trailers,
    // and body bytes are accepted only once it is set.
    std::optional<HttpResponse> response;
    std::string body;

    // Set by our own checks; takes precedence over libcurl's result.
    std::optional<std::string> failure;
    CURLcode curlResult = CURLE_OK;

    StallRule stall{Clock::duration::zero(), std::nullopt};

    void touch(std::size_t bytes = 0) { stall.progress(Clock::now(), bytes); }
    // The first reason wins. After "response refused", for example, the aborted callback makes
    // libcurl report a write error too, and error() still returns the refusal.
    void fail(std::string reason) {
        if (!failure) {
            failure = std::move(reason);
        }
    }
    std::optional<std::string> error() const {
        if (failure) {
            return failure;
        }
        if (curlResult != CURLE_OK) {
            std::string text = curl_easy_strerror(curlResult);
            if (errorText[0] != '\0') {
                text += ": ";
                text += errorText;
            }
            return text;
        }
        if (!response) {
            return std::string("no response");
        }
        return std::nullopt;
    }

    // Called by run() once the transfer has left libcurl. A stream task has had its data already
    // and gets just the outcome. A data task gets its body only on success, and an empty body
    // leaves the result's body absent.
    void deliver() {
        if (kind == Kind::stream) {
            if (handlers.onComplete) {
                handlers.onComplete(error());
            }
            return;
        }
        HttpResult result;
        result.error = error();
        result.response = std::move(response);
        if (!result.error && !body.empty()) {
            // Without a Content-Length the reservation above never happened.
            if (body.capacity() - body.size() < kBodyPadding) {
                body.reserve(body.size() + kBodyPadding);
            }
            result.body = std::move(body);
        }
        if (completion) {
            completion(std::move(result));
        }
    }

    void headEnded();
};

Transfer& transferOf(void* userdata) {
    return *static_cast<Transfer*>(userdata);
}

// Reserves the body buffer once for a known length, bounded by the cap. A declared length of 1000
// reserves 1064 bytes; 20000000 under the default cap reserves 12582976. An unknown length stays
// at -1 and reserves nothing, and the excluded statuses carry no body.
void Transfer::headEnded() {
    response = head.take();
    const long status = response->status;
    if (kind == Kind::data && status != 204 && status != 304) {
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
            const auto expected = std::min(static_cast<std::size_t>(length), maxBody);
            body.reserve(expected + kBodyPadding);
        }
    }
}

// libcurl calls this once per header line and aborts the transfer when the return value differs
// from the line's length. That is why each refusal records its reason first and then returns 0.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
    Transfer& t = transferOf(userdata);
    const size_t length = size * count;
    t.touch();
    if (t.task->cancelled()) {
        t.fail("cancelled");
        return 0;
    }
    if (t.response) { // trailers
        return length;
    }
    switch (t.head.feed(std::string_view(data, length))) {
    case ResponseHead::Step::more:
    case ResponseHead::Step::interim:
        return length;
    case ResponseHead::Step::redirect:
        // Refused before libcurl makes the next request.
        if (!redirectAllowed(t.url, t.head.location())) {
            t.fail("redirect leaves the origin's host");
            return 0;
        }
        return length;
    case ResponseHead::Step::complete:
        t.headEnded();
        if (t.kind == Transfer::Kind::stream && t.handlers.onResponse &&
            !t.handlers.onResponse(*t.response)) {
            t.fail("response refused");
            return 0;
        }
        return length;
    }
    return length;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* userdata) {
    Transfer& t = transferOf(userdata);
    const size_t length = size * count;
    // Body bytes are passed on to the stall rule, while header lines above report progress with a
    // count of zero.
    t.touch(length);
    if (t.task->cancelled()) {
        t.fail("cancelled");
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t.response) {
        t.fail("body without a response head");
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.kind == Transfer::Kind::stream) {
        if (t.handlers.onData && length > 0) {
            t.handlers.onData(std::string_view(data, length));
        }
        return length;
    }
    // Compares the chunk with the room left, in a form that cannot wrap below zero. With a cap of
    // 100 and 90 bytes held, a chunk of 10 fits and one of 11 fails.
    if (length > t.maxBody - std::min(t.maxBody, t.body.size())) {
        t.fail("response body over " + std::to_string(t.maxBody) + " bytes");
        // The recorded failure already keeps the body from being delivered; this gives its memory
        // back early.
        t.body.clear();
        t.body.shrink_to_fit();
        return CURL_WRITEFUNC_ERROR;
    }
    t.body.append(data, length);
    return length;
}

} // namespace

namespace detail {

// Shared between the session and its network thread. The thread's own reference keeps the engine,
// and with it the multi handle, in existence until run() has returned.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
public:
    explicit CurlEngine(const SessionOptions& options) : options_(options) {
        initCurlOnce();
        // May yield null; run() then fails each submitted transfer with "out of resources" instead
        // of handing it to libcurl.
        multi_ = curl_multi_init();
    }
    ~CurlEngine() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the engine.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Any thread.
    void wake() {
        // curl_multi_wakeup may be called from another thread while the loop polls. A wake-up sent
        // before the poll begins makes that poll return at once, so it is not lost.
        if (multi_ != nullptr) {
            curl_multi_wakeup(multi_);
        }
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            const base::MutexLock lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        wake();
    }

    void invalidate() {
        {
            const base::MutexLock lock(mutex_);
            invalidated_ = true;
        }
        wake();
    }

    // Called by the session's destructor: never joins from the network thread itself.
    void shutDown() {
        {
            const base::MutexLock lock(mutex_);
            invalidated_ = true;
            stopping_ = true;
        }
        wake();
        // A thread cannot join itself, so when a callback destroys the session the thread is
        // detached and finishes the loop alone. Leaving it joinable would terminate the program
        // when the std::thread is destroyed.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::unique_ptr<Transfer> makeTransfer(HttpRequest request, Transfer::Kind kind);

private:
    void run();
    void detach(Transfer& transfer);
    std::unique_ptr<Transfer> retire(const Transfer* transfer);
    int waitMilliseconds() const;

    const SessionOptions options_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    base::Mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> incoming_ GUARDED_BY(mutex_);
    bool invalidated_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;

    std::vector<std::unique_ptr<Transfer>> active_; // network thread only
};

// Works on the new transfer and the constant options, so it needs no lock. Problems are recorded
// in the transfer rather than thrown: it is still submitted, and the caller hears of the error
// through the usual completion on the network thread.
std::unique_ptr<Transfer> CurlEngine::makeTransfer(HttpRequest request, Transfer::Kind kind) {
    auto t = std::make_unique<Transfer>();
    t->kind = kind;
    t->url = request.url;
    t->task = std::make_shared<CurlTask>(weak_from_this());
    t->maxBody = request.maxBody;
    const Seconds idle = request.idleTimeout.value_or(options_.idleTimeout);
    t->stall = StallRule(idle > Seconds::zero() ? toClockDuration(idle) : Clock::duration::zero(),
                         request.rateFloor);
    const Seconds total = request.totalTimeout.value_or(options_.totalTimeout);

    // Checked before any header line is built, because libcurl sends custom methods and header
    // lines as they are given.
    const bool methodOk = isToken(request.method);
    const bool headersOk = std::ranges::all_of(request.headers, [](const auto& header) {
        return isToken(header.first) && isSafeHeaderValue(header.second);
    });
    CURL* const easy = curl_easy_init();
    t->easy.reset(easy);
    if (easy == nullptr || !methodOk || !headersOk) {
        t->fail(easy == nullptr ? "out of resources" : "malformed request");
        return t;
    }

    curl_slist* list = nullptr;
    const auto add = [&list](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so the old
        // pointer is kept and can still be freed.
        if (curl_slist* const grown = curl_slist_append(list, line.c_str())) {
            list = grown;
            return true;
        }
        return false;
    };
    bool listOk = true;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        listOk = listOk && add(value.empty() ? name + ";" : name + ": " + value);
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsFor(request.url).c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Signals are process-wide and unsuited to time-outs in a program with several threads. run()
    // blocks SIGPIPE as the counterpart to this option.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    // Keeps a proxy's answer to CONNECT away from onHeaderLine, which would otherwise take it for
    // the response head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // This and the userdata options below store raw addresses inside the Transfer. They stay valid
    // because the queues move the unique_ptr, not the object it points to.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    if (total > Seconds::zero()) {
        // Rounded up because libcurl reads 0 as no limit: 0.4 ms becomes 1, not 0.
        const double ms = std::ceil(
            std::chrono::duration<double, std::milli>(std::min(total, Seconds{1.0e9})).count());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // An explicit empty body; without the fields and size, libcurl would ask its read callback
        // for data to post.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        // No body, so no form content type either.
        listOk = listOk && add("Content-Type:");
    } else if (request.method == "HEAD") {
        // Setting HEAD as a custom method would change just the word sent, and libcurl would still
        // wait for a body.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Handed over before the check below, so that a partly built list is freed with the transfer
    // as well.
    t->headerList.reset(list);
    if (!listOk) {
        t->fail("out of resources");
        return t;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return t;
}

// Has to happen before the Transfer is destroyed, since its deleter cleans up the easy handle,
// which must leave the multi handle first.
void CurlEngine::detach(Transfer& transfer) {
    curl_multi_remove_handle(multi_, transfer.easy.get());
}

// Takes a transfer out of libcurl's hands and out of active_.
std::unique_ptr<Transfer> CurlEngine::retire(const Transfer* transfer) {
    const auto it =
        std::ranges::find_if(active_, [transfer](const auto& t) { return t.get() == transfer; });
    if (it == active_.end()) {
        return nullptr;
    }
    auto owned = std::move(*it);
    active_.erase(it);
    detach(*owned);
    return owned;
}

// Picks the sooner of libcurl's own timer and the nearest stall deadline. With libcurl asking for
// 500 ms and a deadline 120.3 ms away the result is 121; an overdue deadline gives 0. With
// neither, the wait is INT_MAX and a wake-up has to end it.
int CurlEngine::waitMilliseconds() const {
    long curlWait = -1;
    curl_multi_timeout(multi_, &curlWait);
    long wait = curlWait < 0 ? long{INT_MAX} : curlWait;
    const auto now = Clock::now();
    for (const auto& t : active_) {
        if (const auto deadline = t->stall.deadline()) {
            const auto left = std::chrono::duration<double, std::milli>(*deadline - now).count();
            // Rounded up, so that the wake-up finds the deadline passed instead of spinning.
            wait = std::min(wait, static_cast<long>(std::max(0.0, std::ceil(left))));
        }
    }
    return static_cast<int>(std::min(wait, long{INT_MAX}));
}

void CurlEngine::run() {
    // Told not to use signals, libcurl leaves SIGPIPE alone: a peer that closes a kept-alive
    // connection must cost an EPIPE on this thread, not the process, whoever links us.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
        // The shared state is copied out under the lock, so that neither libcurl nor user
        // callbacks run while it is held.
        std::vector<std::unique_ptr<Transfer>> fresh;
        bool invalidated = false;
        bool stopping = false;
        {
            const base::MutexLock lock(mutex_);
            fresh.swap(incoming_);
            invalidated = invalidated_;
            stopping = stopping_;
        }

        std::vector<std::unique_ptr<Transfer>> finished;
        for (auto& t : fresh) {
            // A transfer that failed in makeTransfer passes through here too; fail() keeps its
            // earlier reason, and the check below keeps it away from libcurl.
            if (multi_ == nullptr) {
                t->fail("out of resources");
            } else if (invalidated) {
                t->fail("session invalidated");
            } else if (t->task->cancelled()) {
                t->fail("cancelled");
            }
            if (!t->failure) {
                // The idle clock starts on admission, so time spent in the queue does not count
                // against the request.
                t->stall.start(Clock::now());
                if (curl_multi_add_handle(multi_, t->easy.get()) == CURLM_OK) {
                    active_.push_back(std::move(t));
                    continue;
                }
                t->fail("out of resources");
            }
            finished.push_back(std::move(t));
        }

        // The loop ends only with nothing left to deliver. The queue is looked at again under the
        // lock because a callback or another thread may have submitted since it was taken; such a
        // transfer gets one more round and fails as invalidated.
        if (stopping && active_.empty() && finished.empty()) {
            const base::MutexLock lock(mutex_);
            if (incoming_.empty()) {
                break;
            }
            continue;
        }

        // Cancellations first, so that nothing more of a cancelled task arrives.
        for (auto it = active_.begin(); it != active_.end();) {
            Transfer& t = **it;
            if (invalidated || t.task->cancelled()) {
                t.fail("cancelled");
                detach(t);
                finished.push_back(std::move(*it));
                it = active_.erase(it);
            } else {
                ++it;
            }
        }

        if (!active_.empty()) {
            int running = 0;
            // onHeaderLine, onBodyBytes and through them the stream handlers run inside this call,
            // where libcurl does not allow handles to be added or removed. Requests and
            // cancellations made there therefore wait in the queue or a flag for the next round.
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* const message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                // Copied out before retire(), because removing the easy handle invalidates the
                // message.
                CURL* const easy = message->easy_handle;
                const CURLcode result = message->data.result;
                char* userdata = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &userdata);
                if (auto done = retire(static_cast<Transfer*>(static_cast<void*>(userdata)))) {
                    done->curlResult = result;
                    finished.push_back(std::move(done));
                }
            }
            // Stall checks follow the retiring of completed transfers, so one that finished in
            // this round is not failed as idle.
            const auto now = Clock::now();
            for (auto it = active_.begin(); it != active_.end();) {
                Transfer& t = **it;
                const StallRule::Verdict verdict = t.stall.check(now);
                if (verdict != StallRule::Verdict::moving) {
                    t.fail(verdict == StallRule::Verdict::idle ? "idle time-out"
                                                               : "transfer too slow");
                    detach(t);
                    finished.push_back(std::move(*it));
                    it = active_.erase(it);
                } else {
                    ++it;
                }
            }
        }

        // User code runs here, with no lock held: it may submit, cancel, invalidate or even
        // destroy the session.
        for (auto& t : finished) {
            t->deliver();
            // Destroys the closures on this thread before the next completion runs, instead of
            // when the whole batch is done.
            t.reset();
        }
        if (!finished.empty()) {
            continue; // take what the callbacks asked for before sleeping
        }

        // Sleeps until a socket is ready, the wait runs out or wake() is called.
        curl_multi_poll(multi_, nullptr, 0, waitMilliseconds(), nullptr);
    }
}

} // namespace detail

namespace {

// The flag is set before the wake-up, so the woken loop finds it. The completion does not run
// here; the network thread delivers it.
void CurlTask::cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (const auto engine = engine_.lock()) {
        engine->wake();
    }
}

} // namespace

CurlHttpSession::CurlHttpSession(const SessionOptions& options)
    : engine_(std::make_shared<detail::CurlEngine>(options)) {
    engine_->start();
}

// After a detach, the engine outlives this object through the reference its thread holds.
CurlHttpSession::~CurlHttpSession() {
    engine_->shutDown();
}

std::shared_ptr<HttpTask> CurlHttpSession::dataTask(HttpRequest request,
                                                    std::function<void(HttpResult)> completion) {
    auto transfer = engine_->makeTransfer(std::move(request), Transfer::Kind::data);
    transfer->completion = std::move(completion);
    // Taken before submit(), after which the network thread may complete and destroy the transfer
    // at any moment.
    auto task = transfer->task;
    engine_->submit(std::move(transfer));
    return task;
}

std::shared_ptr<HttpTask> CurlHttpSession::streamTask(HttpRequest request,
                                                      StreamHandlers handlers) {
    auto transfer = engine_->makeTransfer(std::move(request), Transfer::Kind::stream);
    transfer->handlers = std::move(handlers);
    auto task = transfer->task;
    engine_->submit(std::move(transfer));
    return task;
}

// Returns without waiting for the cancelled completions. The flag is not cleared again, so later
// submissions complete with an error.
void CurlHttpSession::invalidateAndCancel() {
    engine_->invalidate();
}

std::unique_ptr<HttpSession> makeCurlSession(const SessionOptions& options) {
    return std::make_unique<CurlHttpSession>(options);
}

} // namespace fernpaste::net
