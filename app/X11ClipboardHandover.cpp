#include "app/X11ClipboardHandover.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <xcb/xcb.h>

namespace fernpaste::app {

namespace {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// How long a manager that confirmed may take to become the clipboard's owner.
constexpr auto kTakeOver = std::chrono::milliseconds(1000);

} // namespace

bool handClipboardToManager(std::chrono::milliseconds limit) {
    QClipboard* const clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !clipboard->ownsClipboard())
        return false;
    // A connection of our own asks; Qt's, still running its loop, answers the manager.
    const std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection(
        xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get()))
        return false;
    xcb_connection_t* const c = connection.get();
    const xcb_atom_t manager = intern(c, "CLIPBOARD_MANAGER");
    const xcb_atom_t saveTargets = intern(c, "SAVE_TARGETS");
    const xcb_atom_t property = intern(c, "FERNPASTE_SAVE_TARGETS");
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr), &std::free);
    bool saved = false;
    if (owner && owner->owner != XCB_NONE) {
        const xcb_screen_t* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_convert_selection(c, window, manager, saveTargets, property, XCB_CURRENT_TIME);
        xcb_flush(c);

        QEventLoop loop;
        QSocketNotifier notifier(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        const auto readReplies = [&] {
            while (xcb_generic_event_t* const event = xcb_poll_for_event(c)) {
                if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                    const auto* const notify =
                        reinterpret_cast<const xcb_selection_notify_event_t*>(event);
                    if (notify->requestor == window && notify->selection == manager) {
                        saved = notify->property != XCB_ATOM_NONE;
                        loop.quit();
                    }
                }
                std::free(event);
            }
            if (xcb_connection_has_error(c))
                loop.quit();
        };
        QObject::connect(&notifier, &QSocketNotifier::activated, &loop, readReplies);
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
        // The manager takes the clipboard as it confirms; once Qt has seen that, it will not
        // start a hand-over of its own (seconds of waiting) as the application goes.
        if (saved && clipboard->ownsClipboard()) {
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (!clipboard->ownsClipboard())
                    loop.quit();
            });
            poll.start(5);
            QTimer::singleShot(kTakeOver, &loop, &QEventLoop::quit);
            loop.exec();
        }
        xcb_destroy_window(c, window);
        xcb_flush(c);
    }
    // Unsaved, the clipboard empties as we leave anyway. Letting it go now spares the exit
    // Qt's own hand-over, which waits seconds for a manager while serving it only in part.
    if (!saved && clipboard->ownsClipboard())
        clipboard->clear(QClipboard::Clipboard);
    return saved;
}

} // namespace fernpaste::app
