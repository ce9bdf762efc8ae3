/*
 * Turns a raster into a complete PNG in memory, with filtering and deflating spread over threads.
 * writePng cuts the rows into pieces; each thread claims the next index from a shared counter and
 * fills only that slot, so the slots need no lock. Once the helpers have joined, the calling
 * thread combines the checksums and writes the chunks in piece order. Together the pieces form one
 * zlib stream: the first carries its header and the last is followed by its checksum.
 */
#include "relay/image/PngWriter.h"

#include "relay/image/ByteBuffer.h"
#include "relay/image/Deflate.h"
#include "relay/image/RowFilter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <libdeflate.h>
#include <mutex>
#include <new>
#include <thread>
#include <zlib.h>

namespace fernpaste::image {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::array<std::uint8_t, 4> kIdat{'I', 'D', 'A', 'T'};
// Deflate, 32 KiB window, "fastest" level; a multiple of 31 as zlib requires.
constexpr std::array<std::uint8_t, 2> kZlibHeader{0x78, 0x01};

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t crc(std::uint32_t running, std::span<const std::uint8_t> bytes) {
    // A null buffer would mean "give the initial value".
    if (bytes.empty()) {
        return running;
    }
    return libdeflate_crc32(running, bytes.data(), bytes.size());
}

void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
              std::span<const std::uint8_t> data) {
    // The length counts the data alone, while the CRC below covers type and data but not the
    // length.
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::span<const std::uint8_t> typeBytes{reinterpret_cast<const std::uint8_t*>(type), 4};
    out.insert(out.end(), typeBytes.begin(), typeBytes.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc(crc(0, typeBytes), data));
}

std::vector<std::uint8_t> header(const Raster& raster) {
    // Indexed by channel count: 1 is grey (0), 2 grey with alpha (4), 3 RGB (2), 4 RGBA (6). Entry
    // 0 is filler, and at() throws above 4.
    static constexpr std::array<std::uint8_t, 5> kColourType{0, 0, 4, 2, 6};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, raster.width);
    put32(ihdr, raster.height);
    ihdr.push_back(8);
    ihdr.push_back(kColourType.at(raster.channels));
    ihdr.push_back(0); // deflate
    ihdr.push_back(0); // adaptive filtering
    ihdr.push_back(0); // not interlaced
    return ihdr;
}

std::vector<std::uint8_t> iccChunk(std::span<const std::uint8_t> profile) {
    // The profile name, its closing null and compression method 0, which is zlib.
    static constexpr std::array<std::uint8_t, 13> kName{'I', 'C', 'C', ' ', 'P', 'r', 'o',
                                                        'f', 'i', 'l', 'e', 0,   0};
    std::vector<std::uint8_t> data(kName.begin(), kName.end());
    // Sized for the worst case; compress2 then replaces size with the real length, and the second
    // resize cuts off the rest.
    uLongf size = compressBound(static_cast<uLong>(profile.size()));
    data.resize(kName.size() + size);
    if (compress2(data.data() + kName.size(), &size, profile.data(),
                  static_cast<uLong>(profile.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::bad_alloc{};
    }
    data.resize(kName.size() + size);
    return data;
}

struct Piece {
    ByteBuffer compressed;
    std::uint32_t adler = 1;
    std::size_t filteredSize = 0;
    // Of "IDAT" and the compressed bytes, still open for more.
    std::uint32_t crc = 0;
};

class PieceCompressor {
public:
    PieceCompressor(const Raster& raster, std::uint32_t rowsPerPiece, std::vector<Piece>& pieces)
        : raster_(raster), rowsPerPiece_(rowsPerPiece), pieces_(pieces) {}

    void run() {
        try {
            const std::size_t rowBytes = raster_.stride + 1;
            // One scratch buffer per thread, reused for each piece it claims; a full piece is the
            // largest it has to hold.
            ByteBuffer filtered{rowBytes * rowsPerPiece_};
            // The increment is atomic, so no two threads get the same index. After a failure the
            // others stop at their next claim, leaving unfilled slots that rethrow keeps from
            // being used.
            for (std::size_t index = next_++; index < pieces_.size() && !failed_; index = next_++) {
                compress(index, filtered);
            }
        } catch (...) {
            // An exception leaving a thread's function would end the process, so the first one is
            // kept for the caller.
            const std::lock_guard lock{mutex_};
            failed_ = true;
            if (!error_) {
                error_ = std::current_exception();
            }
        }
    }

    // Reads error_ without the mutex, so call it only after the helpers have joined.
    void rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    void compress(std::size_t index, ByteBuffer& filtered) {
        const auto first = static_cast<std::uint32_t>(index * rowsPerPiece_);
        // The last piece may be short: with 10 rows in pieces of 4, index 2 covers rows 8 and 9.
        const std::uint32_t end = std::min(raster_.height, first + rowsPerPiece_);
        const std::size_t size = (raster_.stride + 1) * (end - first);
        filterRows(raster_, first, end, filtered.data());
        const std::span<const std::uint8_t> rows{filtered.data(), size};

        Piece& piece = pieces_[index];
        piece.filteredSize = size;
        piece.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, rows.data(), rows.size()));
        piece.compressed = ByteBuffer{kZlibHeader.size() + deflateBound(size)};
        std::uint8_t* out = piece.compressed.data();
        std::size_t written = 0;
        if (index == 0) {
            std::copy(kZlibHeader.begin(), kZlibHeader.end(), out);
            written = kZlibHeader.size();
        }
        written += deflateRuns(rows, raster_.channels, index + 1 == pieces_.size(), out + written);
        piece.compressed.setSize(written);
        piece.crc = crc(crc(0, kIdat), piece.compressed.bytes());
    }

    const Raster& raster_;
    const std::uint32_t rowsPerPiece_;
    std::vector<Piece>& pieces_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

} // namespace

