/*
 * Runs jobs one at a time, in the order given, on a background thread. run appends to a locked
 * queue and wakes serve, which takes a job out and calls it. Destroying the worker closes the
 * queue and drops the jobs not yet started.
 */
#include "relay/net/Worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace fernpaste::net {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    bool closed = false;                    // guarded by mutex
};

void serve(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
            // Checked before the jobs, so closing wins over work still queued.
            if (queue->closed) {
                return;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // Called without the lock, so a job may itself queue another.
        job();
    }
}

class WorkerThread final : public Worker {
public:
    WorkerThread() : queue_(std::make_shared<Queue>()) {
        // The thread holds its own share of the queue: being detached, it can outlive this object
        // while a job is still running.
        std::thread([queue = queue_] { serve(queue); }).detach();
    }
    ~WorkerThread() override {
        std::deque<std::function<void()>> dropped;
        {
            const std::lock_guard lock(queue_->mutex);
            queue_->closed = true;
            dropped.swap(queue_->jobs);
        }
        queue_->wake.notify_one();
        // The dropped jobs' captures go here, on the caller's thread, outside the lock.
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void run(std::function<void()> job) override {
        {
            const std::lock_guard lock(queue_->mutex);
            queue_->jobs.push_back(std::move(job));
        }
        queue_->wake.notify_one();
    }

private:
    std::shared_ptr<Queue> queue_;
};

} // namespace

std::unique_ptr<Worker> makeWorkerThread() {
    return std::make_unique<WorkerThread>();
}

} // namespace fernpaste::net
