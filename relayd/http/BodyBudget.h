#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace fernpaste::relayd::http {

// Request body bytes held in memory at once, per client and for the whole relay. A body is
// charged before it is read (its declared length) or as it arrives (chunked), and its bytes
// come back when its request ends, so a few clients trickling large bodies cannot pin the
// relay's memory.
class BodyBudget {
public:
    enum class Verdict {
        fits,
        clientFull, // the client holds too much already: later (429)
        relayFull,  // every client together does: later (503)
        tooLarge,   // larger than a client may ever hold (413)
    };

    // 0: no bound.
    BodyBudget(std::size_t perClient, std::size_t total) : perClient_(perClient), total_(total) {}

    // One request's share; gives its bytes back when it goes.
    class Hold {
    public:
        Hold(BodyBudget& budget, std::string client)
            : budget_(budget), client_(std::move(client)) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Holds `bytes` in all from now on; when that does not fit, nothing changes.
        Verdict growTo(std::uint64_t bytes);
        std::size_t held() const { return held_; }

    private:
        BodyBudget& budget_;
        const std::string client_;
        std::size_t held_ = 0;
    };

    std::size_t held() const { return held_; }

private:
    const std::size_t perClient_;
    const std::size_t total_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, std::size_t> byClient_;
};

} // namespace fernpaste::relayd::http
