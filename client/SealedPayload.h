#pragma once
// What the client makes of downloaded bytes: a sealed payload is opened with the room's key
// first, anything else goes to the converter as it came. Runs on the conversion worker.

#include "client/seal/SealedFormat.h"
#include "client/wire/RelayImage.h"
#include "image/ClipboardPNG.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fernpaste {

using ImageConverter = std::function<image::Conversion(std::span<const std::uint8_t>)>;

// What `convert` makes of `bytes`, opened first when sealed. A sealed payload that does not
// open with `key` for room `code` (or arrives while the client holds no key) is no image, and
// fails the same way every time. An opened payload's record takes the media type and size it
// was sealed with.
image::Conversion clipboardPayload(std::span<const std::uint8_t> bytes,
                                   const std::optional<seal::RoomKey>& key, std::string_view code,
                                   const ImageConverter& convert, RelayImage& record);

} // namespace fernpaste
