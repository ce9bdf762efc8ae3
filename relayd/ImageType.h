#pragma once
// What an upload is, judged by its bytes alone: a declared type is only the uploader's
// claim, and the type stored is the one served again from /hosted and to every receiver.

#include <optional>
#include <string_view>

namespace fernpaste::relayd {

// An image the phone page sealed for the desktop (docs/sealed-format.md): opaque to the relay,
// stored and served as it is, never archived.
inline constexpr std::string_view kSealedType = "application/vnd.fernpaste.sealed";

// The media type that the bytes' signature names, for the types the desktop client can
// decode (JPEG, PNG, GIF, WebP, TIFF, HEIC/HEIF) and sealed images; nothing for anything
// else, BMP and AVIF included.
std::optional<std::string_view> imageTypeOf(std::string_view bytes);

} // namespace fernpaste::relayd
