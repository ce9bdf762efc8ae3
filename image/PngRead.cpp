#include "image/PngRead.h"

#include "image/Decode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <string_view>
#include <zlib.h>

namespace fernpaste::image {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
// libvips lets libpng take chunks up to this size; beyond it libpng refuses the file.
constexpr std::size_t kChunkCap = std::size_t{50} << 20;

std::uint32_t be32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool isLetter(std::uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, FreeDecompressor>;

Decompressor makeDecompressor() {
    Decompressor decompressor{libdeflate_alloc_decompressor()};
    if (!decompressor) {
        throw std::bad_alloc{};
    }
    return decompressor;
}

// The checks by which libpng drops an embedded profile (libvips then has none): only a
// profile that passes them all is read here.
bool libpngKeepsProfile(std::span<const std::uint8_t> profile, std::uint32_t channels) {
    const std::size_t length = profile.size();
    if (length < 132 || length > kChunkCap || be32(profile.data()) != length) {
        return false;
    }
    if (profile[8] > 3 && length % 4 != 0) {
        return false;
    }
    const std::uint32_t tags = be32(profile.data() + 128);
    if (tags > (length - 132) / 12 || be32(profile.data() + 64) >= 0xffff ||
        be32(profile.data() + 36) != 0x61637370) { // 'acsp'
        return false;
    }
    const std::uint32_t space = be32(profile.data() + 16);
    if (space != (channels >= 3 ? 0x52474220u : 0x47524159u)) { // 'RGB ', 'GRAY'
        return false;
    }
    const std::uint32_t deviceClass = be32(profile.data() + 12);
    if (deviceClass == 0x61627374 || deviceClass == 0x6c696e6b) { // 'abst', 'link'
        return false;
    }
    const std::uint32_t connection = be32(profile.data() + 20);
    if (connection != 0x58595a20 && connection != 0x4c616220) { // 'XYZ ', 'Lab '
        return false;
    }
    for (std::uint32_t tag = 0; tag < tags; ++tag) {
        const std::uint8_t* entry = profile.data() + 132 + std::size_t{tag} * 12;
        const std::uint32_t start = be32(entry + 4);
        const std::uint32_t size = be32(entry + 8);
        if (start > length || size > length - start) {
            return false;
        }
    }
    return true;
}

// The iCCP chunk's profile: nothing when anything about it would make libpng drop it.
std::optional<std::vector<std::uint8_t>> readProfile(std::span<const std::uint8_t> chunk,
                                                     std::uint32_t channels) {
    const std::size_t nameEnd =
        static_cast<std::size_t>(std::find(chunk.begin(), chunk.end(), 0) - chunk.begin());
    if (chunk.size() < 14 || nameEnd == 0 || nameEnd > 79 || nameEnd + 2 > chunk.size() ||
        chunk[nameEnd + 1] != 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> stream = chunk.subspan(nameEnd + 2);
    const Decompressor decompressor = makeDecompressor();
    std::vector<std::uint8_t> profile;
    for (std::size_t room = std::size_t{64} << 10; room <= kChunkCap * 2; room *= 2) {
        profile.resize(room);
        std::size_t in = 0;
        std::size_t out = 0;
        const libdeflate_result result =
            libdeflate_zlib_decompress_ex(decompressor.get(), stream.data(), stream.size(),
                                          profile.data(), profile.size(), &in, &out);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            continue;
        }
        if (result != LIBDEFLATE_SUCCESS || in != stream.size()) {
            return std::nullopt;
        }
        profile.resize(out);
        if (!libpngKeepsProfile(profile, channels)) {
            return std::nullopt;
        }
        return profile;
    }
    return std::nullopt;
}

// zlib, stopping once `size` bytes are out: true when the stream gave them all.
bool inflateRowsOnly(std::span<const std::uint8_t> stream, std::uint8_t* out, std::size_t size) {
    z_stream inflater{};
    if (inflateInit(&inflater) != Z_OK) {
        throw std::bad_alloc{};
    }
    const std::unique_ptr<z_stream, decltype(&inflateEnd)> owned{&inflater, inflateEnd};
    constexpr std::size_t kStep = std::size_t{1} << 30;
    std::size_t in = 0;
    std::size_t done = 0;
    while (done < size) {
        const std::size_t give = std::min(kStep, stream.size() - in);
        const std::size_t room = std::min(kStep, size - done);
        // zlib only reads its input, though its type says otherwise.
        inflater.next_in = const_cast<Bytef*>(stream.data() + in);
        inflater.avail_in = static_cast<uInt>(give);
        inflater.next_out = out + done;
        inflater.avail_out = static_cast<uInt>(room);
        const int result = inflate(&inflater, Z_NO_FLUSH);
        in += give - inflater.avail_in;
        done += room - inflater.avail_out;
        if (result == Z_MEM_ERROR) {
            throw std::bad_alloc{};
        }
        if (done < size && result != Z_OK) {
            return false;
        }
    }
    return true;
}

bool knownColourChunk(std::string_view type) {
    return type == "gAMA" || type == "cHRM" || type == "sRGB" || type == "iCCP";
}

// Unfiltering, one template per pixel size so that the channels of a pixel run side by side.
template <std::size_t Bpp>
void unfilter(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* above,
              std::size_t rowBytes, std::uint8_t* out) {
    switch (filter) {
    case 1: // sub
        std::memcpy(out, in, Bpp);
        for (std::size_t i = Bpp; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + out[i - Bpp]);
        }
        return;
    case 2: // up
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
        }
        return;
    case 3: // average
        for (std::size_t i = 0; i < Bpp; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + (above[i] >> 1));
        }
        for (std::size_t i = Bpp; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - Bpp] + above[i]) >> 1));
        }
        return;
    case 4: // Paeth; without branches, which the data would mispredict
        for (std::size_t i = 0; i < Bpp; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
        }
        for (std::size_t i = Bpp; i < rowBytes; i += Bpp) {
            for (std::size_t k = 0; k < Bpp; ++k) {
                const int a = out[i + k - Bpp];
                const int b = above[i + k];
                const int c = above[i + k - Bpp];
                const int pa = std::abs(b - c);
                const int pb = std::abs(a - c);
                const int pc = std::abs(a + b - 2 * c);
                const int nearer = pb <= pc ? b : c;
                const int predicted = pa <= pb && pa <= pc ? a : nearer;
                out[i + k] = static_cast<std::uint8_t>(in[i + k] + predicted);
            }
        }
        return;
    default: // none
        std::memcpy(out, in, rowBytes);
        return;
    }
}

} // namespace

