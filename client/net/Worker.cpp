/*
 * Runs jobs one after another on a detached thread. The WorkerThread and its thread share one
 * Queue, which lives until both have let go of it. run appends under the lock and wakes serve;
 * destruction closes the queue, and serve then returns instead of taking another job.
 */
#include "client/net/Worker.h"

#include "base/Mutex.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace fernpaste::net {

namespace {

struct Queue {
    base::Mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
};

void serve(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        // A fresh object each round, so a finished job's captures are released on this thread,
        // without the lock, before the next wait.
        std::function<void()> job;
        {
            base::MutexLock lock(queue->mutex);
            while (!queue->closed && queue->jobs.empty()) {
                lock.wait(queue->wake);
            }
            // Closing wins over queued jobs; the loop above also rechecks after spurious wake-ups.
            if (queue->closed) {
                return;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // A job that throws ends itself only, never the worker and the program with it.
        try {
            job();
        } catch (...) {
        }
    }
}

class WorkerThread final : public Worker {
public:
    WorkerThread() : queue_(std::make_shared<Queue>()) {
        // The lambda owns a share of the queue and does not capture this, so the thread may
        // outlive the WorkerThread.
        std::thread([queue = queue_] { serve(queue); }).detach();
    }
    ~WorkerThread() override {
        std::deque<std::function<void()>> dropped;
        {
            const base::MutexLock lock(queue_->mutex);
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
            const base::MutexLock lock(queue_->mutex);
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
