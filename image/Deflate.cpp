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
// A match's length, distance and their extra bits: at most 14 + 5 + 15 + 13 bits.
constexpr unsigned kMaxDistanceBits = 15;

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

// Bytes [start, start + length) repeat those `distance` bytes before them.
struct Match {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t distance;
};

struct DistanceCode {
    std::uint8_t symbol;
    std::uint8_t extraBits;
    std::uint16_t extraValue;
};

DistanceCode distanceCode(std::uint32_t distance) {
    const std::uint32_t v = distance - 1;
    if (v < 4) {
        return {static_cast<std::uint8_t>(v), 0, 0};
    }
    const auto top = static_cast<unsigned>(std::bit_width(v) - 1);
    const unsigned extraBits = top - 1;
    return {static_cast<std::uint8_t>(2 * top + ((v >> extraBits) & 1u)),
            static_cast<std::uint8_t>(extraBits),
            static_cast<std::uint16_t>(v & ((1u << extraBits) - 1))};
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

using LiteralCounts = std::array<std::uint32_t, 1024>;

// Four tables, one per byte of four in a row, so that the counting does not wait on itself.
void countLiterals(const std::uint8_t* data, std::size_t from, std::size_t to,
                   LiteralCounts& counts) {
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
}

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
               std::size_t minRun, std::vector<Match>& runs, LiteralCounts& counts) {
    const auto record = [&](std::size_t& literalStart, std::size_t at, std::size_t length) {
        countLiterals(data, literalStart, at, counts);
        runs.push_back(
            {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length), distance});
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
    countLiterals(data, literalStart, end, counts);
}

constexpr unsigned kHashBits = 15;
constexpr std::uint32_t kWindow = 32768;
// Matches this long are taken at once; shorter ones are weighed against one starting a byte
// later, and all their bytes go into the table.
constexpr std::size_t kGoodMatch = 32;
// Earlier positions of the same hash looked at, newest first.
constexpr std::size_t kChain = 16;
// Of a longer match, only its last bytes go into the table.
constexpr std::size_t kTailInserts = 12;
// A far match must beat the run from the pixel to the left by this many bytes.
constexpr std::size_t kRunBonus = 16;
// Hash heads, then the previous position of each window slot; positions count from one.
constexpr std::size_t kTableSize = (std::size_t{1} << kHashBits) + kWindow;

std::uint32_t hash4(std::uint32_t bytes) {
    return (bytes * 2654435761u) >> (32 - kHashBits);
}

std::size_t matchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t same = 0;
    while (same + 8 <= limit) {
        const std::uint64_t diff = load64(a + same) ^ load64(b + same);
        if (diff != 0) {
            return same + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
        }
        same += 8;
    }
    while (same < limit && a[same] == b[same]) {
        ++same;
    }
    return same;
}

struct Found {
    std::size_t length = 0;
    std::size_t distance = 0;
};

// LZ77 for screen content, greedy with one step of lazy evaluation: at each byte a run from
// the pixel to the left (flat areas, zero rows) or the longest of the last positions whose
// four bytes hashed alike (text and icons repeat their strokes). `table` holds positions in
// `data` and lives across blocks.
class MatchFinder {
public:
    MatchFinder(const std::uint8_t* data, unsigned distance, std::size_t minLength,
                std::uint32_t* table)
        : data_(data), distance_(distance), minLength_(minLength), table_(table) {}

    void scan(std::size_t begin, std::size_t end, std::vector<Match>& matches,
              LiteralCounts& counts) {
        std::size_t literalStart = begin;
        std::size_t i = begin;
        while (i + 4 <= end) {
            Found found = find(i, end);
            if (found.length < minLength_) {
                ++i;
                continue;
            }
            // find has put every position up to `looked` into the table.
            std::size_t looked = i;
            while (found.length < kGoodMatch && i + 5 <= end) {
                const Found later = find(i + 1, end);
                looked = i + 1;
                if (later.length <= found.length) {
                    break;
                }
                ++i;
                found = later;
            }
            countLiterals(data_, literalStart, i, counts);
            matches.push_back({static_cast<std::uint32_t>(i),
                               static_cast<std::uint32_t>(found.length),
                               static_cast<std::uint32_t>(found.distance)});
            const std::size_t matchEnd = i + found.length;
            const std::size_t from =
                std::max(looked + 1, found.length < kGoodMatch ? i + 1 : matchEnd - kTailInserts);
            for (std::size_t p = from; p < matchEnd && p + 4 <= end; ++p) {
                insert(p, load32(data_ + p));
            }
            i = matchEnd;
            literalStart = i;
        }
        countLiterals(data_, literalStart, end, counts);
    }

private:
    std::uint32_t* head(std::uint32_t bytes) const { return table_ + hash4(bytes); }
    std::uint32_t& previous(std::size_t at) const {
        return table_[(std::size_t{1} << kHashBits) + (at & (kWindow - 1))];
    }