std::optional<PlainPng> readPlainPng(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSignature.size() ||
        !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
        return std::nullopt;
    }
    PlainPng png;
    std::span<const std::uint8_t> iccp;
    bool header = false;
    bool palette = false;
    bool afterIdat = false;
    int colourChunks = 0;
    for (std::size_t at = kSignature.size();;) {
        if (bytes.size() - at < 12) {
            return std::nullopt; // cut short, or no IEND
        }
        const std::uint32_t length = be32(bytes.data() + at);
        const std::span<const std::uint8_t> typeBytes = bytes.subspan(at + 4, 4);
        if (length > kChunkCap || bytes.size() - at - 12 < length ||
            !std::all_of(typeBytes.begin(), typeBytes.end(), isLetter)) {
            return std::nullopt;
        }
        const std::span<const std::uint8_t> data = bytes.subspan(at + 8, length);
        if (libdeflate_crc32(0, typeBytes.data(), length + 4) != be32(data.data() + length)) {
            return std::nullopt;
        }
        at += 12 + std::size_t{length};
        const std::string_view type{reinterpret_cast<const char*>(typeBytes.data()), 4};
        if (!header) {
            // Eight bits, grey, RGB or either with alpha, deflate, standard filters, no
            // interlace; larger sides go to libvips, which scales.
            static constexpr std::array<std::uint32_t, 7> kChannels{1, 0, 3, 0, 2, 0, 4};
            if (type != "IHDR" || length != 13 || data[8] != 8 || data[9] > 6 ||
                kChannels[data[9]] == 0 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
                return std::nullopt;
            }
            png.width = be32(data.data());
            png.height = be32(data.data() + 4);
            png.channels = kChannels[data[9]];
            if (png.width == 0 || png.height == 0 || png.width > kMaxSide ||
                png.height > kMaxSide) {
                return std::nullopt;
            }
            header = true;
            continue;
        }
        if (type == "IEND") {
            break;
        }
        if (type == "IDAT") {
            // libpng reads one run of IDAT chunks only.
            if (afterIdat) {
                return std::nullopt;
            }
            png.idat.push_back(data);
            continue;
        }
        if (!png.idat.empty()) {
            afterIdat = true;
        }
        if (type == "PLTE") {
            // A suggested palette, of no use to RGB; anywhere else libpng may object.
            if (png.channels < 3 || palette || !png.idat.empty() || length == 0 ||
                length % 3 != 0 || length > 768) {
                return std::nullopt;
            }
            palette = true;
            continue;
        }
        // Any other critical chunk is one libpng refuses; transparency becomes an alpha band
        // and EXIF may turn the image: libvips' road does both.
        if ((typeBytes[0] & 0x20) == 0 || type == "tRNS" || type == "eXIf") {
            return std::nullopt;
        }
        if (png.idat.empty() && knownColourChunk(type)) {
            ++colourChunks;
            if (type == "iCCP") {
                // A profile after a palette is dropped by libpng: libvips tells.
                if (!iccp.empty() || palette) {
                    return std::nullopt;
                }
                iccp = data;
            }
        }
    }
    if (png.idat.empty()) {
        return std::nullopt;
    }
    if (!iccp.empty()) {
        // libpng weighs a profile against the other colour chunks: only one alone is clear.
        if (colourChunks != 1) {
            return std::nullopt;
        }
        std::optional<std::vector<std::uint8_t>> profile = readProfile(iccp, png.channels);
        if (!profile) {
            return std::nullopt;
        }
        if (profileMatches(*profile, png.channels)) {
            png.iccProfile = std::move(*profile);
        }
    }
    return png;
}

