/*
 * Decodes a complete PNG held in memory into plain 8-bit samples and gives nothing at the first
 * rule it breaks. readPng walks the chunks in order, keeping each one and joining the IDAT data,
 * then takes the size and channel count from the first chunk. inflateStream turns the joined data
 * into filtered rows, whose total must match that size exactly. Each row is then rebuilt from its
 * own earlier bytes and the row above, so rows have to be processed from top to bottom.
 */
#include "tests/image/PngReader.h"

#include <array>
#include <cstdlib>
#include <zlib.h>

namespace fernpaste::image::test {

namespace {

// Big-endian: 00 00 01 00 gives 256. Each byte is widened before its shift, since a plain byte
// would become a signed int and 0x80 << 24 would not fit. The caller makes sure four bytes are
// there.
std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Picks the neighbour closest to a + b - c, ties going to a, then b. For a=100, b=50, c=60 the
// estimate is 90, the distances are 10, 40 and 30, and a wins. Ints are needed because the
// estimate runs from -255 to 510.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<std::uint8_t>(a);
    }
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

} // namespace

std::optional<std::vector<std::uint8_t>> inflateStream(std::span<const std::uint8_t> bytes,
                                                       Framing framing) {
    z_stream stream{};
    // Negative window bits tell zlib to expect no header and no checksum.
    if (inflateInit2(&stream, framing == Framing::raw ? -15 : 15) != Z_OK) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 1 << 16> buffer{};
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        // next_out marks the end of what this call wrote. Appending before the status is looked at
        // keeps the last piece, which arrives together with Z_STREAM_END.
        out.insert(out.end(), buffer.data(), stream.next_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            break;
        }
    }
    // Input left over after the end of the stream is refused, as is a stream cut short.
    const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete) {
        return std::nullopt;
    }
    return out;
}

std::optional<DecodedPng> readPng(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
    if (bytes.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
        return std::nullopt;
    }
    DecodedPng png;
    std::vector<std::uint8_t> stream;
    std::size_t at = 8;
    bool ended = false;
    while (!ended) {
        // Length, type and CRC take 12 bytes even in an empty chunk. The subtraction cannot wrap,
        // because the two size checks keep `at` within the input.
        if (bytes.size() - at < 12) {
            return std::nullopt;
        }
        const std::uint32_t length = read32(bytes.data() + at);
        if (bytes.size() - at - 12 < length) {
            return std::nullopt;
        }
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::uint32_t expected = read32(type + 4 + length);
        // The CRC covers the type and the data but not the length field.
        if (crc32(0, type, 4 + length) != expected) {
            return std::nullopt;
        }
        PngChunk chunk{std::string(reinterpret_cast<const char*>(type), 4),
                       std::vector<std::uint8_t>(type + 4, type + 4 + length)};
        if (chunk.type == "IDAT") {
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        }
        // Read before the move below, which leaves chunk.type unspecified.
        ended = chunk.type == "IEND";
        png.chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    if (at != bytes.size() || png.chunks.front().type != "IHDR" ||
        png.chunks.front().data.size() != 13) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t>& ihdr = png.chunks.front().data;
    png.width = read32(ihdr.data());
    png.height = read32(ihdr.data() + 4);
    // Indexed by colour type; 0 marks the ones refused here, palette images (3) among them. The `>
    // 6` test must come before the lookup.
    static constexpr std::array<int, 7> kChannels{1, 0, 3, 0, 2, 0, 4};
    if (ihdr[8] != 8 || ihdr[9] > 6 || kChannels[ihdr[9]] == 0 || ihdr[10] != 0 || ihdr[11] != 0 ||
        ihdr[12] != 0) {
        return std::nullopt;
    }
    png.channels = static_cast<std::uint32_t>(kChannels[ihdr[9]]);
    const std::optional<std::vector<std::uint8_t>> filtered = inflateStream(stream, Framing::zlib);
    const std::size_t stride = std::size_t{png.width} * png.channels;
    // Each row carries one filter byte in front: 2x3 RGB has a stride of 6 and needs (6 + 1) * 3 =
    // 21 bytes.
    if (!filtered || filtered->size() != (stride + 1) * png.height) {
        return std::nullopt;
    }
    png.pixels.resize(stride * png.height);
    const std::size_t bpp = png.channels;
    for (std::size_t y = 0; y < png.height; ++y) {
        const std::uint8_t* in = filtered->data() + y * (stride + 1);
        std::uint8_t* row = png.pixels.data() + y * stride;
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= bpp ? up[i - bpp] : 0;
            int predicted = 0;
            switch (in[0]) {
            case 0:
                predicted = 0;
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = (a + b) / 2;
                break;
            case 4:
                predicted = paeth(a, b, c);
                break;
            default:
                return std::nullopt;
            }
            // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
            row[i] = static_cast<std::uint8_t>(in[1 + i] + predicted);
        }
    }
    return png;
}

} // namespace fernpaste::image::test
