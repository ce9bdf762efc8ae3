#include "image/Deflate.h"

#include "image/Huffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fernpaste::image {

namespace {

constexpr unsigned kEndOfBlock = 256;
constexpr std::size_t kLitLenSymbols = 286;
constexpr std::size_t kMaxRun = 258;
constexpr std::size_t kStoredMax = 65535;
// Fourteen bits at most per literal code lets four codes go out between two flushes.
constexpr unsigned kMaxLitLenBits = 14;
constexpr unsigned kMaxCodeLengthBits = 7;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Least significant bit first, as deflate wants. Flushing stores eight bytes at once, so the
// output needs eight spare bytes past what it keeps.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out), start_(out) {}

    void put(std::uint64_t bits, unsigned count) {
        buffer_ |= bits << used_;
        used_ += count;
    }
    // Afterwards at most 7 bits wait, so 57 more fit before the next flush.
    void flush() {
        std::memcpy(out_, &buffer_, sizeof buffer_);
        const unsigned whole = used_ & ~7u;
        out_ += whole >> 3;
        buffer_ = whole == 64 ? 0 : buffer_ >> whole;
        used_ -= whole;
    }
    void alignToByte() {
        flush();
        if (used_ > 0) {
            *out_++ = static_cast<std::uint8_t>(buffer_);
            buffer_ = 0;
            used_ = 0;
        }
    }
    void putBytes(const std::uint8_t* bytes, std::size_t count) {
        alignToByte();
        if (count == 0) {
            return;
        }
        std::memcpy(out_, bytes, count);
        out_ += count;
    }
    std::size_t written() const { return static_cast<std::size_t>(out_ - start_); }

private:
    std::uint8_t* out_;
    std::uint8_t* start_;
    std::uint64_t buffer_ = 0;
    unsigned used_ = 0;
};

struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extraBits;
    std::uint16_t extraValue;
};

constexpr std::array<LengthCode, kMaxRun + 1> makeLengthCodes() {
    constexpr std::array<std::uint16_t, 29> base{3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                 15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr std::array<std::uint8_t, 29> extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<LengthCode, kMaxRun + 1> codes{};
    for (std::size_t code = 0; code < base.size(); ++code) {
        const std::size_t last = code + 1 < base.size() ? base[code + 1] : kMaxRun + 1;
        for (std::size_t length = base[code]; length < last && length <= kMaxRun; ++length) {
            codes[length] = {static_cast<std::uint16_t>(257 + code), extra[code],
                             static_cast<std::uint16_t>(length - base[code])};
        }
    }
    return codes;
}

constexpr std::array<LengthCode, kMaxRun + 1> kLengthCodes = makeLengthCodes();

struct Run {
    std::uint32_t start;
    std::uint32_t length;
};

// Splits a run into pieces of 3 to 258 bytes.
template <typename Emit> void forEachPiece(std::size_t length, Emit&& emit) {
    while (length > 0) {
        std::size_t piece = std::min(length, kMaxRun);
        if (length - piece > 0 && length - piece < 3) {
            piece = length - 3;
        }
        emit(piece);
        length -= piece;
    }
}

// Bit k is set when data[k] equals data[k - distance], for k in [0, 64).
std::uint64_t sameMask(const std::uint8_t* data, unsigned distance) {
#if defined(__SSE2__)
    std::uint64_t mask = 0;
    for (unsigned part = 0; part < 4; ++part) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part));
        const __m128i back =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part - distance));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, back)));
        mask |= std::uint64_t{bits} << (16 * part);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < 64; ++k) {
        mask |= std::uint64_t{data[k] == data[k - distance]} << k;
    }
    return mask;
#endif
}

std::size_t runLength(const std::uint8_t* data, std::size_t at, std::size_t end,
                      unsigned distance) {
    std::size_t same = 0;
    while (at + same + 8 <= end) {
        const std::uint64_t diff = load64(data + at + same) ^ load64(data + at + same - distance);
        if (diff != 0) {
            return same + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
        }
        same += 8;
    }
    while (at + same < end && data[at + same] == data[at + same - distance]) {
        ++same;
    }
    return same;
}

