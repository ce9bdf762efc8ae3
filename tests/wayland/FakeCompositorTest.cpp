// The data-control clipboard against a compositor of the test's own (libwayland-server on a
// thread): which global it binds, at which version, and what a write reports when the
// compositor confirms the offer, cancels it at once, or never answers. sway cannot be made to
// do the last two, nor offer ext_data_control_manager_v1 (1.7 has only the wlr protocol).

#include "desktop/wayland/DataControlClipboard.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <wayland-server.h>

extern "C" {
// Declared by hand with C linkage, as no generated header is included. The fake therefore works on
// these tables directly and posts its events by number.
extern const wl_interface ext_data_control_manager_v1_interface;
extern const wl_interface ext_data_control_device_v1_interface;
extern const wl_interface ext_data_control_source_v1_interface;
extern const wl_interface ext_data_control_offer_v1_interface;
extern const wl_interface zwlr_data_control_manager_v1_interface;
extern const wl_interface zwlr_data_control_device_v1_interface;
extern const wl_interface zwlr_data_control_source_v1_interface;
extern const wl_interface zwlr_data_control_offer_v1_interface;
}

namespace fernpaste::wayland {
namespace {

using namespace std::chrono_literals;

// How the fake answers a selection request. Confirm announces the client's own types back,
// ConfirmOtherTypes announces text/html in their place, Cancel sends cancelled to the source, and
// Silent sends nothing.
enum class OnSet {
    Confirm,
    Cancel,
    Silent,
    ConfirmOtherTypes,
    // Another client's image/png selection reaches us while ours is on its way, and ours is
    // never answered.
    OtherQueuedThenSilent,
};

// The four interfaces of one protocol. Handlers take them from the binding, so one set of handlers
// serves both protocols, whose messages used here have the same order.
struct Family {
    const wl_interface *manager, *device, *source, *offer;
};
const Family kExt{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                  &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface};
const Family kWlr{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                  &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface};

// Request tables laid out as wayland-scanner lays them out; both protocols share them.
struct ManagerRequests {
    // libwayland calls the handler by the request's number, which is its position in the table.
    // Swapping two members would pass one request to the other's handler, with the wrong
    // arguments.
    void (*createSource)(wl_client*, wl_resource*, std::uint32_t);
    void (*getDevice)(wl_client*, wl_resource*, std::uint32_t, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
};
struct DeviceRequests {
    void (*setSelection)(wl_client*, wl_resource*, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
    // The wlr protocol has this request from version 2 on, ext from its first version.
    void (*setPrimarySelection)(wl_client*, wl_resource*, wl_resource*);
};
struct SourceRequests {
    void (*offer)(wl_client*, wl_resource*, const char*);
    void (*destroy)(wl_client*, wl_resource*);
};
struct OfferRequests {
    void (*receive)(wl_client*, wl_resource*, const char*, std::int32_t);
    void (*destroy)(wl_client*, wl_resource*);
};
// The seat is offered at version 1, while release came to wl_seat in a later version; its slot is
// filled all the same.
struct SeatRequests {
    void (*getPointer)(wl_client*, wl_resource*, std::uint32_t);
    void (*getKeyboard)(wl_client*, wl_resource*, std::uint32_t);
    void (*getTouch)(wl_client*, wl_resource*, std::uint32_t);
    void (*release)(wl_client*, wl_resource*);
};

// Once the constructor has started the thread, the display and its resources belong to that thread
// until the destructor joins it. The test's side reads the fixed name, the atomic counters, and
// the bound text under the mutex.
class FakeCompositor {
public:
    struct Global {
        const Family* family;
        int version;
    };

    enum class Seat { none, one };