    void insert(std::size_t at, std::uint32_t bytes) {
        std::uint32_t* first = head(bytes);
        previous(at) = *first;
        *first = static_cast<std::uint32_t>(at + 1);
    }

    // The longest match at `at` within [at, end); `at` goes into the table.
    Found find(std::size_t at, std::size_t end) {
        const std::uint32_t here = load32(data_ + at);
        Found run;
        if (at >= distance_ && here == load32(data_ + at - distance_)) {
            run = {4 + runLength(data_, at + 4, end, distance_), distance_};
            // A far copy costs its distance's extra bits in every piece of 258 bytes; the
            // run's near distance almost nothing.
            if (run.length >= kMaxRun) {
                insert(at, here);
                return run;
            }
        }
        Found best = run;
        // Nothing longer than what is left fits; the byte after `best` must be inside `end`.
        const std::size_t longest = std::min(end - at, kMaxRun);
        std::size_t next = *head(here);
        for (std::size_t n = 0; n < kChain && next != 0 && best.length < longest; ++n) {
            const std::size_t candidate = next - 1;
            if (candidate >= at || at - candidate > kWindow) {
                break;
            }
            next = previous(candidate);
            if (next - 1 >= candidate) {
                next = 0;
            }
            if (load32(data_ + candidate) != here ||
                (best.length > 0 && data_[candidate + best.length] != data_[at + best.length])) {
                continue;
            }
            // Beyond one piece a far copy gains nothing: every piece pays its distance again,
            // and what follows may be a run that costs less.
            const std::size_t length = 4 + matchLength(data_ + candidate + 4, data_ + at + 4,
                                                       std::min(end - at, kMaxRun) - 4);
            if (length > best.length) {
                best = {length, at - candidate};
            }
        }
        insert(at, here);
        if (best.length == kMaxRun && best.distance != run.distance) {
            // A zero row copied from the row above costs a far distance in every piece; a
            // few literals and then the run from the pixel to the left cost next to nothing.
            for (std::size_t skip = 1; skip <= distance_ + 1 && at + skip + kMaxRun <= end;
                 ++skip) {
                // A run looks back one pixel: none starts before the first.
                if (at + skip >= distance_ &&
                    runLength(data_, at + skip, at + skip + kMaxRun, distance_) == kMaxRun) {
                    return {};
                }
            }
        }
        if (run.length > 0 && best.length <= run.length + kRunBonus) {
            return run;
        }
        return best;
    }

    const std::uint8_t* data_;
    unsigned distance_;
    std::size_t minLength_;
    std::uint32_t* table_;
};

class BlockCoder {
public:
    BlockCoder(std::span<const std::uint8_t> data, unsigned distance, const DeflateOptions& options)
        : data_(data.data()), distance_(distance),
          minRun_(std::clamp<std::size_t>(options.minRun, 3, 32)),
          minMatch_(std::clamp<std::size_t>(options.minMatch, 4, 32)),
          table_(options.matching == Matching::lz77 ? kTableSize : 0) {}

    void encode(std::size_t begin, std::size_t end, bool final, BitWriter& out) {
        matches_.clear();
        LiteralCounts counts{};
        if (table_.empty()) {
            scanBlock(data_, begin, end, distance_, minRun_, matches_, counts);
        } else {
            MatchFinder{data_, distance_, minMatch_, table_.data()}.scan(begin, end, matches_,
                                                                         counts);
        }

        std::array<std::uint32_t, kLitLenSymbols> litLen{};
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            litLen[symbol] =
                counts[symbol] + counts[256 + symbol] + counts[512 + symbol] + counts[768 + symbol];
        }
        litLen[kEndOfBlock] = 1;
        std::array<std::uint32_t, 30> distances{};
        std::uint64_t extraBits = 0;
        for (const Match& match : matches_) {
            const DistanceCode code = distanceCode(match.distance);
            forEachPiece(match.length, [&](std::size_t piece) {
                ++litLen[kLengthCodes[piece].symbol];
                ++distances[code.symbol];
                extraBits += std::uint64_t{kLengthCodes[piece].extraBits} + code.extraBits;
            });
        }
        // Two codes always, so that no decoder meets a tree of one leaf.
        if (std::count_if(litLen.begin(), litLen.end(), [](std::uint32_t n) { return n > 0; }) <
            2) {
            litLen[0] = std::max<std::uint32_t>(litLen[0], 1);
        }
        std::array<std::uint8_t, kLitLenSymbols> litLenBits{};
        huffmanLengths(litLen, kMaxLitLenBits, litLenBits);
        std::array<std::uint8_t, 30> distanceBits{};
        huffmanLengths(distances, kMaxDistanceBits, distanceBits);

