#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fernpaste::wayland {

// The Wayland clipboard through the data-control protocols, on a connection of its own: a
// background program may set the selection there without keyboard focus.
// Prefers ext_data_control_manager_v1, else zwlr_data_control_manager_v1 (at most version 2).
// Single-threaded: every call on one thread; the bytes are handed to readers by writer threads.
class DataControlClipboard {
public:
    enum class Protocol { Ext, Wlr };
    // What became of the last write.
    enum class Selection {
        None,     // nothing written yet, or the last write failed
        Pending,  // offered, not yet confirmed
        Ours,     // the seat's selection carries our offer
        Replaced, // it did, and someone took the clipboard over later
    };

    // Connects to the named display (nullptr: $WAYLAND_DISPLAY). Nothing when there is no
    // display, no seat or no data-control global.
    static std::unique_ptr<DataControlClipboard> connect(const char* display = nullptr);
    virtual ~DataControlClipboard() = default;

    virtual Protocol protocol() const = 0;
    // The connection's file descriptor, for the caller's event loop.
    virtual int fd() const = 0;
    // Reads what has arrived and handles it; never blocks.
    virtual void dispatch() = 0;
    // Handles queued events and sends queued requests; call before the loop sleeps.
    virtual void flush() = 0;
    // The compositor went away or refused us; every later write fails.
    virtual bool broken() const = 0;

    // Offers the bytes under the given types as the selection and waits, at most for the
    // timeout, until the compositor has answered the request: true when the selection it
    // announced in answer carries our offer and the offer still stands. A copy of the bytes is
    // kept and served until the compositor cancels the offer. A write that fails leaves the
    // selection empty.
    virtual bool write(const std::vector<std::string>& mimeTypes, std::vector<std::uint8_t> bytes,
                       std::chrono::milliseconds timeout) = 0;
    // Empties the selection at the next flush, unless a write comes first.
    virtual void clear() = 0;
    virtual Selection selection() const = 0;
    // Sources still held (offers not yet cancelled) and writers still sending.
    virtual std::size_t heldOffers() const = 0;
    virtual std::size_t activeWriters() = 0;
    // At quit: lets writers still sending finish, at most for the grace, so a clipboard
    // manager reading the last copy gets all of it. Writers still running after it are stopped
    // as the clipboard goes.
    virtual void finishWriters(std::chrono::milliseconds grace) = 0;
};

} // namespace fernpaste::wayland
