/*
 * Judges a transfer purely from the times and byte counts it is given, with no clock or timer of
 * its own. start sets the baselines, progress records activity, check applies the idle limit
 * before the rate floor, and deadline says when to check again.
 */
#include "client/net/StallRule.h"

#include <algorithm>

namespace fernpaste::net {

StallRule::StallRule(Clock::duration idle, std::optional<RateFloor> floor) : idle_(idle) {
    // An unusable floor leaves floor_ empty, so elsewhere its presence alone means that a rate is
    // enforced.
    if (floor && floor->bytesPerSecond > 0 && floor->window > Seconds::zero()) {
        floor_ = floor;
        window_ = std::chrono::duration_cast<Clock::duration>(floor->window);
    }
}

void StallRule::start(Clock::time_point now) {
    lastActivity_ = now;
    windowStart_ = now;
    windowBytes_ = 0;
}

void StallRule::progress(Clock::time_point now, std::size_t bytes) {
    lastActivity_ = now;
    windowBytes_ += static_cast<double>(bytes);
}

StallRule::Verdict StallRule::check(Clock::time_point now) {
    if (idle_ > Clock::duration::zero() && now - lastActivity_ >= idle_) {
        return Verdict::idle;
    }
    if (floor_ && now - windowStart_ >= window_) {
        // Judged over the time that really passed, so a late wake-up asks no more than due.
        const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
        // At 100 bytes per second, a check 31 seconds into the window needs 3100 bytes; 3099 is
        // too slow.
        if (windowBytes_ < floor_->bytesPerSecond * elapsed) {
            return Verdict::tooSlow;
        }
        windowStart_ = now;
        windowBytes_ = 0;
    }
    return Verdict::moving;
}

std::optional<StallRule::Clock::time_point> StallRule::deadline() const {
    std::optional<Clock::time_point> next;
    if (idle_ > Clock::duration::zero()) {
        next = lastActivity_ + idle_;
    }
    if (floor_) {
        const auto windowEnd = windowStart_ + window_;
        next = next ? std::min(*next, windowEnd) : windowEnd;
    }
    return next;
}

} // namespace fernpaste::net
