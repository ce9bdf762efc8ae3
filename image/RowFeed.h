#pragma once
// Rows passed from the decoder to the encoder, top first, so that both run at once when the
// image needs no turning. The decoder stays at most a window of rows ahead of what the encoder
// has let go, which bounds the memory the rows take.

#include "base/Mutex.h"

#include <condition_variable>
#include <cstdint>

namespace fernpaste::image {

class RowFeed {
public:
    // Decoder: all rows above `rows` are in memory.
    void publish(std::uint32_t rows);
    // Decoder: no more rows come.
    void fail();
    // Decoder: waits while it is more than the window ahead; false once the encoder is gone.
    bool waitForRoom();

    // Encoder: how far the decoder may run ahead of the rows let go.
    void setWindow(std::uint32_t rows);
    // Encoder: waits until `rows` rows are in memory; false once the decoder gave up.
    bool waitFor(std::uint32_t rows);
    // Encoder: rows above `rows` are read no more.
    void release(std::uint32_t rows);
    // Encoder: it stops reading, for good or for failure.
    void close();

private:
    base::Mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t ready_ GUARDED_BY(mutex_) = 0;
    std::uint32_t released_ GUARDED_BY(mutex_) = 0;
    std::uint32_t window_ GUARDED_BY(mutex_) = UINT32_MAX;
    bool failed_ GUARDED_BY(mutex_) = false;
    bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace fernpaste::image
