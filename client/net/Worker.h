#pragma once
// Work that must stay off the main thread and off the network threads: image conversion.

#include <functional>
#include <memory>

namespace fernpaste::net {

class Worker {
public:
    virtual ~Worker() = default;
    // Jobs run one at a time, in the order given.
    virtual void run(std::function<void()> job) = 0;
};

using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

// A thread of its own. Destroying the worker drops the jobs not yet started and returns at
// once: a job already running finishes on that thread, which then ends by itself. So a job
// must own everything it touches.
std::unique_ptr<Worker> makeWorkerThread();

} // namespace fernpaste::net
