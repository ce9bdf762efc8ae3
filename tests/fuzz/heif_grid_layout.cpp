// Files from strangers: the box reader must not read outside them, nor hand out a layout
// whose tiles do not fill its grid.

#include "image/HeifGridLayout.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto layout = fernpaste::image::readHeifGridLayout({data, size});
    if (layout) {
        FUZZ_CHECK(layout->tiles.size() == std::size_t{layout->rows} * layout->columns);
        FUZZ_CHECK(layout->width > 0 && layout->height > 0);
        FUZZ_CHECK(layout->quarterTurns >= 0 && layout->quarterTurns < 4);
        for (const auto& tile : layout->tiles) {
            FUZZ_CHECK(!tile.annexB.empty());
        }
    }
    return 0;
}
