#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace fernpaste::app {

// The general clipboard, as the controller uses it. Main thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void clear() = 0;
    // Puts PNG bytes on the clipboard as the only type; true when they are there afterwards.
    virtual bool writePNG(std::span<const std::uint8_t> png) = 0;
    // Puts plain text on the clipboard as the only kind of data; true when it is there.
    virtual bool writeText(const std::string& text) = 0;
    // At quit: leaves what we wrote to the session's clipboard manager, if it runs one.
    virtual void handOver() {}
};

// The clipboard through QClipboard (X11, or XWayland where the compositor bridges it).
// Needs a QGuiApplication.
std::unique_ptr<Pasteboard> makeSystemPasteboard();

} // namespace fernpaste::app
