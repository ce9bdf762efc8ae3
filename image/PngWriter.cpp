/*
 * Turns a raster into a PNG by cutting its upright rows into pieces that are filtered and deflated
 * independently, then joining the results into one zlib stream. compressPixels picks the piece
 * size and thread count and runs one PieceCompressor, whose workers claim piece numbers from a
 * shared counter and append their output to their own arenas. Each piece records its place,
 * Adler-32 and CRC-32, so assemblePng can join the pieces in image order without going back to the
 * pixels. With streaming, workers wait for decoded rows, and rows that no piece still needs are
 * given back along the way.
 */
#include "image/PngWriter.h"

#include "base/Mutex.h"
#include "image/ByteBuffer.h"
#include "image/Deflate.h"
#include "image/Orientation.h"
#include "image/RowFeed.h"
#include "image/RowFilter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <libdeflate.h>
#include <new>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace fernpaste::image {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::array<std::uint8_t, 4> kIdat{'I', 'D', 'A', 'T'};
// Deflate, 32 KiB window, "fastest" level; a multiple of 31 as zlib requires.
constexpr std::array<std::uint8_t, 2> kZlibHeader{0x78, 0x01};

// Most significant byte first, as PNG wants its integers: 266 is stored as 0, 0, 1, 10.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Continues a CRC-32 from `running`, with 0 to start, so a checksum can be built up over separate
// buffers. IEND reaches this with no data at all.
std::uint32_t crc(std::uint32_t running, std::span<const std::uint8_t> bytes) {
    // A null buffer would mean "give the initial value".
    if (bytes.empty()) {
        return running;
    }
    return libdeflate_crc32(running, bytes.data(), bytes.size());
}

// The type is a string literal, hence five chars with the closing zero, of which four are written.
// The CRC covers type and data but not the length.
void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
              std::span<const std::uint8_t> data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::span<const std::uint8_t> typeBytes{reinterpret_cast<const std::uint8_t*>(type), 4};
    out.insert(out.end(), typeBytes.begin(), typeBytes.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc(crc(0, typeBytes), data));
}

std::vector<std::uint8_t> header(UprightSize size, std::uint32_t channels) {
    // Indexed by channel count: 1 gives 0, 2 gives 4, 3 gives 2 and 4 gives 6. Index 0 is only a
    // filler, and at() throws for more than four channels.
    static constexpr std::array<std::uint8_t, 5> kColourType{0, 0, 4, 2, 6};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, size.width);
    put32(ihdr, size.height);
    ihdr.push_back(8);
    ihdr.push_back(kColourType.at(channels));
    ihdr.push_back(0); // deflate
    ihdr.push_back(0); // adaptive filtering
    ihdr.push_back(0); // not interlaced
    return ihdr;
}

