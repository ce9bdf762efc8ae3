#include "image/ClipboardPNG.h"

#include "image/ByteBuffer.h"
#include "image/Decode.h"
#include "image/Heif.h"
#include "image/PngRead.h"
#include "image/PngWriter.h"
#include "image/RowFeed.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace fernpaste::image {

namespace {

// Rows in stored order: compress on other threads while libvips decodes here, and let go of
// rows once compressed.
std::optional<CompressedImage> decodeWhileCompressing(PreparedImage& prepared, ByteBuffer& pixels) {
    RowFeed feed;
    CompressedImage compressed;
    std::exception_ptr error;
    bool decoded = false;
    {
        // Throws std::system_error when no thread can start: nothing is decoded yet then.
        const std::jthread encoder{[&] {
            try {
                compressed =
                    compressPixels(prepared.upright(pixels.data()), 1, {}, {&feed, &pixels});
            } catch (...) {
                error = std::current_exception();
            }
            // The decoder must not wait for room from an encoder that is gone.
            feed.close();
        }};
        decoded = prepared.render(pixels.data(), &feed);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (!decoded || compressed.pieces.empty()) {
        return std::nullopt;
    }
    return compressed;
}

// The plain PNG's rows unfiltered here, a strip at a time, while other threads compress them.
// Each row goes in place, just above where it lay filtered (a byte shorter than that): the
// rows take their memory once, and the encoder gives it back as it goes.
std::optional<CompressedImage> unfilterWhileCompressing(const PlainPng& png, ByteBuffer& rows) {
    const std::size_t rowBytes = png.rowBytes();
    const Raster stored{rows.data(), png.width, png.height, png.channels, rowBytes};
    RowFeed feed;
    CompressedImage compressed;
    std::exception_ptr error;
    {
        std::vector<std::uint8_t> filtered(rowBytes + 1);
        const std::jthread encoder{[&] {
            try {
                compressed = compressPixels(stored, 1, {}, {&feed, &rows});
            } catch (...) {
                error = std::current_exception();
            }
            // Unfiltering must not wait for room from an encoder that is gone.
            feed.close();
        }};
        constexpr std::uint32_t kStrip = 16;
        const std::uint8_t* above = nullptr;
        for (std::uint32_t first = 0; first < png.height && feed.waitForRoom(); first += kStrip) {
            const std::uint32_t end = std::min(png.height, first + kStrip);
            for (std::uint32_t y = first; y < end; ++y) {
                std::memcpy(filtered.data(), rows.data() + (rowBytes + 1) * y, rowBytes + 1);
                std::uint8_t* row = rows.data() + rowBytes * y;
                unfilterRow(filtered.data(), above, rowBytes, png.channels, row);
                above = row;
            }
            feed.publish(end);
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (compressed.pieces.empty()) {
        return std::nullopt;
    }
    return compressed;
}

// The common PNG without libvips; nothing when it is not of the plain kind or anything about
// its chunks is out of the ordinary, for libvips' road to answer as it always did.
std::optional<Conversion> convertPlainPng(std::span<const std::uint8_t> bytes) {
    const std::optional<PlainPng> png = readPlainPng(bytes);
    if (!png) {
        return std::nullopt;
    }
    std::optional<CompressedImage> compressed;
    {
        std::optional<ByteBuffer> rows = inflateRows(*png);
        if (!rows) {
            // Rows missing or unreadable: what libvips' road refuses too (if now and then
            // only, its decoding threads racing its error).
            return Conversion::notAnImage();
        }
        compressed = unfilterWhileCompressing(*png, *rows);
        // The rows go before the PNG is put together: they are the largest piece.
    }
    if (!compressed) {
        return Conversion::notAnImage();
    }
    return Conversion::of(assemblePng(std::move(*compressed), png->iccProfile));
}

// From a prepared image on: the same road whatever it was read from.
Conversion convert(std::optional<PreparedImage> prepared) {
    if (!prepared) {
        return Conversion::notAnImage();
    }
    std::optional<CompressedImage> compressed;
    {
        ByteBuffer pixels{prepared->byteSize()};
        if (rowsInOrder(prepared->orientation())) {
            compressed = decodeWhileCompressing(*prepared, pixels);
        } else {
            // The first upright row needs the last stored one: compress once all is in,
            // giving the pixels back as pieces are done. Waiting on the feed also orders
            // libvips' writer thread before this one for tools blind to GLib's locks.
            RowFeed feed;
            if (prepared->render(pixels.data(), &feed) && feed.waitFor(prepared->storedRows())) {
                compressed =
                    compressPixels(prepared->upright(pixels.data()), 1, {}, {nullptr, &pixels});
            }
        }
        // The pixels go before the PNG is put together: they are the largest piece.
    }
    if (!compressed) {
        return Conversion::notAnImage();
    }
    return Conversion::of(assemblePng(std::move(*compressed), prepared->iccProfile()));
}

// JPEG, PNG and WebP by their first bytes: the formats decoded as they arrive.
bool readsInOrder(std::span<const std::uint8_t> head) {
    const auto startsWith = [&](std::string_view prefix, std::size_t at = 0) {
        return head.size() >= at + prefix.size() &&
               std::equal(prefix.begin(), prefix.end(),
                          head.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    return startsWith("\xFF\xD8\xFF") || startsWith("\x89PNG\r\n\x1A\n") ||
           (startsWith("RIFF") && startsWith("WEBP", 8));
}

} // namespace

Conversion clipboardPNG(std::span<const std::uint8_t> bytes) noexcept {
    try {
        if (std::optional<HeifImage> heif = HeifImage::open(bytes)) {
            const std::optional<HeifImage::Pixels> pixels = heif->decode();
            if (!pixels) {
                return Conversion::notAnImage();
            }
            // Stored rows can be given back early only while they are read in order.
            ByteBuffer* const memory = rowsInOrder(pixels->orientation) ? pixels->memory : nullptr;
            return Conversion::of(assemblePng(
                compressPixels(pixels->stored, pixels->orientation, {}, {nullptr, memory}),
                heif->iccProfile()));
        }
        if (std::optional<Conversion> plain = convertPlainPng(bytes)) {
            return std::move(*plain);
        }
        return convert(PreparedImage::open(bytes));
    } catch (...) {
        // The one place that tells a passing failure from bytes that are no image: memory
        // (and zlib short of it), a thread that could not start, anything else thrown.
        return Conversion::failedThisTime();
    }
}

Conversion clipboardPNG(BytePipe& pipe) noexcept {
    Conversion conversion;
    try {
        constexpr std::size_t kSignatureBytes = 12;
        if (!readsInOrder(pipe.peek(kSignatureBytes))) {
            const std::optional<std::vector<std::uint8_t>> bytes = pipe.readAll();
            conversion = bytes ? clipboardPNG(*bytes) : Conversion::notAnImage();
        } else if (const std::optional<std::vector<std::uint8_t>> arrived =
                       pipe.readAllIfClosedWhole()) {
            // All there already: the whole-bytes road is the faster one.
            conversion = clipboardPNG(*arrived);
        } else {
            conversion = convert(PreparedImage::open(pipe));
        }
    } catch (...) {
        conversion = Conversion::failedThisTime();
    }
    // Whatever follows the image is of no use here.
    pipe.stopReading();
    return conversion;
}

} // namespace fernpaste::image
