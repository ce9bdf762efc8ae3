#pragma once
// A fast deflate encoder for filtered image rows: Huffman coding with a table of its own for
// every block, plus runs (each byte equal to the one `distance` bytes before it, as flat areas
// give after PNG filtering). Far faster than LZ77 search; on photos it loses little, since
// filtered photo rows hold few repeats anyway.

#include <cstddef>
#include <cstdint>
#include <span>

namespace fernpaste::image {

// Runs: Huffman coding plus runs from the pixel to the left, fast on photos. LZ77: runs and
// hash-table matches anywhere in the last 32 KiB, for screen content, where text and icons
// repeat.
enum class Matching { runs, lz77 };

struct DeflateOptions {
    // Bytes per block; each block gets its own Huffman tables.
    std::size_t blockBytes = 256 * 1024;
    // Runs shorter than this stay literals (3 to 32).
    std::size_t minRun = 6;
    Matching matching = Matching::runs;
    // Shorter LZ77 matches stay literals (4 to 32).
    std::size_t minMatch = 4;
};

// LZ77 when a sample of the filtered rows looks like screen content, else runs.
Matching chooseMatching(std::span<const std::uint8_t> filtered, unsigned distance);

// Room that deflateRuns needs for `size` input bytes (stored blocks bound the worst case).
std::size_t deflateBound(std::size_t size, const DeflateOptions& options = {});

// Writes deflate blocks for `data` to `out` and returns their length. Runs refer back
// `distance` bytes (1 to 4) and never before the start of `data`, so pieces compressed apart
// concatenate into one stream. The output ends on a byte boundary: after a final block, or
// after an empty stored block (a sync flush) when more pieces follow.
enum class DeflateEnd { syncFlush, final };
std::size_t deflateRuns(std::span<const std::uint8_t> data, unsigned distance, DeflateEnd ending,
                        std::uint8_t* out, const DeflateOptions& options = {});

} // namespace fernpaste::image
