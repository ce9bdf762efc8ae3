#include "desktop/LaunchAgent.h"

#include "desktop/AutostartEntry.h"
#include "desktop/LaunchAgentPlist.h"
#include "desktop/UserDirectories.h"

namespace fernpaste::desktop {

// The session manager starts autostart entries once per login and never restarts them, which is
// what a launch agent with KeepAlive false asks for; nothing more is needed on Linux.
void enableLaunchAtLogin() {
    const std::optional<std::filesystem::path> executable = runningExecutable();
    if (!executable) {
        return;
    }
#if defined(__APPLE__)
    if (const auto home = homeDirectory()) {
        writeLaunchAgentPlist(*home, executable->string());
    }
#else
    if (const auto config = configHome()) {
        writeAutostartEntry(*config, executable->string());
    }
#endif
}

} // namespace fernpaste::desktop
