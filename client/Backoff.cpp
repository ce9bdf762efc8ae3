/*
 * Turns a capped count of failures in a row into a wait: with the defaults, 2, 4, 8, 16 and then
 * 30 s, where 32 is cut to the maximum.
 */
#include "client/Backoff.h"

#include <algorithm>
#include <cmath>

namespace fernpaste {

void Backoff::fail() {
    failures_ = std::min(failures_ + 1, policy_.failureCap);
}

Seconds Backoff::delay() const {
    if (failures_ < 1) {
        return Seconds::zero();
    }
    const Seconds grown =
        policy_.initialDelay * std::pow(policy_.factor, static_cast<double>(failures_ - 1));
    return std::min(grown, policy_.maximumDelay);
}

} // namespace fernpaste
