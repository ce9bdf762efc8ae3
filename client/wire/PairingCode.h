#pragma once

#include <string_view>

namespace fernpaste::wire {

// Exactly six ASCII digits, nothing around them. Stricter than a Unicode "\d" on purpose:
// the code is pasted into URL paths as it is.
bool isPairingCode(std::string_view code);

} // namespace fernpaste::wire
