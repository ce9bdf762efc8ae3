#pragma once
// HEIF straight through libheif: the tiles of a grid (as iPhones store their photos) decode on
// every core, libheif applies the turn and the crop, and its pixels are compressed where they
// lie, without a copy.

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

    // The upright pixels, valid while this object lives; nothing when decoding fails.
    std::optional<Raster> decode();
    // ICC profile that describes the pixels (checked to match RGB); empty if none.
    const std::vector<std::uint8_t>& iccProfile() const { return iccProfile_; }

private:
    struct Handles;
    HeifImage();

    std::unique_ptr<Handles> handles_;
    std::uint32_t channels_ = 3;
    std::vector<std::uint8_t> iccProfile_;
};

} // namespace fernpaste::image
