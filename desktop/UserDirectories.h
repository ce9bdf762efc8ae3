#pragma once

#include <filesystem>
#include <optional>

namespace fernpaste::desktop {

// $HOME when it is an absolute path, else the home folder of the user's account entry.
std::optional<std::filesystem::path> homeDirectory();

// $XDG_CONFIG_HOME when set to an absolute path (relative values are to be ignored), else
// ~/.config.
std::optional<std::filesystem::path> configHome();

// The full path of the running executable, when it still exists.
std::optional<std::filesystem::path> runningExecutable();

} // namespace fernpaste::desktop
