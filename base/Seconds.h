#pragma once
// Times at the interfaces: seconds with a fractional part, since tests and the fast poll
// period run on fractions of a second. A count (milliseconds for libcurl and Qt timers) is
// taken only at the edge that needs one.

#include <chrono>

namespace fernpaste {

using Seconds = std::chrono::duration<double>;

} // namespace fernpaste
