#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace fernpaste::desktop {

// Whether a notification server that looks `name` up the freedesktop way finds a file for it:
// an icon of the hicolor theme (every theme falls back to it) or of the legacy pixmaps folder,
// under any of `dataDirs`.
bool iconNameResolves(std::string_view name, const std::vector<std::filesystem::path>& dataDirs);

// The XDG data folders in lookup order: $XDG_DATA_HOME (or ~/.local/share), then each of
// $XDG_DATA_DIRS (or /usr/local/share and /usr/share). Relative entries are ignored.
std::vector<std::filesystem::path> dataDirectories();

} // namespace fernpaste::desktop
