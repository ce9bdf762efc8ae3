/*
 * A main loop that runs posted functions and due timers one at a time on the calling thread. post,
 * after and quit change the shared Core under its mutex and wake the loop. run, runFor and
 * runUntil differ only in the condition and deadline they give runUntilDeadline, which picks work
 * under the lock and runs it after letting go. Timer handles refer to the Core weakly, so they may
 * outlive the loop.
 */
#include "client/net/RunLoop.h"

#include "base/Mutex.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

namespace fernpaste::net {

namespace {

using Clock = std::chrono::steady_clock;

// Far enough for any timer of ours, near enough that time_point arithmetic cannot overflow.
constexpr Seconds kLongestDelay{10.0 * 365 * 24 * 3600};

Clock::duration toDuration(Seconds delay) {
    // Written as a negated comparison because NaN compares false with everything; delay <= zero
    // would let NaN through to the cast.
    if (!(delay > Seconds::zero())) { // negative and NaN fall due at once
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::min(delay, kLongestDelay));
}

} // namespace

// The mutex guards everything here except wake. The map sorts by deadline and then id, so
// timers.begin() is the next timer to fall due.
struct RunLoop::Core {
    // Ties among equal deadlines break by arming order.
    using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

    base::Mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> posted GUARDED_BY(mutex);
    std::map<TimerKey, std::function<void()>> timers GUARDED_BY(mutex);
    std::uint64_t nextTimerId GUARDED_BY(mutex) = 0;
    bool quitRequested GUARDED_BY(mutex) = false;
};

namespace {

class RunLoopTimer final : public Timer {
public:
    RunLoopTimer(std::weak_ptr<void> core, std::function<void()> cancelFn)
        : core_(std::move(core)), cancel_(std::move(cancelFn)) {}
    ~RunLoopTimer() override { invalidate(); }
    RunLoopTimer(const RunLoopTimer&) = delete;
    RunLoopTimer& operator=(const RunLoopTimer&) = delete;

    void invalidate() override {
        // cancel_ is emptied after its first use, so a second call, or the destructor after an
        // explicit invalidate, does nothing.
        if (!cancel_) {
            return;
        }
        // The loop may be gone; then there is nothing left to cancel.
        if (const auto alive = core_.lock()) {
            cancel_();
        }
        cancel_ = nullptr;
    }

private:
    std::weak_ptr<void> core_;
    std::function<void()> cancel_;
};

} // namespace

RunLoop::RunLoop() : core_(std::make_shared<Core>()) {}

// The leftovers are destroyed at the end of this body, while core_ still exists, so a dying
// closure can still post or invalidate a Timer it holds.
RunLoop::~RunLoop() {
    // Destroy leftover work outside the lock: a closure's destructor may post.
    std::deque<std::function<void()>> posted;
    std::map<Core::TimerKey, std::function<void()>> timers;
    {
        const base::MutexLock lock(core_->mutex);
        posted.swap(core_->posted);
        timers.swap(core_->timers);
    }
}

void RunLoop::post(std::function<void()> fn) {
    {
        const base::MutexLock lock(core_->mutex);
        core_->posted.push_back(std::move(fn));
    }
    core_->wake.notify_one();
}

std::unique_ptr<Timer> RunLoop::after(Seconds delay, std::function<void()> fn) {
    Core::TimerKey key;
    {
        const base::MutexLock lock(core_->mutex);
        // The id makes the key unique even when two deadlines are equal, so one handle cannot
        // cancel another's timer.
        key = {Clock::now() + toDuration(delay), core_->nextTimerId++};
        core_->timers.emplace(key, std::move(fn));
    }
    core_->wake.notify_one();

    // The handle holds the core weakly and only ever touches its own entry.
    Core* const core = core_.get();
    auto cancel = [core, key] {
        // Declared outside the locked block so that the closure is destroyed after the mutex is
        // released; its destructor may call back into the loop. If the timer has already run, the
        // key is not found and nothing happens.
        std::function<void()> dropped;
        {
            const base::MutexLock lock(core->mutex);
            if (const auto it = core->timers.find(key); it != core->timers.end()) {
                dropped = std::move(it->second);
                core->timers.erase(it);
            }
        }
    };
    // Core is private to RunLoop, so the handle sees it as void. Locking that pointer in
    // invalidate keeps the raw core in the closure valid during the call.
    return std::make_unique<RunLoopTimer>(std::weak_ptr<void>(core_), std::move(cancel));
}

void RunLoop::quit() {
    {
        const base::MutexLock lock(core_->mutex);
        core_->quitRequested = true;
    }
    core_->wake.notify_one();
}

void RunLoop::run() {
    runUntilDeadline(nullptr, Clock::time_point::max());
}

void RunLoop::runFor(Seconds duration) {
    runUntilDeadline(nullptr, Clock::now() + toDuration(duration));
}

bool RunLoop::runUntil(const std::function<bool()>& done, Seconds timeout) {
    return runUntilDeadline(done, Clock::now() + toDuration(timeout));
}

bool RunLoop::runUntilDeadline(const std::function<bool()>& done, Clock::time_point deadline) {
    // run and runFor pass an empty function, which counts as not satisfied, so only quit or the
    // deadline ends them.
    const auto satisfied = [&done] { return done && done(); };
    if (satisfied()) {
        return true;
    }
    Core& core = *core_;
    // Alternate between due timers and posted work so that neither can starve the other.
    bool ranPostLast = false;
    for (;;) {
        std::function<void()> next;
        bool haveWork = false;
        {
            base::MutexLock lock(core.mutex);
            for (;;) {
                // Checked before any work: functions still queued stay for the next run. Clearing
                // the flag makes one quit end one run.
                if (core.quitRequested) {
                    core.quitRequested = false;
                    break;
                }
                const auto now = Clock::now();
                const bool timerDue =
                    !core.timers.empty() && core.timers.begin()->first.first <= now;
                // With a due timer and two posted functions waiting at the start, the order is
                // posted, timer, posted.
                if (timerDue && (ranPostLast || core.posted.empty())) {
                    const auto first = core.timers.begin();
                    next = std::move(first->second);
                    core.timers.erase(first);
                    ranPostLast = false;
                    haveWork = true;
                    break;
                }
                if (!core.posted.empty()) {
                    next = std::move(core.posted.front());
                    core.posted.pop_front();
                    ranPostLast = true;
                    haveWork = true;
                    break;
                }
                // Reached only when nothing is due, so work that is ready still runs after the
                // deadline has passed.
                if (now >= deadline) {
                    break;
                }
                auto wakeAt = deadline;
                if (!core.timers.empty()) {
                    wakeAt = std::min(wakeAt, core.timers.begin()->first.first);
                }
                // No timer and no deadline, as under run(): sleep until notified. After either
                // wait the loop looks at everything again, so a spurious wake-up does no harm.
                if (wakeAt == Clock::time_point::max()) {
                    lock.wait(core.wake);
                } else {
                    lock.waitUntil(core.wake, wakeAt);
                }
            }
        }
        if (!haveWork) {
            // Quit or the deadline ended the wait; the condition may have come true meanwhile, so
            // it is asked once more.
            return satisfied();
        }
        // Runs without the lock, so the function may itself post, arm timers or quit. An empty
        // function is skipped, as calling it would throw.
        if (next) {
            next();
        }
        next = nullptr; // its captures go before the next check
        if (satisfied()) {
            return true;
        }
    }
}

} // namespace fernpaste::net
