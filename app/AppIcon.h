#pragma once

#include "desktop/DBusNotifier.h"

#include <QIcon>
#include <filesystem>
#include <optional>
#include <vector>

namespace fernpaste::app {

// The program's icon, drawn from the SVG compiled into it, so that the window carries it also
// where no icon theme has it (a program run from its build tree).
QIcon applicationIcon();

// The icon as `side` × `side` pixels for a notification.
desktop::IconPixels iconPixels(int side);

// Pixels for notifications when the "fernpaste" icon is not installed under `dataDirs`;
// nothing when a notification server finds it by name.
std::optional<desktop::IconPixels>
notificationIconFallback(const std::vector<std::filesystem::path>& dataDirs);

} // namespace fernpaste::app
