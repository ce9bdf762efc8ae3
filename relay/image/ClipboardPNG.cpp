#include "relay/image/ClipboardPNG.h"

#include "relay/image/Decode.h"
#include "relay/image/PngWriter.h"

#include <new>

namespace fernpaste::image {

std::optional<std::vector<std::uint8_t>> clipboardPNG(std::span<const std::uint8_t> bytes) {
    try {
        std::optional<DecodedImage> decoded = decodeImage(bytes);
        if (!decoded) {
            return std::nullopt;
        }
        CompressedImage compressed = compressPixels(decoded->raster, decoded->orientation);
        const std::vector<std::uint8_t> profile = std::move(decoded->iccProfile);
        // The pixels go before the PNG is put together: they are the largest piece.
        decoded.reset();
        return assemblePng(std::move(compressed), profile);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace fernpaste::image
