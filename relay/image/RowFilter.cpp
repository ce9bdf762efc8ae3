#include "relay/image/RowFilter.h"

#include <cstring>

namespace fernpaste::image {

namespace {

constexpr std::uint8_t kUp = 2;

} // namespace

void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
               std::uint8_t* out) {
    // "Up": the cheapest filter that still flattens photos; on the first row it is "none".
    out[0] = kUp;
    if (above == nullptr) {
        std::memcpy(out + 1, row, rowBytes);
        return;
    }
    for (std::size_t i = 0; i < rowBytes; ++i) {
        out[1 + i] = static_cast<std::uint8_t>(row[i] - above[i]);
    }
}

} // namespace fernpaste::image