        Header header = makeHeader(litLenBits, distanceBits);
        std::uint64_t dynamicBits = 3 + header.bits + extraBits;
        for (std::size_t symbol = 0; symbol < kLitLenSymbols; ++symbol) {
            dynamicBits += std::uint64_t{litLen[symbol]} * litLenBits[symbol];
        }
        for (std::size_t symbol = 0; symbol < distances.size(); ++symbol) {
            dynamicBits += std::uint64_t{distances[symbol]} * distanceBits[symbol];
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
        std::array<std::uint32_t, 30> distanceTable{};
        for (std::size_t symbol = 0; symbol < distanceTable.size(); ++symbol) {
            distanceTable[symbol] =
                (std::uint32_t{distanceBits[symbol]} << 16) | distanceCodes[symbol];
        }
        // A copy the compiler can keep in registers: stores through the output's byte pointer
        // could alias the caller's writer.
        BitWriter bits = out;
        const auto putSymbol = [&bits](std::uint32_t entry) {
            bits.put(entry & 0xFFFF, entry >> 16);
        };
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
        for (const Match& match : matches_) {
            putLiterals(match.start);
            const DistanceCode code = distanceCode(match.distance);
            const std::uint32_t distanceEntry = distanceTable[code.symbol];
            forEachPiece(match.length, [&](std::size_t piece) {
                const LengthCode& length = kLengthCodes[piece];
                putSymbol(table[length.symbol]);
                bits.put(length.extraValue, length.extraBits);
                putSymbol(distanceEntry);
                bits.put(code.extraValue, code.extraBits);
                bits.flush();
            });
            position = std::size_t{match.start} + match.length;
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
    std::size_t minMatch_;
    std::vector<Match> matches_;
    std::vector<std::uint32_t> table_;
};

} // namespace

Matching chooseMatching(std::span<const std::uint8_t> filtered, unsigned distance) {
    // Screens are mostly flat: after filtering, long runs cover much of a sample of them, and
    // almost nothing of a photo's. Eight slices spread over the rows, or all of few rows.
    constexpr std::size_t kSlices = 8;
    constexpr std::size_t kSlice = 2048;
    const std::size_t slices = filtered.size() >= kSlices * kSlice ? kSlices : 1;
    const std::size_t slice = slices == 1 ? filtered.size() : kSlice;
    std::size_t covered = 0;
    std::size_t sampled = 0;
    const std::uint8_t* const data = filtered.data();
    for (std::size_t k = 0; k < slices; ++k) {
        const std::size_t first = slices == 1 ? 0 : (filtered.size() - slice) / (slices - 1) * k;
        const std::size_t end = first + slice;
        for (std::size_t i = std::max<std::size_t>(first, distance); i < end;) {
            const std::size_t length = runLength(data, i, end, distance);
            if (length >= 8) {
                covered += length;
            }
            i += length + 1;
        }
        sampled += slice;
    }
    return covered * 3 >= sampled && sampled > 0 ? Matching::lz77 : Matching::runs;
}

std::size_t deflateBound(std::size_t size, const DeflateOptions& options) {
    // Every block is at most its stored form; a sync flush and the flush slack come on top.
    const std::size_t blocks = size / std::max<std::size_t>(options.blockBytes, 1) + 1;
    return size + (size / kStoredMax + blocks + 2) * 5 + 64;
}

std::size_t deflateRuns(std::span<const std::uint8_t> data, unsigned distance, DeflateEnd ending,
                        std::uint8_t* out, const DeflateOptions& options) {
    const bool final = ending == DeflateEnd::final;
    BitWriter writer{out};
    BlockCoder coder{data, distance, options};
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
