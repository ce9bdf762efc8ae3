/*
 * Turns symbol counts into Huffman code lengths under a limit, and lengths into codes for a bit
 * writer. huffmanLengths sorts the used symbols by count, has minimumRedundancy find the optimal
 * lengths, and keeps just a tally per length while enforcing the limit, then deals the lengths
 * back out in count order. canonicalCodes needs nothing but the lengths, so a reader given those
 * can rebuild the same codes.
 */
#include "image/Huffman.h"

#include <algorithm>
#include <array>
#include <vector>

namespace fernpaste::image {

namespace {

// Moffat and Katajainen's in-place construction: `a` holds counts in ascending order and ends
// holding each one's code length.
void minimumRedundancy(std::span<std::uint32_t> a) {
    const std::size_t n = a.size();
    if (n < 2) {
        return;
    }
    a[0] += a[1];
    std::size_t root = 0;
    std::size_t leaf = 2;
    // Joins the two lightest of the remaining leaves and earlier joins; a used join's weight gives
    // way to its parent's index. Counts 1, 1, 2, 4 become 1, 2, 8, 4.
    for (std::size_t next = 1; next + 1 < n; ++next) {
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = static_cast<std::uint32_t>(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = static_cast<std::uint32_t>(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[n - 2] = 0;
    // Walking down from the root turns parent indices into depths: 1, 2, 8 become 2, 1, 0.
    for (std::size_t next = n - 2; next-- > 0;) {
        a[next] = a[a[next]] + 1;
    }
    std::size_t available = 1;
    std::size_t used = 0;
    std::uint32_t depth = 0;
    std::ptrdiff_t top = static_cast<std::ptrdiff_t>(n) - 2;
    std::ptrdiff_t next = static_cast<std::ptrdiff_t>(n) - 1;
    // Slots at a depth not taken by joins are leaves, filled in from the largest count: the
    // example ends as 3, 3, 2, 1.
    while (available > 0) {
        while (top >= 0 && a[static_cast<std::size_t>(top)] == depth) {
            ++used;
            --top;
        }
        while (available > used) {
            a[static_cast<std::size_t>(next--)] = depth;
            --available;
        }
        available = 2 * used;
        ++depth;
        used = 0;
    }
}

} // namespace

void huffmanLengths(std::span<const std::uint32_t> counts, unsigned maxBits,
                    std::span<std::uint8_t> bits) {
    std::fill(bits.begin(), bits.end(), std::uint8_t{0});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> used; // count, symbol
    used.reserve(counts.size());
    for (std::size_t symbol = 0; symbol < counts.size(); ++symbol) {
        if (counts[symbol] > 0) {
            used.emplace_back(counts[symbol], static_cast<std::uint32_t>(symbol));
        }
    }
    for (std::uint32_t dummy = 0; used.size() < 2 && dummy < counts.size(); ++dummy) {
        if (counts[dummy] == 0) {
            used.emplace_back(1, dummy);
        }
    }
    // Reached with fewer than two symbols in `counts`; the lengths stay zero.
    if (used.size() < 2) {
        return;
    }
    // minimumRedundancy needs ascending counts; ties fall in symbol order, so the result is
    // repeatable.
    std::sort(used.begin(), used.end());
    std::vector<std::uint32_t> lengths(used.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
        lengths[i] = used[i].first;
    }
    minimumRedundancy(lengths);

    // Fold lengths beyond the limit into it, then lengthen shorter codes until the Kraft sum
    // is exact again; the least frequent symbols take the longest codes.
    std::array<std::uint32_t, 64> perLength{};
    for (const std::uint32_t length : lengths) {
        ++perLength[std::min<std::uint32_t>(length, maxBits)];
    }
    std::uint64_t kraft = 0;
    for (unsigned length = 1; length <= maxBits; ++length) {
        kraft += std::uint64_t{perLength[length]} << (maxBits - length);
    }
    const std::uint64_t full = std::uint64_t{1} << maxBits;
    // Each round drops a code at the limit and splits a shorter one in two, keeping the number of
    // codes and lowering the sum by one. Lengths 3, 3, 2, 1 limited to 2 start at 5 against 4 and
    // end as four codes of 2.
    while (kraft > full) {
        --perLength[maxBits];
        for (unsigned length = maxBits - 1; length > 0; --length) {
            if (perLength[length] > 0) {
                --perLength[length];
                perLength[length + 1] += 2;
                break;
            }
        }
        --kraft;
    }
    std::size_t index = 0;
    for (unsigned length = maxBits; length > 0; --length) {
        for (std::uint32_t k = 0; k < perLength[length]; ++k) {
            bits[used[index++].second] = static_cast<std::uint8_t>(length);
        }
    }
}

void canonicalCodes(std::span<const std::uint8_t> bits, std::span<std::uint32_t> codes) {
    std::array<std::uint32_t, 16> perLength{};
    for (const std::uint8_t length : bits) {
        ++perLength[length];
    }
    // Unused symbols must not shift the first code.
    perLength[0] = 0;
    std::array<std::uint32_t, 16> next{};
    std::uint32_t code = 0;
    // Lengths must be below 16. For 2, 1, 3, 3 the first codes are 0, 2 and 6, giving 10, 0, 110,
    // 111; reversed, 110 is stored as 011.
    for (std::size_t length = 1; length < 16; ++length) {
        code = (code + perLength[length - 1]) << 1;
        next[length] = code;
    }
    for (std::size_t symbol = 0; symbol < bits.size(); ++symbol) {
        const unsigned length = bits[symbol];
        if (length == 0) {
            codes[symbol] = 0;
            continue;
        }
        std::uint32_t value = next[length]++;
        std::uint32_t reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit) {
            reversed = (reversed << 1) | (value & 1u);
            value >>= 1;
        }
        codes[symbol] = reversed;
    }
}

} // namespace fernpaste::image