    FakeCompositor(std::vector<Global> globals, Seat seat, OnSet onSet)
        : onSet_(onSet), display_(wl_display_create()) {
        // Made from the object's address, so two fakes alive at once in this process get different
        // sockets.
        name_ = "fp-fake-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        // The socket is created in XDG_RUNTIME_DIR, so the fixture has to set that variable before
        // a fake is built.
        wl_display_add_socket(display_, name_.c_str());
        for (const Global& global : globals) {
            // A copy of the interface lets a test offer a version newer than ours.
            interfaces_.push_back(*global.family->manager);
            // libwayland refuses a global whose version is above that of its interface, so the
            // copy's version is set to the one offered, such as 3 for wlr.
            interfaces_.back().version = global.version;
        }
        for (std::size_t i = 0; i < globals.size(); ++i)
            bindings_.push_back({this, globals[i].family});
        // A second loop on purpose: the globals keep pointers into both vectors, and a push_back
        // after the first wl_global_create could move the elements away from under them.
        for (std::size_t i = 0; i < globals.size(); ++i)
            wl_global_create(display_, &interfaces_[i], globals[i].version, &bindings_[i],
                             bindManager);
        if (seat == Seat::one) {
            wl_global_create(display_, &wl_seat_interface, 1, this, bindSeat);
        }
        // Started last, so the set-up above needs no lock.
        thread_ = std::thread([this] {
            wl_event_loop* const loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                // The 10 ms limit lets the loop see stop_ when no client sends anything.
                wl_event_loop_dispatch(loop, 10);
                // Events posted by the handlers are only queued; this sends them to the clients.
                wl_display_flush_clients(display_);
            }
        });
    }
    ~FakeCompositor() {
        stop_ = true;
        // The join comes before the display is touched here, since libwayland's server side is not
        // made for use from two threads at once.
        thread_.join();
        // wl_display_destroy does not destroy the clients, so they go first. Their resources point
        // into bindings_ and sources_, which live until this body has ended.
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }

    const std::string& name() const { return name_; }
    // Returns a copy, as the fake's thread may write the text while the test reads it. Empty until
    // a manager is bound.
    std::string bound() {
        const std::lock_guard lock(mutex_);
        return bound_;
    }
    int sourcesDestroyed() const { return sourcesDestroyed_; }
    int selectionsCleared() const { return selectionsCleared_; }

private:
    struct Binding {
        FakeCompositor* compositor;
        const Family* family;
    };
    struct Source {
        FakeCompositor* compositor;
        std::vector<std::string> types;
    };

    // Runs when a client binds a data-control global. The version is the one the client asked for,
    // not the one offered: with 3 on offer and 2 asked for, bound() gives
    // "zwlr_data_control_manager_v1 v2".
    static void bindManager(wl_client* client, void* data, std::uint32_t version,
                            std::uint32_t id) {
        auto* const binding = static_cast<Binding*>(data);
        wl_resource* const manager =
            wl_resource_create(client, binding->family->manager, static_cast<int>(version), id);
        {
            const std::lock_guard lock(binding->compositor->mutex_);
            binding->compositor->bound_ =
                std::string(binding->family->manager->name) + " v" + std::to_string(version);
        }
        // The binding travels on as user data, from the manager to its devices, which is how later
        // handlers find the protocol and the fake.
        wl_resource_set_implementation(manager, &kManager, binding, nullptr);
    }
    // Sends no capabilities and offers no input. The client needs the seat just as an argument
    // when it asks for a device, and getDevice ignores it.
    static void bindSeat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
        wl_resource_set_implementation(
            wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id), &kSeat,
            nullptr, nullptr);
    }

    static Binding* bindingOf(wl_resource* resource) {
        return static_cast<Binding*>(wl_resource_get_user_data(resource));
    }

