#include "relayd/ImageType.h"

#include <array>
#include <utility>

namespace fernpaste::relayd {

std::optional<std::string_view> imageTypeOf(std::string_view bytes) {
    using namespace std::string_view_literals;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> leading = {{
        {"\x89"
         "FPSEAL\n"sv,
         kSealedType},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
        {"\x89PNG\r\n\x1A\n"sv, "image/png"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"II*\0"sv, "image/tiff"},
        {"MM\0*"sv, "image/tiff"},
    }};
    for (const auto& [magic, type] : leading) {
        if (bytes.starts_with(magic)) {
            return type;
        }
    }
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    // ISO base media: the major brand of the leading ftyp box tells HEIF stills from AVIF
    // (which the client cannot decode) and from video.
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        const std::string_view brand = bytes.substr(8, 4);
        if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") {
            return "image/heic";
        }
        if (brand == "mif1" || brand == "msf1") {
            return "image/heif";
        }
    }
    return std::nullopt;
}

} // namespace fernpaste::relayd
