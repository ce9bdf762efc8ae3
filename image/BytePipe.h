#pragma once
// Image bytes handed from the thread that downloads them to the thread that decodes them, as
// they arrive. The writer never waits: what it hands over stays until read, so the pipe holds
// at most what the writer accepts in all (the image cap), and less while the reader keeps up.
// The reader waits for more.

#include "base/Mutex.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

class BytePipe {
public:
    // Writer: the next bytes; dropped once the reader stopped reading.
    void write(std::span<const std::uint8_t> bytes);
    // Writer: no more bytes come. `whole` when every byte arrived and checked out; without
    // it the reader fails at once, whatever it still holds.
    void close(bool whole);

    // Reader: up to out.size() bytes, waiting until some are there. 0 at a whole end, nothing
    // once the writer closed without `whole`.
    std::optional<std::size_t> read(std::span<std::uint8_t> out);
    // Reader: the first n bytes (fewer when the pipe ends before), waiting for them; they stay
    // to be read.
    std::vector<std::uint8_t> peek(std::size_t n);
    // Reader: everything up to a whole end; nothing when the end is not whole.
    std::optional<std::vector<std::uint8_t>> readAll();
    // Reader: everything still unread when the writer has already closed whole; nothing, and
    // nothing taken, when it has not (yet).
    std::optional<std::vector<std::uint8_t>> readAllIfClosedWhole();
    // Reader: no more reads; later bytes are dropped.
    void stopReading();
    // Either side: waits for the writer's close and tells whether it was whole.
    bool waitClosed();

private:
    std::vector<std::uint8_t> takeHeld() REQUIRES(mutex_);

    base::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> chunks_ GUARDED_BY(mutex_);
    std::size_t offset_ GUARDED_BY(mutex_) = 0; // into chunks_.front()
    std::size_t held_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    bool whole_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
};

} // namespace fernpaste::image