// Finds runs of at least `minRun` bytes in [begin, end) where each byte equals the one
// `distance` before it; counts every other byte as a literal. Noise is skipped 64 bytes at a
// time: a run is only looked at where `minRun` equal bytes in a row start.
void scanBlock(const std::uint8_t* data, std::size_t begin, std::size_t end, unsigned distance,
               std::size_t minRun, std::vector<Run>& runs,
               std::array<std::uint32_t, 1024>& counts) {
    const auto countLiterals = [&](std::size_t from, std::size_t to) {
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) {
            ++counts[data[i]];
            ++counts[256 + data[i + 1]];
            ++counts[512 + data[i + 2]];
            ++counts[768 + data[i + 3]];
        }
        for (; i < to; ++i) {
            ++counts[data[i]];
        }
    };
    const auto record = [&](std::size_t& literalStart, std::size_t at, std::size_t length) {
        countLiterals(literalStart, at);
        runs.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length)});
        literalStart = at + length;
    };
    std::size_t literalStart = begin;
    std::size_t i = std::max<std::size_t>(begin, distance);
    const std::size_t step = 64 - minRun + 1;
    while (i + 64 <= end) {
        const std::uint64_t same = sameMask(data + i, distance);
        std::uint64_t starts = same;
        for (std::size_t k = 1; k < minRun; ++k) {
            starts &= same >> k;
        }
        if (starts == 0) {
            i += step;
            continue;
        }
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(starts));
        const std::size_t length = runLength(data, at, end, distance);
        record(literalStart, at, length);
        i = at + length;
    }
    while (i < end) {
        const std::size_t length = runLength(data, i, end, distance);
        if (length >= minRun) {
            record(literalStart, i, length);
            i += length;
        } else {
            i += length + 1;
        }
    }
    countLiterals(literalStart, end);
}

unsigned distanceSymbol(unsigned distance) {
    return distance - 1;
}

class BlockCoder {
public:
    BlockCoder(const std::uint8_t* data, unsigned distance, const DeflateOptions& options)
        : data_(data), distance_(distance),
          minRun_(std::clamp<std::size_t>(options.minRun, 3, 32)) {}

    void encode(std::size_t begin, std::size_t end, bool final, BitWriter& out) {
        runs_.clear();
        std::array<std::uint32_t, 1024> counts{};
        scanBlock(data_, begin, end, distance_, minRun_, runs_, counts);

        std::array<std::uint32_t, kLitLenSymbols> litLen{};
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            litLen[symbol] =
                counts[symbol] + counts[256 + symbol] + counts[512 + symbol] + counts[768 + symbol];
        }
        litLen[kEndOfBlock] = 1;
        for (const Run& run : runs_) {
            forEachPiece(run.length,
                         [&](std::size_t piece) { ++litLen[kLengthCodes[piece].symbol]; });
        }
        // Two codes always, so that no decoder meets a tree of one leaf.
        if (std::count_if(litLen.begin(), litLen.end(), [](std::uint32_t n) { return n > 0; }) <
            2) {
            litLen[0] = std::max<std::uint32_t>(litLen[0], 1);
        }
        std::array<std::uint8_t, kLitLenSymbols> litLenBits{};
        huffmanLengths(litLen, kMaxLitLenBits, litLenBits);
        std::array<std::uint8_t, 30> distanceBits{};
        const unsigned usedDistance = distanceSymbol(distance_);
        distanceBits[usedDistance] = 1;
        distanceBits[usedDistance ^ 1u] = 1;

        Header header = makeHeader(litLenBits, distanceBits);
        std::uint64_t dynamicBits = 3 + header.bits;
        for (std::size_t symbol = 0; symbol < kLitLenSymbols; ++symbol) {
            dynamicBits += std::uint64_t{litLen[symbol]} * litLenBits[symbol];
        }
        for (const Run& run : runs_) {
            forEachPiece(run.length, [&](std::size_t piece) {
                dynamicBits += kLengthCodes[piece].extraBits + 1u;
            });
        }
        const std::size_t size = end - begin;
        const std::uint64_t storedBits = (size + (size / kStoredMax + 1) * 5) * 8 + 7;
        if (dynamicBits >= storedBits) {
            writeStored(begin, end, final, out);
            return;
        }
        std::array<std::uint32_t, kLitLenSymbols> litLenCodes{};
        canonicalCodes(litLenBits, litLenCodes);
        std::array<std::uint32_t, 30> distanceCodes{};
        canonicalCodes(distanceBits, distanceCodes);

