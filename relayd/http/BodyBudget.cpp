/*
 * Keeps three counts in step, the hold's, its client's and the relay's: a hold asks for a new
 * total, and either all three move by the difference or none does.
 */
#include "relayd/http/BodyBudget.h"

namespace fernpaste::relayd::http {

BodyBudget::Hold::~Hold() {
    static_cast<void>(growTo(0));
}

BodyBudget::Verdict BodyBudget::Hold::growTo(std::uint64_t bytes) {
    if (bytes <= held_) {
        // Giving back always fits.
        const std::size_t back = held_ - static_cast<std::size_t>(bytes);
        budget_.held_ -= back;
        const auto it = budget_.byClient_.find(client_);
        if (it != budget_.byClient_.end()) {
            it->second -= back;
            // A client with nothing held leaves the map, so it lists only clients that hold bytes
            // now.
            if (it->second == 0) {
                budget_.byClient_.erase(it);
            }
        }
        held_ = static_cast<std::size_t>(bytes);
        return Verdict::fits;
    }
    const std::size_t perClient = budget_.perClient_;
    const std::size_t total = budget_.total_;
    if ((perClient != 0 && bytes > perClient) || (total != 0 && bytes > total)) {
        return Verdict::tooLarge;
    }
    // With a client bound of 100, this hold at 30 and the client's other one at 50, growTo(60)
    // wants 30 more: 80 + 30 is over 100, so clientFull.
    const std::size_t more = static_cast<std::size_t>(bytes) - held_;
    const auto it = budget_.byClient_.find(client_);
    const std::size_t mine = it == budget_.byClient_.end() ? 0 : it->second;
    if (perClient != 0 && mine + more > perClient) {
        return Verdict::clientFull;
    }
    if (total != 0 && budget_.held_ + more > total) {
        return Verdict::relayFull;
    }
    budget_.byClient_[client_] += more;
    budget_.held_ += more;
    held_ = static_cast<std::size_t>(bytes);
    return Verdict::fits;
}

} // namespace fernpaste::relayd::http
