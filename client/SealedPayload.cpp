/*
 * Turns a complete download into an image conversion, passing unsealed bytes straight through and
 * opening sealed ones first.
 */
#include "client/SealedPayload.h"

#include "client/Defaults.h"
#include "client/seal/Open.h"

namespace fernpaste {

image::Conversion clipboardPayload(std::span<const std::uint8_t> bytes,
                                   const std::optional<seal::RoomKey>& key, std::string_view code,
                                   const ImageConverter& convert, RelayImage& record) {
    if (!seal::isSealed(bytes)) {
        return convert(bytes);
    }
    if (!key) {
        return image::Conversion::notAnImage();
    }
    // The relay's image cap holds for what is inside a seal too.
    seal::OpenResult result = seal::openSealed(bytes, *key, code, defaults::kMaxImageBytes);
    if (!result.opened) {
        return image::Conversion::notAnImage();
    }
    // The record changes only after a successful opening and before the converter runs, so it
    // keeps the sealed type and size even if the conversion then fails.
    record.mime = std::move(result.opened->mediaType);
    record.size = static_cast<std::int64_t>(result.opened->bytes.size());
    return convert(result.opened->bytes);
}

} // namespace fernpaste
