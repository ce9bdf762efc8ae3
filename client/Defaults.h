#pragma once
// The client's timings and limits, in one place: options and the back-off start from here.

#include "base/Seconds.h"

#include <cstddef>
#include <cstdint>

namespace fernpaste::defaults {

// Poll period, and the first back-off step after a failure.
inline constexpr Seconds kPollInterval{2.0};
// Poll period while the event stream is connected.
inline constexpr Seconds kFallbackInterval{10.0};
// An event stream without any byte for this long ends.
inline constexpr Seconds kStreamIdleTimeout{60.0};
// Each request on the shared session: no byte for this long, or longer than that in all.
inline constexpr Seconds kRequestIdleTimeout{60.0};
inline constexpr Seconds kSharedIdleTimeout{15.0};
inline constexpr Seconds kSharedTotalTimeout{30.0};
// The image reply may take minutes on a slow link: it has no total limit, only the idle limit
// and this floor (32 kbit/s over each window, far below any link worth the name).
inline constexpr double kImageRateFloor = 4096.0; // bytes a second
inline constexpr Seconds kImageRateWindow{30.0};

// Requests and the event stream back off alike: the poll period, doubling, at most 30 s,
// counting five failures at most.
inline constexpr double kBackoffFactor = 2.0;
inline constexpr Seconds kBackoffMaximum{30.0};
inline constexpr std::int64_t kBackoffFailureCap = 5;

// The largest image accepted, after base64 decoding.
inline constexpr std::size_t kMaxImageBytes = 8'388'608;

} // namespace fernpaste::defaults
