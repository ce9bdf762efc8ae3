#pragma once
// PNG from eight-bit pixels: rows filtered, then cut into pieces deflated on all cores at once
// and joined into one zlib stream, each piece in its own IDAT chunk.

#include "image/ByteBuffer.h"
#include "image/Orientation.h"
#include "image/Raster.h"
#include "image/RowFeed.h"

#include <cstdint>
#include <span>
#include <vector>

namespace fernpaste::image {

struct PngOptions {
    // Bytes of filtered rows per piece compressed on its own.
    std::size_t pieceBytes = 1 << 20;
    // Threads that compress pieces, the caller's included; zero means one per core.
    unsigned threads = 0;
};

// The pixel data compressed, apart from the pixels: what the PNG is made of.
struct CompressedImage {
    struct Piece {
        std::size_t worker = 0;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::uint32_t adler = 1;
        std::size_t filteredSize = 0;
        // Of "IDAT" and the compressed bytes, still open for more.
        std::uint32_t crc = 0;
    };
    UprightSize size{};
    std::uint32_t channels = 0;
    std::vector<Piece> pieces;
    // One per worker; its pieces lie in order.
    std::vector<ByteBuffer> arenas;
};

// Compressing upright pixels (tag 1) while they are still being decoded, and giving their
// memory back as pieces are done.
struct Streaming {
    // Rows become readable as the feed announces them; none: all are there.
    RowFeed* feed = nullptr;
    // The pixels' memory, given back row by row once no piece needs it; the rows let go are
    // told to the feed.
    ByteBuffer* pixels = nullptr;
};

// Whether rows can be compressed as they arrive from the decoder.
inline bool rowsInOrder(int orientation) {
    return orientation == 1 || orientation == 2;
}

// The stored pixels turned upright by the EXIF orientation tag, filtered and compressed; no
// pieces when the feed failed. Throws std::bad_alloc when memory runs out.
CompressedImage compressPixels(const Raster& stored, int orientation,
                               const PngOptions& options = {}, const Streaming& streaming = {});

// The PNG file; the ICC profile, when given, goes into an iCCP chunk. The image's memory is
// given back as the PNG grows.
std::vector<std::uint8_t> assemblePng(CompressedImage&& image,
                                      std::span<const std::uint8_t> iccProfile);

// Lossless PNG of the stored pixels turned upright by the EXIF orientation tag; the ICC
// profile, when given, goes into an iCCP chunk. Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> writePng(const Raster& stored, int orientation,
                                   std::span<const std::uint8_t> iccProfile,
                                   const PngOptions& options = {});

} // namespace fernpaste::image
