// Our PNG reader on any bytes: it reads the rows, refuses the file or leaves it to libvips,
// and never touches memory outside what it was given or made.

#include "image/Decode.h"
#include "image/PngRead.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fernpaste::image;
    const std::optional<PlainPng> png = readPlainPng({data, size});
    if (!png) {
        return 0;
    }
    FUZZ_CHECK(png->width >= 1 && png->width <= kMaxSide && png->height >= 1 &&
               png->height <= kMaxSide && png->channels >= 1 && png->channels <= 4);
    FUZZ_CHECK(!png->idat.empty());
    // The largest headers only cost time: the rows' code is the same for a small image.
    if (std::size_t{png->width} * png->height > (std::size_t{1} << 20)) {
        return 0;
    }
    std::optional<ByteBuffer> rows = inflateRows(*png);
    if (!rows) {
        return 0;
    }
    const std::size_t rowBytes = png->rowBytes();
    FUZZ_CHECK(rows->size() == (rowBytes + 1) * png->height);
    // In place, as the converter does it.
    std::vector<std::uint8_t> filtered(rowBytes + 1);
    for (std::uint32_t y = 0; y < png->height; ++y) {
        std::memcpy(filtered.data(), rows->data() + (rowBytes + 1) * y, rowBytes + 1);
        unfilterRow(filtered.data(), y > 0 ? rows->data() + rowBytes * (y - 1) : nullptr, rowBytes,
                    png->channels, rows->data() + rowBytes * y);
    }
    return 0;
}
