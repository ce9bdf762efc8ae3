/*
 * Offers bytes as the Wayland selection and tracks what the compositor does with the offer.
 * connect collects the globals, picks a protocol and opens a Session, a template written once for
 * both protocols. Session::write creates a source, requests the selection between two syncs and
 * dispatches events until the answer is in; the static listener callbacks update the attempt, the
 * selection state and the held sources meanwhile. Readers are served later from onSend, which
 * hands the pipe to writer threads, so the caller has to keep calling dispatch and flush after a
 * write.
 */
#include "desktop/wayland/DataControlClipboard.h"

#include "desktop/wayland/PipeWriters.h"
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

namespace fernpaste::wayland {

namespace {

// The two protocols have the same shape, so one implementation serves both through these.
#define FP_DATA_CONTROL_PROTOCOL(Name, p, kind, version)                                           \
    struct Name {                                                                                  \
        using Manager = p##_manager_v1;                                                            \
        using Device = p##_device_v1;                                                              \
        using Source = p##_source_v1;                                                              \
        using Offer = p##_offer_v1;                                                                \
        using DeviceListener = p##_device_v1_listener;                                             \
        using SourceListener = p##_source_v1_listener;                                             \
        using OfferListener = p##_offer_v1_listener;                                               \
        static constexpr DataControlClipboard::Protocol protocol = kind;                           \
        static constexpr std::uint32_t maxVersion = version;                                       \
        static const wl_interface* managerInterface() { return &p##_manager_v1_interface; }        \
        static Source* createSource(Manager* m) { return p##_manager_v1_create_data_source(m); }   \
        static Device* device(Manager* m, wl_seat* s) {                                            \
            return p##_manager_v1_get_data_device(m, s);                                           \
        }                                                                                          \
        static void destroy(Manager* m) { p##_manager_v1_destroy(m); }                             \
        static void destroy(Device* d) { p##_device_v1_destroy(d); }                               \
        static void destroy(Source* s) { p##_source_v1_destroy(s); }                               \
        static void destroy(Offer* o) { p##_offer_v1_destroy(o); }                                 \
        static void offer(Source* s, const char* mime) { p##_source_v1_offer(s, mime); }           \
        static void setSelection(Device* d, Source* s) { p##_device_v1_set_selection(d, s); }      \
        static void listen(Device* d, const DeviceListener* l, void* data) {                       \
            p##_device_v1_add_listener(d, l, data);                                                \
        }                                                                                          \
        static void listen(Source* s, const SourceListener* l, void* data) {                       \
            p##_source_v1_add_listener(s, l, data);                                                \
        }                                                                                          \
        static void listen(Offer* o, const OfferListener* l, void* data) {                         \
            p##_offer_v1_add_listener(o, l, data);                                                 \
        }                                                                                          \
    }

FP_DATA_CONTROL_PROTOCOL(ExtProtocol, ext_data_control, DataControlClipboard::Protocol::Ext, 1);
FP_DATA_CONTROL_PROTOCOL(WlrProtocol, zwlr_data_control, DataControlClipboard::Protocol::Wlr, 2);
#undef FP_DATA_CONTROL_PROTOCOL

struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayDeleter>;

// What the registry announced at connection time.
struct Globals {
    // Zero means not announced; connect tests for it before binding.
    std::uint32_t ext = 0, extVersion = 0;
    std::uint32_t wlr = 0, wlrVersion = 0;
    std::uint32_t seat = 0;
};

void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    auto& globals = *static_cast<Globals*>(data);
    if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
        globals.ext = name;
        globals.extVersion = version;
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        globals.wlr = name;
        globals.wlrVersion = version;
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals.seat == 0) {
        globals.seat = name; // the first seat: a desktop session has one
    }
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

// libwayland keeps the pointer to a listener table rather than a copy, so the tables have static
// storage.
constexpr wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

// Lets two type lists be compared whatever order they came in: text/plain, text/html equals
// text/html, text/plain once both are sorted.
std::vector<std::string> sorted(std::vector<std::string> types) {
    std::sort(types.begin(), types.end());
    return types;
}

// Owns the connection and the protocol objects made on it. Callbacks get the session as their data
// pointer, so it must stay at one address while its listeners are attached; it is built in place
// on the heap and not moved.
template <class P> class Session final : public DataControlClipboard {
public:
    Session(DisplayPtr display, wl_registry* registry, wl_seat* seat, typename P::Manager* manager)
        : display_(std::move(display)), registry_(registry), seat_(seat), manager_(manager),
          device_(P::device(manager, seat)) {
        // Attached before anything is dispatched, because libwayland drops events for an object
        // that has no listener.
        P::listen(device_, &kDeviceListener, this);
    }

    ~Session() override {
        // Protocol objects have to go while the connection is still open; display_ closes it after
        // this body has run. The flush at the end sends the queued destroy requests, which
        // disconnecting alone would not do.
        endAttempt();
        for (auto& [source, offer] : sources_)
            P::destroy(source);
        for (auto& [offer, types] : offers_)
            P::destroy(offer);
        if (device_)
            P::destroy(device_);
        P::destroy(manager_);
        wl_seat_destroy(seat_);
        wl_registry_destroy(registry_);
        wl_display_flush(display_.get());
        // writers_ stops its threads before the display goes.
    }

    Protocol protocol() const override { return P::protocol; }
    int fd() const override { return wl_display_get_fd(display_.get()); }
    // The device is null once the compositor has finished it, which can happen while the
    // connection itself shows no error.
    bool broken() const override { return !device_ || wl_display_get_error(display_.get()) != 0; }

    // A zero timeout makes the poll return at once, so this takes just what has already arrived.
    void dispatch() override { readAndDispatch(0); }

    void flush() override {
        // Events already read into the queue would not make the descriptor readable again, so a
        // loop about to sleep on it has to handle them first.
        wl_display_dispatch_pending(display_.get());
        // The clear waits until here so that a write made in between can drop it, and the
        // clipboard does not go empty for a moment between two contents.
        if (clearPending_ && device_) {
            clearPending_ = false;
            P::setSelection(device_, nullptr);
        }
        wl_display_flush(display_.get());
    }

    bool write(const std::vector<std::string>& mimeTypes, std::vector<std::uint8_t> bytes,
               std::chrono::milliseconds timeout) override {
        // This write decides the selection, so an earlier clear must not wipe it at the next
        // flush.
        clearPending_ = false;
        if (broken() || mimeTypes.empty())
            return failed();
        typename P::Source* const source = P::createSource(manager_);
        P::listen(source, &kSourceListener, this);
        for (const std::string& type : mimeTypes)
            P::offer(source, type.c_str());
        // The bytes are shared, not copied per reader: a running writer keeps its own reference
        // and can finish after the source has been cancelled and erased here.
        sources_[source] = {std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
                            mimeTypes};
        // An earlier source stays in sources_ until its own cancel event arrives; from here on
        // that event no longer affects state_.
        current_ = source;
        state_ = Selection::Pending;
        // The compositor answers requests in order: what it announces between the first sync's
        // done and the second's is its answer to our set_selection, and a selection queued
        // before (another client's, maybe of the same type) is not.
        attempt_.types = sorted(mimeTypes);
        // Suppose another client's text/plain selection is announced first: started is still
        // false, so it is ignored. Then the first done sets started, our own announcement sets
        // carried, and the second done sets answered, which ends the loop below.
        attempt_.before = sync();
        P::setSelection(device_, source);
        attempt_.after = sync();

        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Four things end the wait: the compositor's answer, a cancel that cleared current_, a
        // broken connection, or the deadline.
        while (!attempt_.answered && current_ == source && !broken()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so 0.4 ms left counts as none. A timeout
            // of zero therefore fails without reading an answer.
            if (left.count() <= 0)
                break;
            // The remaining time is worked out again on each pass, so unrelated events cannot
            // stretch the wait: with 500 ms allowed and an event after 120 ms, the next poll waits
            // at most 380 ms.
            readAndDispatch(static_cast<int>(left.count()));
        }
        // current_ is cleared when the compositor cancels the source.
        const bool confirmed = attempt_.answered && attempt_.carried && current_ == source;
        // Callbacks that have not fired are dropped here, so a late answer cannot reach the next
        // attempt.
        endAttempt();
        if (confirmed) {
            state_ = Selection::Ours;
            return true;
        }
        // Withdraw the offer, so the clipboard never holds what we reported as not written.
        if (const auto held = sources_.find(source); held != sources_.end()) {
            // Still being in the map shows that onCancelled has not destroyed the source yet;
            // destroying it twice would corrupt memory.
            P::destroy(source);
            sources_.erase(held);
        }
        return failed();
    }

    void clear() override { clearPending_ = true; }
    Selection selection() const override { return state_; }
    // Can exceed one, since replaced sources count until the compositor cancels them.
    std::size_t heldOffers() const override { return sources_.size(); }
    std::size_t activeWriters() override { return writers_.active(); }
    void finishWriters(std::chrono::milliseconds grace) override { writers_.finish(grace); }

private:
    struct Offered {
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        std::vector<std::string> types;
    };

    // One write's wait for the compositor's answer.
    struct Attempt {
        std::vector<std::string> types; // sorted
        wl_callback* before = nullptr;
        wl_callback* after = nullptr;
        bool started = false;  // the compositor has got to our set_selection
        bool answered = false; // and has handled it
        // Overwritten by each selection announced between the two syncs, so a foreign one arriving
        // after ours turns it false again.
        bool carried = false;  // the last selection announced since carries our types
    };

    // A failed write leaves the clipboard empty, whatever it held before, as on X11.
    bool failed() {
        // Cleared first, so that a cancel event still to come for the old source leaves state_ at
        // None.
        current_ = nullptr;
        state_ = Selection::None;
        if (device_)
            P::setSelection(device_, nullptr);
        // Sent right away, since write returns next and the caller may not flush soon.
        wl_display_flush(display_.get());
        return false;
    }

    wl_callback* sync() {
        // The compositor answers a sync after the requests sent before it, which makes the
        // callback a marker in the event stream.
        wl_callback* const callback = wl_display_sync(display_.get());
        wl_callback_add_listener(callback, &kSyncListener, this);
        return callback;
    }

    // Destroys the callbacks still waiting and resets the attempt. onDone nulls a pointer once its
    // callback has fired, so what is left here has not been destroyed yet.
    void endAttempt() {
        for (wl_callback* const callback : {attempt_.before, attempt_.after})
            if (callback)
                wl_callback_destroy(callback);
        attempt_ = {};
    }

    // Sends what is queued, waits up to timeoutMs for the connection to become readable, reads
    // and dispatches. The standard prepare/read dance, so no event is lost.
    void readAndDispatch(int timeoutMs) {
        wl_display* const display = display_.get();
        // prepare_read refuses while events are queued, so those are dispatched until it succeeds.
        // A success must then be matched by exactly one read or cancel, which the two poll
        // branches below provide.
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        // Errors and hangups also give a positive result; the read then fails and marks the
        // display, which broken() reports. A timeout or an interrupted poll takes the cancel
        // branch.
        if (::poll(&ready, 1, timeoutMs) > 0)
            wl_display_read_events(display);
        else
            wl_display_cancel_read(display);
        // Reading only queues the events; the callbacks run here.
        wl_display_dispatch_pending(display);
    }

    // --- device ---
    static void onDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* const self = static_cast<Session*>(data);
        // An offer is introduced before its types and before the selection event that refers to
        // it. The entry made here is what onOffer fills and onSelection looks up.
        self->offers_[offer] = {};
        P::listen(offer, &kOfferListener, self);
    }
    static void onSelection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* const self = static_cast<Session*>(data);
        std::vector<std::string> types;
        // A null offer means an empty selection: types stays empty and cannot match an attempt,
        // since write rejects an empty type list.
        if (offer) {
            if (const auto found = self->offers_.find(offer); found != self->offers_.end()) {
                types = std::move(found->second);
                self->offers_.erase(found);
            }
            P::destroy(offer); // we never read the selection, we only look at what it offers
        }
        Attempt& attempt = self->attempt_;
        // Outside the two syncs an announcement says nothing about our request, so it is consumed
        // without being compared.
        if (attempt.started && !attempt.answered)
            attempt.carried = sorted(std::move(types)) == attempt.types;
    }
    static void onFinished(void* data, typename P::Device*) {
        auto* const self = static_cast<Session*>(data);
        // With the device gone, broken() turns true, which ends a waiting write and makes later
        // ones fail.
        P::destroy(self->device_);
        self->device_ = nullptr;
    }
    static void onPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* const self = static_cast<Session*>(data);
        // The primary selection is not used, but its offers also arrive through onDataOffer and
        // would pile up in offers_ if they were not released here.
        if (offer) {
            self->offers_.erase(offer);
            P::destroy(offer);
        }
    }

    // --- source ---
    static void onSend(void* data, typename P::Source* source, const char* mimeType,
                       std::int32_t fd) {
        // The descriptor is ours from here on, so each path must close it or pass it on; left
        // open, the reader would wait for an end of data that does not come.
        auto* const self = static_cast<Session*>(data);
        const auto held = self->sources_.find(source);
        if (held == self->sources_.end() ||
            std::find(held->second.types.begin(), held->second.types.end(), mimeType) ==
                held->second.types.end()) {
            ::close(fd);
            return;
        }
        // A writer that cannot start has closed the descriptor: the reader sees an empty
        // transfer, and the clipboard goes on serving others.
        self->writers_.start(fd, held->second.bytes);
    }
    static void onCancelled(void* data, typename P::Source* source) {
        auto* const self = static_cast<Session*>(data);
        // Drops the session's share of the bytes; a writer still sending them holds its own.
        self->sources_.erase(source);
        P::destroy(source);
        // With sources A and then B written, A's cancel arrives while B is current and must not
        // mark B as failed or replaced.
        if (source != self->current_)
            return;
        // Cancelled before our device saw it: the write failed. After: the clipboard was
        // taken over later, which is no failure of ours.
        if (self->state_ == Selection::Pending)
            self->state_ = Selection::None;
        else if (self->state_ == Selection::Ours)
            self->state_ = Selection::Replaced;
        // Also tells a waiting write that its source is gone.
        self->current_ = nullptr;
    }

    // --- sync ---
    static void onDone(void* data, wl_callback* callback, std::uint32_t) {
        auto* const self = static_cast<Session*>(data);
        Attempt& attempt = self->attempt_;
        // The pointer is nulled before the callback is destroyed below, so endAttempt does not
        // destroy it a second time.
        if (callback == attempt.before) {
            attempt.before = nullptr;
            attempt.started = true;
        } else if (callback == attempt.after) {
            attempt.after = nullptr;
            attempt.answered = true;
        }
        wl_callback_destroy(callback);
    }

    // --- offer ---
    static void onOffer(void* data, typename P::Offer* offer, const char* mimeType) {
        auto* const self = static_cast<Session*>(data);
        // Types for an offer without an entry are ignored, so no entry is created that nothing
        // would remove.
        if (const auto found = self->offers_.find(offer); found != self->offers_.end())
            found->second.emplace_back(mimeType);
    }

    static constexpr typename P::DeviceListener kDeviceListener{onDataOffer, onSelection,
                                                                onFinished, onPrimarySelection};
    static constexpr typename P::SourceListener kSourceListener{onSend, onCancelled};
    static constexpr typename P::OfferListener kOfferListener{onOffer};
    static constexpr wl_callback_listener kSyncListener{onDone};

    // Declared first and so destroyed last, after the members that rely on the connection.
    DisplayPtr display_;
    wl_registry* registry_;
    wl_seat* seat_;
    typename P::Manager* manager_;
    // Null once the compositor has finished the device; check it before making a request on it.
    typename P::Device* device_;
    // The current source and older ones whose cancel has not arrived yet.
    std::map<typename P::Source*, Offered> sources_;
    // Offers announced but not yet taken by a selection event, with the types heard so far.
    std::map<typename P::Offer*, std::vector<std::string>> offers_;
    // The last write's source while it stands; null after a failure or a cancel.
    typename P::Source* current_ = nullptr;
    Attempt attempt_;
    Selection state_ = Selection::None;
    bool clearPending_ = false;
    PipeWriters writers_; // last: its threads stop before anything they might touch goes
};

template <class P>
std::unique_ptr<DataControlClipboard> open(DisplayPtr display, wl_registry* registry,
                                           std::uint32_t name, std::uint32_t version,
                                           std::uint32_t seatName) {
    // The seat just serves to get the device, so version 1 is enough.
    auto* const seat =
        static_cast<wl_seat*>(wl_registry_bind(registry, seatName, &wl_seat_interface, 1));
    // Binding above the announced version is a protocol error, and above maxVersion the compositor
    // could send events the listeners do not know. An announced 5 with a maximum of 2 binds 2; an
    // announced 1 binds 1.
    auto* const manager = static_cast<typename P::Manager*>(
        wl_registry_bind(registry, name, P::managerInterface(), std::min(version, P::maxVersion)));
    // The session takes over the display, registry, seat and manager here, so the early return
    // below releases them through its destructor.
    auto session = std::make_unique<Session<P>>(std::move(display), registry, seat, manager);
    // The first selection event tells what the clipboard holds now; nothing to wait for here.
    session->flush();
    if (session->broken())
        return nullptr;
    return session;
}

} // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::connect(const char* name) {
    DisplayPtr display(wl_display_connect(name));
    if (!display)
        return nullptr;
    wl_registry* const registry = wl_display_get_registry(display.get());
    Globals globals;
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    // The registry announces its globals as events, so the fields are filled only after this round
    // trip.
    if (wl_display_roundtrip(display.get()) < 0 || globals.seat == 0 ||
        (globals.ext == 0 && globals.wlr == 0)) {
        // Destroyed by hand because no session owns it yet; the display closes afterwards, when
        // its pointer leaves scope.
        wl_registry_destroy(registry);
        return nullptr;
    }
    if (globals.ext != 0)
        return open<ExtProtocol>(std::move(display), registry, globals.ext, globals.extVersion,
                                 globals.seat);
    return open<WlrProtocol>(std::move(display), registry, globals.wlr, globals.wlrVersion,
                             globals.seat);
}

} // namespace fernpaste::wayland
