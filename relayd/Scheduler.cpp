/*
 * Runs work items on one thread in order of due time. after() queues an item under mutex_ and
 * wakes run(), which sleeps until the earliest one is due. stop() discards what is still queued
 * and waits for work already running.
 */
#include "relayd/Scheduler.h"

#include <utility>

namespace fernpaste::relayd {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::after(Clock::duration delay, std::function<void()> work) {
    {
        const std::scoped_lock lock(mutex_);
        if (stopping_) {
            return;
        }
        pending_.emplace(Clock::now() + delay, std::move(work));
    }
    changed_.notify_all();
}

void Scheduler::stop() {
    {
        const std::scoped_lock lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Scheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = pending_.begin()->first;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        auto work = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        // Released during the work so that it can call after() itself and other threads can queue
        // meanwhile.
        lock.unlock();
        work();
        lock.lock();
    }
}

} // namespace fernpaste::relayd
