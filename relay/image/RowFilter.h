#pragma once
// PNG row filtering.

#include <cstddef>
#include <cstdint>

namespace fernpaste::image {

// Writes the filter type byte and the filtered row to `out` (rowBytes + 1 bytes). `above` is
// the previous row, or null for the first row of the image.
void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
               std::uint8_t* out);

} // namespace fernpaste::image