        out.put(final ? 1 : 0, 1);
        out.put(2, 2);
        writeHeader(header, out);
        out.flush();

        std::array<std::uint32_t, kLitLenSymbols> table{};
        for (std::size_t symbol = 0; symbol < kLitLenSymbols; ++symbol) {
            table[symbol] = (std::uint32_t{litLenBits[symbol]} << 16) | litLenCodes[symbol];
        }
        // A copy the compiler can keep in registers: stores through the output's byte pointer
        // could alias the caller's writer.
        BitWriter bits = out;
        const auto putSymbol = [&bits](std::uint32_t entry) {
            bits.put(entry & 0xFFFF, entry >> 16);
        };
        const std::uint32_t distanceCode = distanceCodes[usedDistance];
        const std::uint8_t* const data = data_;
        std::size_t position = begin;
        const auto putLiterals = [&](std::size_t to) {
            for (; position + 4 <= to; position += 4) {
                putSymbol(table[data[position]]);
                putSymbol(table[data[position + 1]]);
                putSymbol(table[data[position + 2]]);
                putSymbol(table[data[position + 3]]);
                bits.flush();
            }
            for (; position < to; ++position) {
                putSymbol(table[data[position]]);
                bits.flush();
            }
        };
        for (const Run& run : runs_) {
            putLiterals(run.start);
            forEachPiece(run.length, [&](std::size_t piece) {
                const LengthCode& code = kLengthCodes[piece];
                putSymbol(table[code.symbol]);
                bits.put(code.extraValue, code.extraBits);
                bits.put(distanceCode, 1);
                bits.flush();
            });
            position = std::size_t{run.start} + run.length;
        }
        putLiterals(end);
        putSymbol(table[kEndOfBlock]);
        bits.flush();
        out = bits;
    }

