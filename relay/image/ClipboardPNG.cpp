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
        return writePng(decoded->raster, decoded->orientation, decoded->iccProfile);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace fernpaste::image
