#pragma once
// Workers for virtual-time tests: jobs run where and when the test decides.

#include "client/net/Worker.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace fernpaste::testing {

// Runs each job at once on the thread that hands it over, so a conversion becomes part of
// the step that finished its download.
class InlineWorker final : public net::Worker {
public:
    void run(std::function<void()> job) override { job(); }
};

inline std::unique_ptr<net::Worker> makeInlineWorker() {
    return std::make_unique<InlineWorker>();
}

// Keeps every job until the test runs it; jobs outlive the worker, as on a real thread.
class HeldJobs {
public:
    net::WorkerFactory factory() {
        return [this] { return std::make_unique<Worker>(*this); };
    }
    std::size_t size() const { return jobs_.size(); }
    // Runs the oldest job; false when none is held.
    bool runNext() {
        if (jobs_.empty()) {
            return false;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        job();
        return true;
    }

private:
    class Worker final : public net::Worker {
    public:
        explicit Worker(HeldJobs& held) : held_(held) {}
        void run(std::function<void()> job) override { held_.jobs_.push_back(std::move(job)); }

    private:
        HeldJobs& held_;
    };

    std::deque<std::function<void()>> jobs_;
};

} // namespace fernpaste::testing
