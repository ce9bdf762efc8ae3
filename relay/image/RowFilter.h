#pragma once
// PNG row filtering: each output row is its filter type byte, then the filtered bytes.

#include "relay/image/Raster.h"

#include <cstdint>

namespace fernpaste::image {

// Filters rows [first, end) of the raster into `out`, (stride + 1) bytes per row.
void filterRows(const Raster& raster, std::uint32_t first, std::uint32_t end, std::uint8_t* out);

} // namespace fernpaste::image
