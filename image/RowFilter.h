#pragma once
// PNG row filtering.

#include <cstddef>
#include <cstdint>

namespace fernpaste::image {

// Writes the filter type byte and the filtered row to `out` (rowBytes + 1 bytes). `above` is
// the previous row, or null for the first row of the image; `scratch` holds rowBytes bytes.
// Each row gets "up" or "average", whichever leaves the smaller differences: "up" keeps flat
// screenshots as runs of zeros, "average" takes a few percent off photos.
void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
               std::size_t pixelBytes, std::uint8_t* scratch, std::uint8_t* out);

} // namespace fernpaste::image
