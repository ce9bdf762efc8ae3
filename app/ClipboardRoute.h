#pragma once

#include "app/Pasteboard.h"
#include "desktop/wayland/DataControlClipboard.h"

#include <memory>

namespace fernpaste::app {

// The road a clipboard write takes, chosen once at start.
enum class ClipboardRoute {
    X11,         // an X11 session: QClipboard
    DataControl, // Wayland with a data-control global: our own connection
    XWayland,    // Wayland without one (GNOME): Qt on xcb, whose clipboard mutter bridges
    None,        // nothing that can set the clipboard: every write fails
};

ClipboardRoute pickClipboardRoute(bool waylandSession, bool dataControl, bool x11Display);

struct ClipboardChoice {
    ClipboardRoute route = ClipboardRoute::None;
    std::unique_ptr<wayland::DataControlClipboard> dataControl; // for the data-control route
};

// Looks at the session. Call before the QApplication exists: on a Wayland session without
// data-control it makes Qt run on xcb.
ClipboardChoice chooseClipboard();

// The pasteboard for the choice. Needs the QGuiApplication.
std::unique_ptr<Pasteboard> makePasteboard(ClipboardChoice choice);

// Sets the selection through data-control, served from the Qt event loop.
std::unique_ptr<Pasteboard>
makeDataControlPasteboard(std::unique_ptr<wayland::DataControlClipboard> clipboard);

} // namespace fernpaste::app
