#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::desktop {

inline constexpr std::string_view autostartFileName = "com.verdalune.fernpaste.desktop";

// The autostart entry to write, from the current one (nothing when there is none or it could not
// be read): Type, Name, Exec, Icon and
// Comment always set, X-GNOME-Autostart-enabled=true only when absent,
// everything else kept line for line. A malformed entry is replaced by a fresh one. Nothing when
// `executable` cannot be written into an Exec line.
std::optional<std::string> mergeAutostartEntry(const std::optional<std::string>& current,
                                               std::string_view executable);

// Brings "<configHome>/autostart/com.verdalune.fernpaste.desktop" up to date. Silent on failure.
void writeAutostartEntry(const std::filesystem::path& configHome, std::string_view executable);

} // namespace fernpaste::desktop