std::vector<std::uint8_t> iccChunk(std::span<const std::uint8_t> profile) {
    // The profile's name, the zero that ends it, and a second zero for the compression method,
    // deflate.
    static constexpr std::array<std::uint8_t, 13> kName{'I', 'C', 'C', ' ', 'P', 'r', 'o',
                                                        'f', 'i', 'l', 'e', 0,   0};
    std::vector<std::uint8_t> data(kName.begin(), kName.end());
    uLongf size = compressBound(static_cast<uLong>(profile.size()));
    data.resize(kName.size() + size);
    if (compress2(data.data() + kName.size(), &size, profile.data(),
                  static_cast<uLong>(profile.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::bad_alloc{};
    }
    // compress2 has replaced the upper bound in `size` with the real length, so the unused tail is
    // cut off.
    data.resize(kName.size() + size);
    return data;
}

using Piece = CompressedImage::Piece;

// Shared by all workers, each calling run once with its own number. That number selects the arena,
// so two workers must never use the same one.
class PieceCompressor {
public:
    PieceCompressor(const Raster& stored, int orientation, std::uint32_t rowsPerPiece,
                    std::vector<Piece>& pieces, std::vector<ByteBuffer>& arenas,
                    const Streaming& streaming)
        : stored_(stored), orientation_(validOrientation(orientation)),
          size_(uprightSize(stored, orientation)),
          rowBytes_(std::size_t{size_.width} * stored.channels), rowsPerPiece_(rowsPerPiece),
          pieces_(pieces), arenas_(arenas), streaming_(streaming), finished_(pieces.size(), false) {
    }

    void run(std::size_t worker) {
        try {
            ByteBuffer filtered{(rowBytes_ + 1) * rowsPerPiece_};
            ByteBuffer scratch{rowBytes_};
            ByteBuffer upright{orientation_ == 1 ? 0 : rowBytes_ * (rowsPerPiece_ + 1)};
            std::size_t bound = 0;
            // Pieces are claimed at run time, so a single worker may end up with all of them; its
            // arena has room for every piece, plus two bytes each, which covers the zlib header.
            for (std::size_t index = 0; index < pieces_.size(); ++index) {
                bound += deflateBound(piecePixels(index) + piecesRows(index)) + 2;
            }
            arenas_[worker] = ByteBuffer{bound};
            // The atomic counter gives each index to one worker, and in rising order, so a
            // worker's pieces lie in its arena in image order. assemblePng relies on that when it
            // frees arenas from the front.
            for (std::size_t index = next_++; index < pieces_.size() && !failed_; index = next_++) {
                if (streaming_.feed != nullptr && !streaming_.feed->waitFor(endRow(index))) {
                    failed_ = true;
                    break;
                }
                compress(index, worker, filtered, upright, scratch);
                finish(index);
            }
        } catch (...) {
            // An exception leaving a helper's thread function would end the process, so the first
            // one is kept for rethrow, and failed_ stops the other workers from claiming more.
            const base::MutexLock lock{mutex_};
            failed_ = true;
            if (!error_) {
                error_ = std::current_exception();
            }
        }
    }

    // After the workers are done; the lock only tells the analysis so.
    void rethrow() const {
        const base::MutexLock lock{mutex_};
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

    bool failed() const { return failed_; }

private:
    std::uint32_t firstRow(std::size_t index) const {
        return static_cast<std::uint32_t>(index * rowsPerPiece_);
    }
    std::uint32_t endRow(std::size_t index) const {
        return std::min(size_.height, firstRow(index) + rowsPerPiece_);
    }
    std::size_t piecesRows(std::size_t index) const { return endRow(index) - firstRow(index); }
    std::size_t piecePixels(std::size_t index) const { return rowBytes_ * piecesRows(index); }

    void compress(std::size_t index, std::size_t worker, ByteBuffer& filtered, ByteBuffer& upright,
                  ByteBuffer& scratch) {
        const std::uint32_t first = firstRow(index);
        const std::uint32_t end = endRow(index);
        // Upright rows: straight from the stored pixels when nothing turns, else gathered,
        // with the row above the piece for the filter.
        const std::uint8_t* rows = nullptr;
        const std::uint8_t* above = nullptr;
        if (orientation_ == 1) {
            rows = stored_.pixels + stored_.stride * first;
            above = first > 0 ? rows - stored_.stride : nullptr;
        } else {
            // Starts one row early to get the row above: for rows 100 to 199, row 99 lands at the
            // start of `upright` and row 100 one row further on.
            const std::uint32_t from = first > 0 ? first - 1 : 0;
            uprightRows(stored_, orientation_, from, end, upright.data());
            rows = upright.data() + rowBytes_ * (first - from);
            above = first > 0 ? upright.data() : nullptr;
        }
        const std::size_t rowStride = orientation_ == 1 ? stored_.stride : rowBytes_;
        std::uint8_t* out = filtered.data();
        for (std::uint32_t y = first; y < end; ++y) {
            filterRow(rows, above, rowBytes_, stored_.channels, scratch.data(), out);
            // Filters predict from unfiltered pixels, so the next row needs this source row and
            // not its filtered output. That is also why pieces can be filtered in any order.
            above = rows;
            rows += rowStride;
            out += rowBytes_ + 1;
        }
        const std::size_t size = (rowBytes_ + 1) * (end - first);
        const std::span<const std::uint8_t> filteredRows{filtered.data(), size};

        Piece& piece = pieces_[index];
        ByteBuffer& arena = arenas_[worker];
        piece.worker = worker;
        piece.offset = arena.size();
        piece.filteredSize = size;
        // Taken over the filtered bytes before compression, as zlib defines it, and started afresh
        // for each piece.
        piece.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, filteredRows.data(), size));
        std::uint8_t* const start = arena.data() + piece.offset;
        std::size_t written = 0;
        if (index == 0) {
            std::copy(kZlibHeader.begin(), kZlibHeader.end(), start);
            written = kZlibHeader.size();
        }
        // Decided per piece: rows arrive while the image is still being decoded, and a
        // screenshot may hold a photo.
        DeflateOptions deflate;
        deflate.matching = chooseMatching(filteredRows, stored_.channels);
        // A sync flush ends the piece on a byte boundary without closing the stream, so the next
        // piece's bytes can simply follow. Only the last piece carries the final block.
        written +=
            deflateRuns(filteredRows, stored_.channels,
                        index + 1 == pieces_.size() ? DeflateEnd::final : DeflateEnd::syncFlush,
                        start + written, deflate);
        piece.size = written;
        // Moves the arena's end, which is where this worker's next piece will start.
        arena.setSize(piece.offset + written);
        piece.crc = crc(crc(0, kIdat), {start, written});
    }

    // Rows above the first unfinished piece's row above are read no more: their memory goes.
    void finish(std::size_t index) {
        if (streaming_.pixels == nullptr) {
            return;
        }
        const base::MutexLock lock{mutex_};
        finished_[index] = true;
        // Pieces may finish out of order, so only the unbroken run of finished ones counts. With
        // 100 rows per piece and pieces 0 and 2 done, piece 1 still needs row 99 above it, so
        // `keep` is 99.
        while (firstUnfinished_ < pieces_.size() && finished_[firstUnfinished_]) {
            ++firstUnfinished_;
        }
        const std::uint32_t keep = firstUnfinished_ < pieces_.size()
                                       ? std::max(firstRow(firstUnfinished_), 1u) - 1
                                       : size_.height;
        streaming_.pixels->releaseFront(stored_.stride * keep);
        if (streaming_.feed != nullptr) {
            streaming_.feed->release(keep);
        }
    }

    const Raster& stored_;
    const int orientation_;
    const UprightSize size_;
    const std::size_t rowBytes_;
    const std::uint32_t rowsPerPiece_;
    // Written without the lock: each worker touches only the pieces it claimed and its own arena,
    // and neither vector is resized while workers run.
    std::vector<Piece>& pieces_;
    std::vector<ByteBuffer>& arenas_;
    const Streaming streaming_;
    mutable base::Mutex mutex_;
    // std::vector<bool> packs its flags into shared words, so even writes to different pieces need
    // the lock.
    std::vector<bool> finished_ GUARDED_BY(mutex_);
    std::size_t firstUnfinished_ GUARDED_BY(mutex_) = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr error_ GUARDED_BY(mutex_);
};

} // namespace

