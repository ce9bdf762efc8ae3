#pragma once
// Turns the bytes of a room's event stream into the image records it announces. Blocks end
// at the first pair of line feeds; a block counts when its event name is "image" and its data
// lines form a RelayImage. Everything else is dropped without a word.
//
// Two bounds keep a broken or hostile stream cheap. The search for a block end resumes where
// the last one stopped, so a long block fed in small chunks costs linear time. And a block
// longer than `maxBlockBytes` is dropped whole: once the bytes held for an unfinished block
// pass the limit they are released, and everything up to and including that block's end (the
// next pair of line feeds) is skipped, so its tail is never read as a block of its own.
// Streams whose blocks stay within the limit parse exactly as without it.
//
// Not thread-safe: one feeder at a time, chunks in stream order.

#include "client/wire/RelayImage.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste {

class SSEParser {
public:
    static constexpr std::size_t kDefaultMaxBlockBytes = 16 * 1024 * 1024;

    explicit SSEParser(std::size_t maxBlockBytes = kDefaultMaxBlockBytes);

    // `chunk` may be cut anywhere, even inside a UTF-8 sequence or between two line feeds.
    // Returns the records of the blocks that this chunk completes, in stream order.
    std::vector<RelayImage> append(std::string_view chunk);

    // The bytes held after the last block end: the start of the unfinished block.
    std::string_view buffered() const { return buffer_; }
    // True while the rest of an oversized block is being skipped.
    bool skipping() const { return skipping_; }

private:
    void parseBlock(std::string_view block, std::vector<RelayImage>& out);

    const std::size_t maxBlockBytes_;
    std::string buffer_;
    // No block end starts before this offset into buffer_.
    std::size_t scanned_ = 0;
    bool skipping_ = false;
    // While skipping: the last byte skipped was a line feed.
    bool skippedLineFeed_ = false;
    // The joined data of the current block, kept between blocks to save allocations.
    std::string json_;
};

} // namespace fernpaste