    static void createSource(wl_client* client, wl_resource* manager, std::uint32_t id) {
        Binding* const binding = bindingOf(manager);
        wl_resource* const source = wl_resource_create(client, binding->family->source,
                                                       wl_resource_get_version(manager), id);
        // Kept until the fake goes; only its thread touches them.
        Source& record =
            binding->compositor->sources_.emplace_back(Source{binding->compositor, {}});
        wl_resource_set_implementation(source, &kSource, &record, nullptr);
        // Sent at create_source, so it is queued ahead of any answer to the selection request that
        // follows. Its type list equals the one the test writes, so a client that took any
        // image/png selection for its own would wrongly report success. Needs a device made
        // earlier.
        if (binding->compositor->onSet_ == OnSet::OtherQueuedThenSilent &&
            binding->compositor->device_ != nullptr)
            announce(client, binding->compositor->device_, {"image/png"});
    }
    // Sends no selection for the new device, so the ones a client sees come from announce. The
    // latest device is remembered for createSource.
    static void getDevice(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
        Binding* const binding = bindingOf(manager);
        wl_resource* const device = wl_resource_create(client, binding->family->device,
                                                       wl_resource_get_version(manager), id);
        wl_resource_set_implementation(device, &kDevice, binding, nullptr);
        binding->compositor->device_ = device;
    }
    // A selection as the device sees it: a new offer, its types, then the selection event.
    static void announce(wl_client* client, wl_resource* device,
                         const std::vector<std::string>& types) {
        const Binding* const binding = bindingOf(device);
        // Id 0 lets libwayland choose an id from the server's range, because this object is made
        // by the compositor and not asked for by the client.
        wl_resource* const offered =
            wl_resource_create(client, binding->family->offer, wl_resource_get_version(device), 0);
        wl_resource_set_implementation(offered, &kOffer, nullptr, nullptr);
        // Has to be first: it tells the client that the offer object exists, and the type events
        // below are addressed to that object.
        wl_resource_post_event(device, 0, offered); // data_offer
        for (const std::string& type : types)
            wl_resource_post_event(offered, 0, type.c_str()); // offer
        // Last, so that the client has the full type list when it learns which offer is now the
        // selection.
        wl_resource_post_event(device, 1, offered);           // selection
    }
    // libwayland does not remove the object by itself on a destroy request; the handler has to.
    static void destroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    // Counts in the request handler and not in a resource destructor, so a source that just goes
    // away with its client is not counted.
    static void destroySource(wl_client*, wl_resource* resource) {
        ++static_cast<Source*>(wl_resource_get_user_data(resource))->compositor->sourcesDestroyed_;
        wl_resource_destroy(resource);
    }
    // Collects the types one request at a time; setSelection reads them back to announce them.
    static void offer(wl_client*, wl_resource* source, const char* type) {
        static_cast<Source*>(wl_resource_get_user_data(source))->types.emplace_back(type);
    }
    static void setSelection(wl_client* client, wl_resource* device, wl_resource* source) {
        Binding* const binding = bindingOf(device);
        // A null source asks for an empty selection. It is counted and gets no event in reply.
        if (!source) {
            ++binding->compositor->selectionsCleared_;
            return;
        }
        // A copy, because ConfirmOtherTypes replaces the list while the source's record keeps what
        // the client offered.
        std::vector<std::string> types =
            static_cast<Source*>(wl_resource_get_user_data(source))->types;
        switch (binding->compositor->onSet_) {
        case OnSet::Silent:
        case OnSet::OtherQueuedThenSilent:
            return;
        case OnSet::Cancel:
            wl_resource_post_event(source, 1); // cancelled
            return;
        case OnSet::ConfirmOtherTypes:
            types = {"text/html"};
            break;
        case OnSet::Confirm:
            break;
        }
        announce(client, device, types);
    }
    static void noSelection(wl_client*, wl_resource*, wl_resource*) {}
    // Fills the slots for requests the tests do not need; libwayland aborts when a request meets
    // an empty one.
    static void noDevice(wl_client*, wl_resource*, std::uint32_t) {}
    // The received descriptor is ours to close. Closing it unwritten gives the reader an immediate
    // end of file.
    static void receive(wl_client*, wl_resource*, const char*, std::int32_t fd) { ::close(fd); }

    static constexpr ManagerRequests kManager{createSource, getDevice, destroy};
    static constexpr DeviceRequests kDevice{setSelection, destroy, noSelection};
    static constexpr SourceRequests kSource{offer, destroySource};
    static constexpr OfferRequests kOffer{receive, destroy};
    static constexpr SeatRequests kSeat{noDevice, noDevice, noDevice, destroy};

    const OnSet onSet_;
    wl_display* const display_;
    std::string name_;
    std::vector<wl_interface> interfaces_;
    std::vector<Binding> bindings_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> sourcesDestroyed_ = 0;
    std::atomic<int> selectionsCleared_ = 0;
    wl_resource* device_ = nullptr; // the fake's thread only
    std::mutex mutex_;
    std::string bound_;
    // A list, because each source resource points at its record and adding another must not move
    // it.
    std::list<Source> sources_;
    std::thread thread_;
};

// Checks every 5 ms for up to 2 s, as the fake acts on its own thread. It does not serve the
// client's connection, so requests the condition depends on must be flushed beforehand.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return condition();
}

