// A minimal X11 clipboard manager for tests, as desktop ones behave (ICCCM SAVE_TARGETS):
// owns CLIPBOARD_MANAGER; asked to save, it reads the clipboard's TARGETS and the first of
// image/png and UTF8_STRING, takes the clipboard over and then confirms to the requester.
// Prints "ready" once it owns CLIPBOARD_MANAGER. Transfers larger than one request (INCR)
// are not supported. Asked to save again while it holds the clipboard itself, it waits on
// itself and never answers, as a busy manager would not: a second hand-over stalls. Ends
// when killed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace {

// One connection shared by atom, convert and main; main sets it before calling the others.
xcb_connection_t* c = nullptr;

// The 0 asks the server to create a name it does not know yet. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

// Waits for the SelectionNotify of a conversion asked by window; returns the property's bytes.
bool convert(xcb_window_t window, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property,
             std::vector<std::uint8_t>& bytes) {
    // The owner writes its answer into the named property of window, then announces it with a
    // SelectionNotify.
    xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client. Selection owners answer that way, so
        // without the mask their notifies would not be recognised.
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        // Read before the event is freed. A property of XCB_ATOM_NONE means that the owner refused
        // or that nobody owns the selection.
        const bool ok = notify && n->property != XCB_ATOM_NONE;
        std::free(event);
        // Other events that arrive during the wait are dropped, selection requests included.
        if (!notify)
            continue;
        if (!ok)
            return false;
        // The 1 deletes the property once it is read to its end, leaving the slot empty for the
        // next conversion. The length counts four-byte units.
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 28),
            nullptr);
        if (!reply)
            return false;
        const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
        bytes.assign(data, data + xcb_get_property_value_length(reply));
        std::free(reply);
        return true;
    }
    // A null event means that the connection is gone.
    return false;
}

} // namespace

int main() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    // The window is never mapped; it serves as the selection owner and as the place where
    // converted data arrives.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER"), clipboard = atom("CLIPBOARD");
    const xcb_atom_t saveTargets = atom("SAVE_TARGETS"), targets = atom("TARGETS");
    const xcb_atom_t slot = atom("MANAGER_SLOT");
    const xcb_atom_t kinds[] = {atom("image/png"), atom("UTF8_STRING")};
    xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush "ready" would sit in the buffer while the
    // loop runs.
    std::fflush(stdout);

    xcb_atom_t savedType = XCB_ATOM_NONE;
    std::vector<std::uint8_t> saved;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) {
            std::free(event);
            continue;
        }
        // Copied whole, because the event is freed before its fields are used for the answer.
        const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        std::free(event);
        // Stays XCB_ATOM_NONE, which is a refusal, unless a branch below succeeds.
        xcb_atom_t answer = XCB_ATOM_NONE;
        if (request.selection == manager && request.target == saveTargets) {
            std::vector<std::uint8_t> list;
            if (convert(window, clipboard, targets, slot, list)) {
                const auto* offered = reinterpret_cast<const xcb_atom_t*>(list.data());
                // TARGETS arrives as an array of atoms, so 12 bytes are three offered types.
                const std::size_t count = list.size() / sizeof(xcb_atom_t);
                // The order of kinds is the preference: text is tried when no PNG is offered or
                // its conversion fails.
                for (const xcb_atom_t kind : kinds) {
                    bool present = false;
                    for (std::size_t i = 0; i < count; ++i)
                        present = present || offered[i] == kind;
                    std::vector<std::uint8_t> bytes;
                    if (present && convert(window, clipboard, kind, slot, bytes)) {
                        savedType = kind;
                        saved = std::move(bytes);
                        // Ownership is taken after the bytes are in hand. Taken earlier, the
                        // conversion would be directed at this program instead of the owner that
                        // has the data.
                        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
                        // For SAVE_TARGETS nothing is written to the property; naming it in the
                        // answer is the confirmation.
                        answer = request.property;
                        break;
                    }
                }
            }
        } else if (request.selection == clipboard && savedType != XCB_ATOM_NONE) {
            if (request.target == targets) {
                const xcb_atom_t list[] = {targets, savedType};
                // The property is set before the notify is sent, so the data is there when the
                // requester looks.
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                    XCB_ATOM_ATOM, 32, 2, list);
                answer = request.property;
            } else if (request.target == savedType) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                    savedType, 8, static_cast<std::uint32_t>(saved.size()),
                                    saved.data());
                answer = request.property;
            }
        }
        // Every selection request gets a notify, refused ones too, since a requester would
        // otherwise go on waiting. The copied fields let it match the answer to its question.
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answer;
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c);
    }
    return 0;
}
