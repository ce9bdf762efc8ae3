#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace fernpaste::app {

// Answers --version or --help given alone (status 0); either of them beside other arguments is
// refused (status 2, a message on `err`). Nothing otherwise: the program then starts and hands
// the arguments to Qt. Runs before the GUI, so that it works without a display.
std::optional<int> answerCommandLine(std::span<const char* const> args, std::string_view version,
                                     std::string_view origin, std::ostream& out, std::ostream& err);

} // namespace fernpaste::app
