// fp_clipboard_watch: prints a line for every new owner of the CLIPBOARD selection, at the
// moment the X server tells of it (XFixes), with the wall-clock time in seconds and whether the
// new owner offers image/png. The wall clock, so that a browser's own clock compares with it.
//
//   fp_clipboard_watch        (DISPLAY names the server; "ready" once it listens)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Asks the owner for its TARGETS and looks for image/png among them.
bool offersPng(Display* display, Window window, Atom clipboard) {
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom png = XInternAtom(display, "image/png", False);
    const Atom property = XInternAtom(display, "FP_WATCH_TARGETS", False);
    XConvertSelection(display, clipboard, targets, property, window, CurrentTime);
    // Only the reply is taken; owner changes that come meanwhile stay queued, in order.
    XEvent event;
    XIfEvent(
        display, &event,
        [](Display*, XEvent* candidate, XPointer) -> Bool {
            return candidate->type == SelectionNotify ? True : False;
        },
        nullptr);
    if (event.xselection.property == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4096, True, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return false;
    }
    const std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        if (atoms[i] == png) {
            return true;
        }
    }
    return false;
}

} // namespace

int main() {
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fputs("fp_clipboard_watch: no display\n", stderr);
        return 1;
    }
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display.get(), &eventBase, &errorBase)) {
        std::fputs("fp_clipboard_watch: no XFixes\n", stderr);
        return 1;
    }
    const Window window =
        XCreateSimpleWindow(display.get(), DefaultRootWindow(display.get()), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display.get(), "CLIPBOARD", False);
    XFixesSelectSelectionInput(display.get(), window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display.get(), False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display.get(), &event);
        if (event.type != eventBase + XFixesSelectionNotify) {
            continue;
        }
        const double at = wallSeconds();
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        const bool png = notify.owner != None && offersPng(display.get(), window, clipboard);
        std::printf("%.6f %s\n", at, png ? "png" : "other");
        std::fflush(stdout);
    }
}
