#pragma once
// HEIF without libvips. A plain grid of HEVC tiles (as iPhones store their photos) is read
// here: its tiles decode on every core straight into the picture, and the encoder applies the
// turn. Anything else goes through libheif, which applies the turn, the crop and the mirror.

#include "image/ByteBuffer.h"
#include "image/HeifGrid.h"
#include "image/Raster.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace fernpaste::image {

class HeifImage {
public:
    // Nothing when the bytes are no HEIF this road takes: more than eight bits, or a side over
    // the cap (those go through libvips, which scales). The bytes must outlive the object.
    static std::optional<HeifImage> open(std::span<const std::uint8_t> bytes);

    HeifImage(HeifImage&&) noexcept;
    HeifImage& operator=(HeifImage&&) noexcept;
    ~HeifImage();

    struct Pixels {
        // Valid while this object lives.
        Raster stored;
        // EXIF orientation tag that turns them upright.
        int orientation = 1;
        // Their memory, when ours, to be given back as the encoder is done with it.
        ByteBuffer* memory = nullptr;
    };
    // Nothing when decoding fails.
    std::optional<Pixels> decode();
    // ICC profile that describes the pixels (checked to match RGB); empty if none.
    const std::vector<std::uint8_t>& iccProfile() const { return iccProfile_; }

private:
    struct Handles;
    HeifImage();

    std::optional<Pixels> decodeGrid();

    std::unique_ptr<Handles> handles_;
    std::optional<HeifGridLayout> grid_;
    ColourMatrix matrix_;
    ByteBuffer pixels_;
    std::uint32_t channels_ = 3;
    std::vector<std::uint8_t> iccProfile_;
};

} // namespace fernpaste::image
