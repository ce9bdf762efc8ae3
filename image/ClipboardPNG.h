#pragma once

#include "image/BytePipe.h"

#include <cstdint>
#include <span>
#include <vector>

namespace fernpaste::image {

// What became of an image's bytes: PNG, or why there is none. Bytes that are no acceptable
// image fail the same way every time; anything else (memory, a thread that could not start)
// failed this time only, and the next try may succeed.
struct Conversion {
    enum class Outcome { png, notAnImage, failedThisTime };

    Outcome outcome = Outcome::notAnImage;
    std::vector<std::uint8_t> png; // only for Outcome::png

    static Conversion of(std::vector<std::uint8_t> png) { return {Outcome::png, std::move(png)}; }
    static Conversion notAnImage() { return {Outcome::notAnImage, {}}; }
    static Conversion failedThisTime() { return {Outcome::failedThisTime, {}}; }
};

// Decodes any image a phone sends, turns it upright, scales its longer side down to at most
// 4096 px and encodes it as PNG. Never throws: every failure is one of the two above.
Conversion clipboardPNG(std::span<const std::uint8_t> bytes) noexcept;

// The same PNG, from bytes read as they arrive: JPEG, PNG and WebP are decoded while the pipe
// fills, anything else once it is whole. A pipe that ends without being whole gives no image
// where the decoder still needed its bytes; the caller still waits for the pipe's end and
// takes nothing from a pipe that did not end whole.
Conversion clipboardPNG(BytePipe& pipe) noexcept;

} // namespace fernpaste::image
