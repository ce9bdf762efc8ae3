#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace fernpaste::app {

// Answers --version and --help (status 0) and refuses anything else (status 2, a message on
// `err`). Nothing when there are no arguments: the program then starts. Runs before the GUI,
// so that it works without a display.
std::optional<int> answerCommandLine(std::span<const char* const> args, std::string_view version,
                                     std::string_view origin, std::ostream& out, std::ostream& err);

} // namespace fernpaste::app