private:
    struct Header {
        std::size_t litLenCount = 0;
        std::size_t distanceCount = 0;
        std::size_t codeLengthCount = 0;
        std::vector<std::uint8_t> symbols; // code length symbols 0..18
        std::vector<std::uint8_t> extras;  // their extra values
        std::array<std::uint8_t, 19> codeLengthBits{};
        std::array<std::uint32_t, 19> codeLengthCodes{};
        std::uint64_t bits = 0;
    };

    static constexpr std::array<std::uint8_t, 19> kCodeLengthOrder{
        16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

    static Header makeHeader(std::span<const std::uint8_t> litLenBits,
                             std::span<const std::uint8_t> distanceBits) {
        Header header;
        header.litLenCount = kLitLenSymbols;
        while (header.litLenCount > 257 && litLenBits[header.litLenCount - 1] == 0) {
            --header.litLenCount;
        }
        header.distanceCount = distanceBits.size();
        while (header.distanceCount > 1 && distanceBits[header.distanceCount - 1] == 0) {
            --header.distanceCount;
        }
        std::vector<std::uint8_t> all(litLenBits.begin(),
                                      litLenBits.begin() +
                                          static_cast<std::ptrdiff_t>(header.litLenCount));
        all.insert(all.end(), distanceBits.begin(),
                   distanceBits.begin() + static_cast<std::ptrdiff_t>(header.distanceCount));
        std::array<std::uint32_t, 19> counts{};
        const auto emit = [&](std::uint8_t symbol, std::uint8_t extra) {
            header.symbols.push_back(symbol);
            header.extras.push_back(extra);
            ++counts[symbol];
        };
        for (std::size_t i = 0; i < all.size();) {
            const std::uint8_t value = all[i];
            std::size_t repeat = 1;
            while (i + repeat < all.size() && all[i + repeat] == value) {
                ++repeat;
            }
            std::size_t left = repeat;
            if (value == 0) {
                while (left >= 11) {
                    const std::size_t n = std::min<std::size_t>(left, 138);
                    emit(18, static_cast<std::uint8_t>(n - 11));
                    left -= n;
                }
                if (left >= 3) {
                    emit(17, static_cast<std::uint8_t>(left - 3));
                    left = 0;
                }
            } else {
                emit(value, 0);
                --left;
                while (left >= 3) {
                    const std::size_t n = std::min<std::size_t>(left, 6);
                    emit(16, static_cast<std::uint8_t>(n - 3));
                    left -= n;
                }
            }
            for (; left > 0; --left) {
                emit(value, 0);
            }
            i += repeat;
        }
        huffmanLengths(counts, kMaxCodeLengthBits, header.codeLengthBits);
        canonicalCodes(header.codeLengthBits, header.codeLengthCodes);
        header.codeLengthCount = 19;
        while (header.codeLengthCount > 4 &&
               header.codeLengthBits[kCodeLengthOrder[header.codeLengthCount - 1]] == 0) {
            --header.codeLengthCount;
        }
        header.bits = 5 + 5 + 4 + 3 * header.codeLengthCount;
        for (std::size_t i = 0; i < header.symbols.size(); ++i) {
            const std::uint8_t symbol = header.symbols[i];
            header.bits += header.codeLengthBits[symbol];
            header.bits += symbol == 16 ? 2u : symbol == 17 ? 3u : symbol == 18 ? 7u : 0u;
        }
        return header;
    }

    static void writeHeader(const Header& header, BitWriter& out) {
        out.put(header.litLenCount - 257, 5);
        out.put(header.distanceCount - 1, 5);
        out.put(header.codeLengthCount - 4, 4);
        out.flush();
        for (std::size_t i = 0; i < header.codeLengthCount; ++i) {
            out.put(header.codeLengthBits[kCodeLengthOrder[i]], 3);
            out.flush();
        }
        for (std::size_t i = 0; i < header.symbols.size(); ++i) {
            const std::uint8_t symbol = header.symbols[i];
            out.put(header.codeLengthCodes[symbol], header.codeLengthBits[symbol]);
            if (symbol == 16) {
                out.put(header.extras[i], 2);
            } else if (symbol == 17) {
                out.put(header.extras[i], 3);
            } else if (symbol == 18) {
                out.put(header.extras[i], 7);
            }
            out.flush();
        }
    }

    void writeStored(std::size_t begin, std::size_t end, bool final, BitWriter& out) const {
        do {
            const std::size_t size = std::min(end - begin, kStoredMax);
            const bool last = final && begin + size == end;
            out.put(last ? 1 : 0, 1);
            out.put(0, 2);
            out.alignToByte();
            const std::array<std::uint8_t, 4> lengths{
                static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                static_cast<std::uint8_t>(~size), static_cast<std::uint8_t>(~size >> 8)};
            out.putBytes(lengths.data(), lengths.size());
            out.putBytes(data_ + begin, size);
            begin += size;
        } while (begin < end);
    }

    const std::uint8_t* data_;
    unsigned distance_;
    std::size_t minRun_;
    std::vector<Run> runs_;
};

} // namespace

std::size_t deflateBound(std::size_t size, const DeflateOptions& options) {
    // Every block is at most its stored form; a sync flush and the flush slack come on top.
    const std::size_t blocks = size / std::max<std::size_t>(options.blockBytes, 1) + 1;
    return size + (size / kStoredMax + blocks + 2) * 5 + 64;
}

std::size_t deflateRuns(std::span<const std::uint8_t> data, unsigned distance, DeflateEnd ending,
                        std::uint8_t* out, const DeflateOptions& options) {
    const bool final = ending == DeflateEnd::final;
    BitWriter writer{out};
    BlockCoder coder{data.data(), distance, options};
    const std::size_t blockBytes = std::max<std::size_t>(options.blockBytes, 1);
    std::size_t begin = 0;
    do {
        const std::size_t end = std::min(data.size(), begin + blockBytes);
        coder.encode(begin, end, final && end == data.size(), writer);
        begin = end;
    } while (begin < data.size());
    if (!final) {
        // An empty stored block: the stream continues byte-aligned in the next piece.
        writer.put(0, 3);
        writer.alignToByte();
        const std::array<std::uint8_t, 4> marker{0x00, 0x00, 0xFF, 0xFF};
        writer.putBytes(marker.data(), marker.size());
    } else {
        writer.alignToByte();
    }
    return writer.written();
}

} // namespace fernpaste::image
