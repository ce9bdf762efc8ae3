#pragma once
// A callback bound to a loop and a generation, in the manner of a callback bound to a weak
// pointer: work finished on another thread is posted through here and runs on the loop only
// if the same owner, and the generation it began under, are still current when it gets there.
// The owner forgets itself here as it goes; from then on nothing posted runs and nothing
// touches the loop again, so a thread that outlives the owner (a conversion) may still post.

#include "base/Mutex.h"
#include "base/ThreadChecker.h"
#include "client/net/MainLoop.h"

#include <functional>
#include <memory>
#include <utility>

namespace fernpaste {

template <typename Owner, typename Generation>
class Anchor : public std::enable_shared_from_this<Anchor<Owner, Generation>> {
public:
    // Loop thread. `current` is the owner's generation, read on the loop's thread only.
    Anchor(net::MainLoop& loop, Owner& owner, const Generation& current)
        : loop_(&loop), owner_(&owner), current_(&current) {}

    // Any thread.
    void post(Generation expected, std::function<void(Owner&)> then) {
        const base::MutexLock lock(mutex_);
        if (loop_ == nullptr) {
            return;
        }
        loop_->post([anchor = this->shared_from_this(), expected = std::move(expected),
                     then = std::move(then)] {
            Owner* const owner = anchor->owner();
            if (owner != nullptr && *anchor->current_ == expected) {
                then(*owner);
            }
        });
    }

    // Loop thread: the owner, or nullptr once it has gone. Holding the anchor owns nothing,
    // so whoever asks after a callback learns whether that callback released the owner.
    Owner* owner() const {
        thread_.check();
        return owner_;
    }

    // Loop thread, from the owner's destructor.
    void forget() {
        thread_.check();
        const base::MutexLock lock(mutex_);
        loop_ = nullptr;
        owner_ = nullptr;
    }

private:
    const base::ThreadChecker thread_;
    base::Mutex mutex_;
    net::MainLoop* loop_ GUARDED_BY(mutex_);
    // Loop thread; written under mutex_ too. Not GUARDED_BY: the loop thread reads it bare.
    Owner* owner_;
    const Generation* const current_;
};

} // namespace fernpaste