CompressedImage compressPixels(const Raster& stored, int orientation, const PngOptions& options,
                               const Streaming& streaming) {
    CompressedImage image;
    image.size = uprightSize(stored, orientation);
    image.channels = stored.channels;
    const std::size_t rowBytes = std::size_t{image.size.width} * stored.channels + 1;
    // A row wider than pieceBytes still makes a piece of one row. With the default 1 MiB, 1000
    // RGBA pixels per row take 4001 bytes, giving 262 rows per piece; a height of 1000 then makes
    // four pieces, the last of 214 rows. The height must be at least 1, or the clamp's limits
    // cross.
    const auto rowsPerPiece = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(options.pieceBytes / rowBytes, 1, image.size.height));
    image.pieces.resize((image.size.height + rowsPerPiece - 1) / rowsPerPiece);

    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    // hardware_concurrency may return zero, which becomes one here; more threads than pieces would
    // find nothing to do.
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, image.pieces.size()));
    image.arenas.resize(threads);
    if (streaming.feed != nullptr) {
        // Room for every worker's piece and one more, so no worker waits for long.
        const std::size_t window = std::size_t{threads + 1} * rowsPerPiece + 1;
        // Four threads and 262 rows per piece give 5 * 262 + 1 = 1311 rows; the odd one is the row
        // above the first unfinished piece, which finish holds back.
        streaming.feed->setWindow(
            static_cast<std::uint32_t>(std::min<std::size_t>(window, UINT32_MAX)));
    }
    PieceCompressor compressor{stored,       orientation,  rowsPerPiece,
                               image.pieces, image.arenas, streaming};
    {
        // The closing brace joins the helpers, so the pieces and any stored exception are complete
        // before they are read below.
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        // Helpers only share the work: one that cannot start (no thread left, no memory for
        // its stack) leaves its part to the others and to this thread.
        try {
            for (unsigned i = 1; i < threads; ++i) {
                helpers.emplace_back([&compressor, i] { compressor.run(i); });
            }
        } catch (const std::system_error&) {
        }
        compressor.run(0);
    }
    // Must come before the failed() test: an exception sets that flag too and would otherwise pass
    // for a failed feed.
    compressor.rethrow();
    if (compressor.failed()) {
        return {};
    }
    return image;
}

