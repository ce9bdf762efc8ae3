#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace fernpaste::wayland {

// Writes offered bytes into readers' pipes off the caller's thread, so a slow or stuck reader
// never stalls the main loop. A reader that closes early only ends its own writer.
class PipeWriters {
public:
    PipeWriters() = default;
    ~PipeWriters(); // stops and joins every writer within a fraction of a second
    PipeWriters(const PipeWriters&) = delete;
    PipeWriters& operator=(const PipeWriters&) = delete;

    // Takes ownership of fd; the bytes stay alive until the writer is done with them. False
    // when no writer could start (no thread, no memory): fd is closed then.
    bool start(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes) noexcept;
    // Writers still running (finished ones are reaped here and at each start).
    std::size_t active();
    // Waits until every writer is done or the grace is over; false when some still run.
    bool finish(std::chrono::milliseconds grace);

private:
    struct Writer {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    void reap();
    std::vector<Writer> writers_;
};

} // namespace fernpaste::wayland
