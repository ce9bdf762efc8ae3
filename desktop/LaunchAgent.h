#pragma once

namespace fernpaste::desktop {

// Registers the running executable to start at every login (XDG autostart on Linux, a
// per-user launch agent on macOS). Silent on every failure.
void enableLaunchAtLogin();

} // namespace fernpaste::desktop