std::optional<ByteBuffer> inflateRows(const PlainPng& png) {
    const std::size_t stride = png.rowBytes() + 1;
    const std::size_t size = stride * png.height;
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> stream = png.idat.front();
    if (png.idat.size() > 1) {
        std::size_t total = 0;
        for (const std::span<const std::uint8_t> part : png.idat) {
            total += part.size();
        }
        joined.reserve(total);
        for (const std::span<const std::uint8_t> part : png.idat) {
            joined.insert(joined.end(), part.begin(), part.end());
        }
        stream = joined;
    }
    ByteBuffer rows{size};
    const Decompressor decompressor = makeDecompressor();
    std::size_t inflated = 0;
    const bool whole =
        libdeflate_zlib_decompress(decompressor.get(), stream.data(), stream.size(), rows.data(),
                                   size, &inflated) == LIBDEFLATE_SUCCESS &&
        inflated == size;
    // libdeflate also refuses a stream whose rows are all there but whose end is not sound
    // (more data, a wrong Adler-32); libpng stops at the last row and takes the image.
    if (!whole && !inflateRowsOnly(stream, rows.data(), size)) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at < size; at += stride) {
        if (rows.data()[at] > 4) {
            return std::nullopt;
        }
    }
    rows.setSize(size);
    return rows;
}

void unfilterRow(const std::uint8_t* filtered, const std::uint8_t* above, std::size_t rowBytes,
                 std::uint32_t channels, std::uint8_t* out) {
    std::uint8_t filter = filtered[0];
    const std::uint8_t* in = filtered + 1;
    if (above == nullptr) {
        // Above the first row is nothing: "up" copies, Paeth predicts from the left alone.
        if (filter == 2) {
            filter = 0;
        } else if (filter == 4) {
            filter = 1;
        } else if (filter == 3) {
            std::memcpy(out, in, channels);
            for (std::size_t i = channels; i < rowBytes; ++i) {
                out[i] = static_cast<std::uint8_t>(in[i] + (out[i - channels] >> 1));
            }
            return;
        }
    }
    switch (channels) {
    case 1:
        unfilter<1>(filter, in, above, rowBytes, out);
        break;
    case 2:
        unfilter<2>(filter, in, above, rowBytes, out);
        break;
    case 3:
        unfilter<3>(filter, in, above, rowBytes, out);
        break;
    default:
        unfilter<4>(filter, in, above, rowBytes, out);
        break;
    }
}

} // namespace fernpaste::image
