/*
 * Runs timers and posted work on the caller's thread against a virtual clock. after shares an
 * Entry between the timer list and the returned Handle; advance and fireNext choose one through
 * nextDue and pass it to fire, which moves the clock, runs the action and drains the posts. The
 * mutex guards only the post queue, so timers and clock must stay on one thread.
 */
#include "tests/support/VirtualLoop.h"

#include <algorithm>
#include <utility>

namespace fernpaste::testing {

struct VirtualLoop::Entry {
    Seconds delay{};
    Seconds due{};
    std::uint64_t order = 0;
    std::function<void()> fn;
    bool active = true;
};

class VirtualLoop::Handle final : public net::Timer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { invalidate(); }
    void invalidate() override {
        // The entry stays in timers_ until a later sweep, so readers of the list must check
        // active. Clearing fn frees its captures at once.
        entry_->active = false;
        entry_->fn = nullptr;
    }

private:
    std::shared_ptr<Entry> entry_;
};

VirtualLoop::VirtualLoop() = default;
VirtualLoop::~VirtualLoop() = default;

void VirtualLoop::post(std::function<void()> fn) {
    const std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
}

std::unique_ptr<net::Timer> VirtualLoop::after(Seconds delay, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->delay = delay;
    // A negative delay is due immediately, though armedTimers still reports the delay as given.
    entry->due = now_ + std::max(delay, Seconds::zero());
    entry->order = armed_++;
    entry->fn = std::move(fn);
    std::erase_if(timers_, [](const auto& e) { return !e->active; });
    timers_.push_back(entry);
    return std::make_unique<Handle>(std::move(entry));
}

std::size_t VirtualLoop::runPending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            // The lock is released before fn runs, since fn may post and the mutex is not
            // recursive.
            const std::lock_guard lock(mutex_);
            if (posts_.empty()) {
                return ran;
            }
            fn = std::move(posts_.front());
            posts_.pop_front();
        }
        fn();
        ++ran;
    }
}

std::shared_ptr<VirtualLoop::Entry> VirtualLoop::nextDue() const {
    std::shared_ptr<Entry> best;
    for (const auto& entry : timers_) {
        if (entry->active && (!best || entry->due < best->due ||
                              (entry->due == best->due && entry->order < best->order))) {
            best = entry;
        }
    }
    return best;
}

void VirtualLoop::fire(const std::shared_ptr<Entry>& entry) {
    now_ = std::max(now_, entry->due);
    entry->active = false;
    // Moved out first: the action may destroy its own handle.
    const std::function<void()> fn = std::move(entry->fn);
    entry->fn = nullptr;
    std::erase_if(timers_, [](const auto& e) { return !e->active; });
    if (fn) {
        fn();
    }
    runPending();
}

void VirtualLoop::advance(Seconds duration) {
    // Fixed before anything runs. From 0, advance(5) with a timer that re-arms itself every 2
    // seconds fires at 2 and 4 and ends at 5.
    const Seconds until = now_ + duration;
    runPending();
    for (;;) {
        const auto entry = nextDue();
        if (!entry || entry->due > until) {
            break;
        }
        fire(entry);
    }
    // An action may itself have moved the clock beyond until.
    now_ = std::max(now_, until);
}

bool VirtualLoop::fireNext() {
    // Posted work may arm or cancel timers, so it runs before the choice.
    runPending();
    const auto entry = nextDue();
    if (!entry) {
        return false;
    }
    fire(entry);
    return true;
}

std::vector<VirtualLoop::ArmedTimer> VirtualLoop::armedTimers() const {
    std::vector<std::shared_ptr<Entry>> active;
    for (const auto& entry : timers_) {
        if (entry->active) {
            active.push_back(entry);
        }
    }
    std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
    });
    std::vector<ArmedTimer> out;
    for (const auto& entry : active) {
        out.push_back({entry->delay, entry->due});
    }
    return out;
}

std::size_t VirtualLoop::pendingPosts() const {
    const std::lock_guard lock(mutex_);
    return posts_.size();
}

} // namespace fernpaste::testing
