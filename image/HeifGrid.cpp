/*
 * Decodes a grid's tiles on several threads and converts each one straight into its place in the
 * RGB picture. The threads share one Work and draw tile numbers from its atomic counter, so a
 * quick thread simply takes more tiles. Each number goes to one thread, so the picture needs no
 * lock. A failure on one thread stops the others before their next tile and fails the whole grid.
 */
#include "image/HeifGrid.h"

#include "image/HevcDecoder.h"
#include "image/YCbCr.h"

#include <atomic>
#include <thread>
#include <vector>

namespace fernpaste::image {

namespace {

struct Work {
    const HeifGridLayout& layout;
    const YCbCrToRgb convert;
    std::uint8_t* rgb;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Every tile must have the first one's size; the first decoded tells it.
    std::atomic<std::uint64_t> tileSize{0};
};

bool sameSize(Work& work, const YCbCrPicture& picture) {
    // Width and height share one number so that a single exchange sets both; zero means that no
    // tile has been decoded yet.
    const std::uint64_t size = (std::uint64_t(picture.width) << 32) | std::uint32_t(picture.height);
    std::uint64_t expected = 0;
    if (!work.tileSize.compare_exchange_strong(expected, size)) {
        return expected == size;
    }
    // The first: the tiles must cover the picture, and no tile may lie wholly outside it.
    const HeifGridLayout& layout = work.layout;
    const auto width = static_cast<std::uint64_t>(picture.width);
    const auto height = static_cast<std::uint64_t>(picture.height);
    // For a picture 1000 wide and tiles of 512, two columns pass (1024 covers it, and the second
    // starts at 512), but three fail, as the third would start at 1024.
    return width * layout.columns >= layout.width && height * layout.rows >= layout.height &&
           width * (layout.columns - 1) < layout.width &&
           height * (layout.rows - 1) < layout.height;
}

void decodeTiles(Work& work, unsigned rowThreads) {
    std::optional<HevcDecoder> decoder = HevcDecoder::create(rowThreads);
    if (!decoder) {
        work.failed = true;
        return;
    }
    const HeifGridLayout& layout = work.layout;
    for (std::size_t index = work.next++; index < layout.tiles.size() && !work.failed;
         index = work.next++) {
        const std::optional<YCbCrPicture> picture = decoder->decode(layout.tiles[index].annexB);
        if (!picture || picture->bitDepth != 8 || picture->monochrome ||
            !sameSize(work, *picture)) {
            work.failed = true;
            return;
        }
        const auto left = static_cast<std::uint32_t>(index % layout.columns) *
                          static_cast<std::uint32_t>(picture->width);
        const auto top = static_cast<std::uint32_t>(index / layout.columns) *
                         static_cast<std::uint32_t>(picture->height);
        // The last column and row may stick out and are cut: at 512 per tile, column 7 of a
        // picture 4032 wide starts at 3584 and gives 448 pixels.
        const std::uint32_t width = std::min<std::uint32_t>(
            static_cast<std::uint32_t>(picture->width), layout.width - left);
        const std::uint32_t height = std::min<std::uint32_t>(
            static_cast<std::uint32_t>(picture->height), layout.height - top);
        const std::size_t stride = std::size_t{layout.width} * 3;
        work.convert(*picture, width, height,
                     work.rgb + std::size_t{top} * stride + std::size_t{left} * 3, stride);
    }
}

} // namespace

bool decodeHeifGrid(const HeifGridLayout& layout, const ColourMatrix& matrix, std::uint8_t* rgb,
                    unsigned threads) {
    if (layout.tiles.empty() || layout.tiles.size() != std::size_t{layout.rows} * layout.columns) {
        return false;
    }
    Work work{layout, YCbCrToRgb{matrix.kr, matrix.kb, matrix.fullRange}, rgb};
    {
        // The helpers join at the end of this block, before `failed` is read and `work` goes away.
        std::vector<std::jthread> helpers;
        // The calling thread decodes too, so 8 threads and 3 tiles make two helpers. Zero threads
        // count as one.
        const std::size_t extra =
            std::min<std::size_t>(std::max(threads, 1u) - 1, layout.tiles.size() - 1);
        for (std::size_t i = 0; i < extra; ++i) {
            helpers.emplace_back([&work] { decodeTiles(work, 1); });
        }
        // A grid of one tile (libheif writes them for odd sizes) shares its rows instead.
        decodeTiles(work, layout.tiles.size() == 1 ? threads : 1);
    }
    return !work.failed;
}

} // namespace fernpaste::image
