/*
 * Both candidate filters are computed for the whole row and the one with the lower cost is kept.
 * "Up" is built in place behind the type byte and "average" in the scratch buffer, so a copy is
 * needed only when "average" wins.
 */
#include "image/RowFilter.h"

#include <cstdlib>
#include <cstring>

namespace fernpaste::image {

namespace {

constexpr std::uint8_t kUp = 2;
constexpr std::uint8_t kAverage = 3;

// Sum of the differences as signed bytes: small when the prediction was good.
std::uint64_t cost(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A byte of 255 reads as -1 and costs 1, while 128 reads as -128 and costs 128.
        sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(bytes[i])));
    }
    return sum;
}

} // namespace

void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
               std::size_t pixelBytes, std::uint8_t* scratch, std::uint8_t* out) {
    std::uint8_t* up = out + 1;
    std::uint8_t* average = scratch;
    if (above == nullptr) {
        std::memcpy(up, row, rowBytes);
        for (std::size_t i = 0; i < pixelBytes && i < rowBytes; ++i) {
            average[i] = row[i];
        }
        for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
            average[i] = static_cast<std::uint8_t>(row[i] - (row[i - pixelBytes] >> 1));
        }
    } else {
        for (std::size_t i = 0; i < rowBytes; ++i) {
            up[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
        for (std::size_t i = 0; i < pixelBytes && i < rowBytes; ++i) {
            average[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
        }
        for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
            // The sum is wider than a byte: 200 and 100 predict 150, where eight bits would wrap
            // to 44 and predict 22.
            const unsigned predicted = (unsigned{row[i - pixelBytes]} + above[i]) >> 1;
            average[i] = static_cast<std::uint8_t>(row[i] - predicted);
        }
    }
    // A tie keeps "up", which is already in place.
    if (cost(average, rowBytes) < cost(up, rowBytes)) {
        out[0] = kAverage;
        std::memcpy(up, average, rowBytes);
    } else {
        out[0] = kUp;
    }
}

} // namespace fernpaste::image