std::vector<std::uint8_t> assemblePng(CompressedImage&& image,
                                      std::span<const std::uint8_t> iccProfile) {
    std::uint32_t adler = 1;
    // The signature, IHDR (13 bytes of data and 12 of framing), IEND and the Adler-32 trailer.
    // Each further chunk adds 12 for length, type and CRC.
    std::size_t total = kSignature.size() + 25 + 12 + 4;
    for (const Piece& piece : image.pieces) {
        // The order matters: combining needs each piece's checksum and uncompressed length in
        // stream order.
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filteredSize)));
        total += piece.size + 12;
    }
    const std::array<std::uint8_t, 4> trailer{
        static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
        static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
    const std::vector<std::uint8_t> icc =
        iccProfile.empty() ? std::vector<std::uint8_t>{} : iccChunk(iccProfile);

    std::vector<std::uint8_t> png;
    png.reserve(total + icc.size() + 12);
    adviseHugePages(png.data(), png.capacity());
    png.insert(png.end(), kSignature.begin(), kSignature.end());
    putChunk(png, "IHDR", header(image.size, image.channels));
    // PNG requires iCCP to come before the first IDAT.
    if (!icc.empty()) {
        putChunk(png, "iCCP", icc);
    }
    for (std::size_t index = 0; index < image.pieces.size(); ++index) {
        const Piece& piece = image.pieces[index];
        const bool last = index + 1 == image.pieces.size();
        ByteBuffer& arena = image.arenas[piece.worker];
        const std::uint8_t* data = arena.data() + piece.offset;
        // The trailer belongs to the zlib stream, so it counts as data of the last IDAT, and that
        // chunk's CRC is carried on over it.
        put32(png, static_cast<std::uint32_t>(piece.size + (last ? trailer.size() : 0)));
        png.insert(png.end(), kIdat.begin(), kIdat.end());
        png.insert(png.end(), data, data + piece.size);
        std::uint32_t chunkCrc = piece.crc;
        if (last) {
            png.insert(png.end(), trailer.begin(), trailer.end());
            chunkCrc = crc(chunkCrc, trailer);
        }
        put32(png, chunkCrc);
        // Each worker's pieces lie in order in its arena: what is copied can go, so the PNG
        // grows while the arenas shrink.
        arena.releaseFront(piece.offset + piece.size);
    }
    putChunk(png, "IEND", {});
    return png;
}

std::vector<std::uint8_t> writePng(const Raster& stored, int orientation,
                                   std::span<const std::uint8_t> iccProfile,
                                   const PngOptions& options) {
    // Without a feed, compressPixels either returns every piece or throws, so no check for an
    // empty result is needed.
    return assemblePng(compressPixels(stored, orientation, options), iccProfile);
}

} // namespace fernpaste::image
