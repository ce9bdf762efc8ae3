#pragma once
// When a transfer counts as stalled: nothing for the idle limit, or, over each window, fewer
// bytes than the floor rate asks for. A slow link that keeps moving is never cut off, however
// long the whole transfer takes; a trickle that keeps a connection alive only barely is.

#include "base/Seconds.h"

#include <chrono>
#include <cstddef>
#include <optional>

namespace fernpaste::net {

struct RateFloor {
    double bytesPerSecond = 0; // zero or less: no floor
    Seconds window{30.0};
};

class StallRule {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { moving, idle, tooSlow };

    // idle zero or less: no idle limit.
    StallRule(Clock::duration idle, std::optional<RateFloor> floor);

    void start(Clock::time_point now);
    // Any sign of life: re-arms the idle limit; `bytes` count toward the window's rate.
    void progress(Clock::time_point now, std::size_t bytes);
    // Closes the windows that ended by `now`; anything but moving ends the transfer.
    Verdict check(Clock::time_point now);
    // When check() can next change its verdict; absent: never.
    std::optional<Clock::time_point> deadline() const;

private:
    Clock::duration idle_;
    std::optional<RateFloor> floor_;
    Clock::duration window_{};
    Clock::time_point lastActivity_;
    Clock::time_point windowStart_;
    double windowBytes_ = 0;
};

} // namespace fernpaste::net