class FakeCompositorTest : public ::testing::Test {
protected:
    // Both the fake's socket and the client's connect look in XDG_RUNTIME_DIR, so a directory of
    // our own lets the tests run without a desktop session. The process id keeps parallel runs
    // apart.
    void SetUp() override {
        runtime_ = std::filesystem::temp_directory_path() /
                   ("fp-fake-runtime-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(runtime_); }

    std::filesystem::path runtime_;
};

TEST_F(FakeCompositorTest, PrefersExtAndBindsWlrAtMostAtVersionTwo) {
    const auto oneSeat = FakeCompositor::Seat::one;
    // In "both" the wlr global is listed first, so getting ext shows a choice by protocol and not
    // by order of appearance.
    const struct {
        const char* name;
        std::vector<FakeCompositor::Global> globals;
        FakeCompositor::Seat seat;
        const char* bound; // nullptr: no clipboard
    } cases[] = {
        {"both", {{&kWlr, 2}, {&kExt, 1}}, oneSeat, "ext_data_control_manager_v1 v1"},
        {"wlr only, newer", {{&kWlr, 3}}, oneSeat, "zwlr_data_control_manager_v1 v2"},
        {"wlr only, first version", {{&kWlr, 1}}, oneSeat, "zwlr_data_control_manager_v1 v1"},
        {"no seat", {{&kExt, 1}}, FakeCompositor::Seat::none, nullptr},
        {"no data-control", {}, oneSeat, nullptr},
    };
    for (const auto& c : cases) {
        FakeCompositor compositor(c.globals, c.seat, OnSet::Confirm);
        // Declared after the compositor, so it is destroyed first and disconnects while the fake
        // still runs.
        const auto clipboard = DataControlClipboard::connect(compositor.name().c_str());
        EXPECT_EQ(clipboard != nullptr, c.bound != nullptr) << c.name;
        if (c.bound) {
            // The bind reaches the fake on its own thread, a moment after connect returns.
            EXPECT_TRUE(eventually([&] { return !compositor.bound().empty(); })) << c.name;
            EXPECT_EQ(compositor.bound(), c.bound) << c.name;
        }
    }
}

TEST_F(FakeCompositorTest, AWriteSucceedsOnlyWhenTheSelectionCarriesOurOffer) {
    const struct {
        const char* name;
        OnSet onSet;
        bool written;
    } cases[] = {
        {"confirmed", OnSet::Confirm, true},
        {"cancelled before it was seen", OnSet::Cancel, false},
        {"never answered", OnSet::Silent, false},
        {"another client's selection", OnSet::ConfirmOtherTypes, false},
        {"another client's image queued, ours never answered", OnSet::OtherQueuedThenSilent, false},
    };
    for (const auto& c : cases) {
        FakeCompositor compositor({{&kExt, 1}}, FakeCompositor::Seat::one, c.onSet);
        const auto clipboard = DataControlClipboard::connect(compositor.name().c_str());
        ASSERT_TRUE(clipboard) << c.name;
        const auto start = std::chrono::steady_clock::now();
        // In the silent cases nothing but the 300 ms time-out can end the wait; the 1 s bound
        // below shows that it does, with room for a slow machine.
        EXPECT_EQ(clipboard->write({"image/png"}, {1, 2, 3}, 300ms), c.written) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
        EXPECT_EQ(clipboard->selection() == DataControlClipboard::Selection::Ours, c.written)
            << c.name;
        // What we report as not written is not left on offer.
        EXPECT_EQ(clipboard->heldOffers(), c.written ? 1u : 0u) << c.name;
        if (!c.written) {
            clipboard->flush(); // as the program's loop does before it sleeps
            // One write makes one source, so exactly one destroy request is expected.
            EXPECT_TRUE(eventually([&] { return compositor.sourcesDestroyed() == 1; })) << c.name;
            // And what the clipboard held before is gone too.
            EXPECT_TRUE(eventually([&] { return compositor.selectionsCleared() == 1; })) << c.name;
        } else {
            EXPECT_EQ(compositor.selectionsCleared(), 0) << c.name;
        }
    }
}

} // namespace
} // namespace fernpaste::wayland
