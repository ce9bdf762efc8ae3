#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::desktop {

inline constexpr std::string_view launchAgentFileName = "com.verdalune.fernpaste.plist";

// The launch agent property list to write, as XML, from the current file's bytes (binary or XML;
// nothing when there is no readable file): Label, ProgramArguments and KeepAlive always set,
// RunAtLoad only when absent, every other key kept with its value and type. A file that is no
// property list or whose root is not a dictionary counts as absent. Nothing when serialization
// fails or `executable` cannot be
// carried in XML text.
std::optional<std::string> mergeLaunchAgentPlist(const std::optional<std::string>& current,
                                                 std::string_view executable);

// Brings "<home>/Library/LaunchAgents/com.verdalune.fernpaste.plist" up to date. Silent on failure.
void writeLaunchAgentPlist(const std::filesystem::path& home, std::string_view executable);

} // namespace fernpaste::desktop
