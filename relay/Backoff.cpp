/*
 * Counts failures up to a cap and derives the wait: zero without failures, then initialDelay
 * multiplied by factor per further failure, within maximumDelay.
 */
#include "relay/Backoff.h"

#include <algorithm>
#include <cmath>

namespace fernpaste {

void Backoff::fail() {
    failures_ = std::min(failures_ + 1, policy_.failureCap);
}

double Backoff::delay() const {
    if (failures_ < 1) {
        return 0.0;
    }
    const double grown =
        policy_.initialDelay * std::pow(policy_.factor, static_cast<double>(failures_ - 1));
    return std::min(grown, policy_.maximumDelay);
}

} // namespace fernpaste
