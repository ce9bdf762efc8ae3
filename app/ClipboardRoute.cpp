/*
 * Picks the way clipboard writes reach the session and builds the matching pasteboard. The
 * data-control connection opened to test for that route travels inside the choice and then passes
 * to the pasteboard, so it is not opened twice. Where no route exists the caller still gets an
 * object, never null.
 */
#include "app/ClipboardRoute.h"

#include "desktop/wayland/DataControlClipboard.h"

#include <cstdlib>
#include <string_view>

namespace fernpaste::app {

namespace {

bool isSet(const char* name) {
    const char* const value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return value && *value;
}

// No road to the clipboard: every write says so.
class NoPasteboard final : public Pasteboard {
public:
    void clear() override {}
    bool writePNG(std::span<const std::uint8_t>) override { return false; }
    bool writeText(const std::string&) override { return false; }
};

} // namespace

ClipboardRoute pickClipboardRoute(bool waylandSession, bool dataControl, bool x11Display) {
    // Outside Wayland the other two flags are ignored, so X11 is the answer even when DISPLAY is
    // unset.
    if (!waylandSession)
        return ClipboardRoute::X11;
    if (dataControl)
        return ClipboardRoute::DataControl;
    return x11Display ? ClipboardRoute::XWayland : ClipboardRoute::None;
}

ClipboardChoice chooseClipboard() {
    const char* const sessionType = std::getenv("XDG_SESSION_TYPE");
    const bool wayland =
        isSet("WAYLAND_DISPLAY") || (sessionType && std::string_view(sessionType) == "wayland");
    ClipboardChoice choice;
    if (wayland)
        choice.dataControl = wayland::DataControlClipboard::connect();
    // A null connection means data-control cannot be used. With WAYLAND_DISPLAY set, DISPLAY then
    // decides: set, it gives XWayland; unset or empty, it gives None.
    choice.route = pickClipboardRoute(wayland, choice.dataControl != nullptr, isSet("DISPLAY"));
    // A Qt client on the wayland platform cannot set the clipboard without focus; through
    // XWayland it can where no data-control exists.
    if (choice.route == ClipboardRoute::XWayland)
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return choice;
}

std::unique_ptr<Pasteboard> makePasteboard(ClipboardChoice choice) {
    switch (choice.route) {
    case ClipboardRoute::X11:
    case ClipboardRoute::XWayland:
        return makeSystemPasteboard();
    case ClipboardRoute::DataControl:
        return makeDataControlPasteboard(std::move(choice.dataControl));
    case ClipboardRoute::None:
        break;
    }
    return std::make_unique<NoPasteboard>();
}

} // namespace fernpaste::app
