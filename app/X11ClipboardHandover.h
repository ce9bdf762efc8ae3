#pragma once

#include <chrono>

namespace fernpaste::app {

// Asks the X session's clipboard manager to keep the clipboard we own (ICCCM SAVE_TARGETS),
// so it outlives the program. Runs the Qt event loop while it waits, so that Qt serves the
// manager's requests, large transfers included; gives up after the limit. Does nothing
// unless Qt runs on xcb and owns the clipboard. True when the manager confirmed.
bool handClipboardToManager(std::chrono::milliseconds limit);

} // namespace fernpaste::app