std::vector<std::uint8_t> writePng(const Raster& raster, std::span<const std::uint8_t> iccProfile,
                                   const PngOptions& options) {
    const std::size_t rowBytes = raster.stride + 1;
    // A row longer than pieceBytes still gets a piece of its own. With pieceBytes at 1048576 and a
    // stride of 12000, the division by 12001 gives 87 rows; 3000 rows then make 35 pieces, the
    // last of 42. The height must be at least 1, or the clamp bounds cross.
    const auto rowsPerPiece = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(options.pieceBytes / rowBytes, 1, raster.height));
    std::vector<Piece> pieces((raster.height + rowsPerPiece - 1) / rowsPerPiece);

    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, pieces.size()));
    PieceCompressor compressor{raster, rowsPerPiece, pieces};
    {
        // The closing brace joins the helpers, so the pieces are complete below and the compressor
        // outlives its threads, even if starting one throws.
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) {
            helpers.emplace_back([&compressor] { compressor.run(); });
        }
        compressor.run();
    }
    compressor.rethrow();

    std::uint32_t adler = 1;
    // IHDR takes 25 bytes (13 of data and 12 of framing), IEND 12 and the Adler-32 trailer 4.
    std::size_t total = kSignature.size() + 25 + 12 + 4;
    for (const Piece& piece : pieces) {
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filteredSize)));
        total += piece.compressed.size() + 12;
    }
    const std::array<std::uint8_t, 4> trailer{
        static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
        static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
    const std::vector<std::uint8_t> icc =
        iccProfile.empty() ? std::vector<std::uint8_t>{} : iccChunk(iccProfile);

    std::vector<std::uint8_t> png;
    png.reserve(total + icc.size() + 12);
    png.insert(png.end(), kSignature.begin(), kSignature.end());
    putChunk(png, "IHDR", header(raster));
    if (!icc.empty()) {
        putChunk(png, "iCCP", icc);
    }
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        Piece& piece = pieces[index];
        const bool last = index + 1 == pieces.size();
        const std::span<const std::uint8_t> data = piece.compressed.bytes();
        // The length comes before the data, so the last chunk must count the 4 trailer bytes in
        // advance.
        put32(png, static_cast<std::uint32_t>(data.size() + (last ? trailer.size() : 0)));
        png.insert(png.end(), kIdat.begin(), kIdat.end());
        png.insert(png.end(), data.begin(), data.end());
        std::uint32_t chunkCrc = piece.crc;
        if (last) {
            png.insert(png.end(), trailer.begin(), trailer.end());
            chunkCrc = crc(chunkCrc, trailer);
        }
        put32(png, chunkCrc);
        piece.compressed.release();
    }
    putChunk(png, "IEND", {});
    return png;
}

} // namespace fernpaste::image
