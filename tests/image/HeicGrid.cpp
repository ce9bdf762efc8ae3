/*
 * Turns packed RGB pixels into a complete HEIC file in memory. The picture is cut into square
 * tiles, and libheif encodes each one as a small file of its own, from which the decoder
 * configuration and the coded data are lifted. A new container is then written by hand around
 * those pieces, with a grid item that joins the tiles into one picture. Tile order is the thread
 * through it all: the same sequence gives the item ids, the references, the data offsets and the
 * layout of the media data.
 */
#include "tests/image/HeicGrid.h"

#include <algorithm>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fernpaste::image::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a libheif error into an exception. Callers wrap each raw pointer in an owner straight
// after its check, so a later throw still releases what was made before.
void check(heif_error error) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string{"libheif: "} + error.message);
    }
}

// The deleters in this group let unique_ptr hand each object back through libheif's own release
// function. In encodeTile, reverse destruction order releases the handle before its context.
struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct EncoderFree {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct ImageFree {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct HandleFree {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

// Big-endian box writing; a box's size is filled in when it closes.
class Writer {
public:
    // Keeps the low eight bits of whatever it gets, and the wider writers lean on that:
    // u16(0x0112) pushes 0x01, then 0x12, with no masking of their own.
    void u8(std::uint32_t value) { bytes.push_back(static_cast<std::uint8_t>(value)); }
    void u16(std::uint32_t value) {
        u8(value >> 8);
        u8(value);
    }
    void u32(std::uint32_t value) {
        u16(value >> 16);
        u16(value);
    }
    void type(std::string_view fourcc) { bytes.insert(bytes.end(), fourcc.begin(), fourcc.end()); }
    void append(std::span<const std::uint8_t> data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    // Writes a zero where the size goes and returns its position for close(). An index stays valid
    // when the vector grows and moves its storage, which a pointer would not.
    std::size_t open(std::string_view fourcc) {
        const std::size_t at = bytes.size();
        u32(0);
        type(fourcc);
        return at;
    }
    // A full box adds one version byte and 24 bits of flags after the type, so its content starts
    // at byte 12 instead of byte 8.
    std::size_t openFull(std::string_view fourcc, std::uint8_t version, std::uint32_t flags) {
        const std::size_t at = open(fourcc);
        u8(version);
        u8(flags >> 16);
        u16(flags & 0xFFFF);
        return at;
    }
    // The size runs from the box's first byte to the current end, header included, so a box must
    // be closed after all its content and before its next sibling opens. An `irot` box has eight
    // header bytes and one of data, which gives 00 00 00 09.
    void close(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(bytes.size() - at);
        for (int k = 0; k < 4; ++k) {
            bytes[at + static_cast<std::size_t>(k)] =
                static_cast<std::uint8_t>(size >> (24 - 8 * k));
        }
    }

    Bytes bytes;
};

std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The box of `fourcc` among the boxes in `data` (header included); empty when missing.
std::span<const std::uint8_t> findBox(std::span<const std::uint8_t> data, std::string_view fourcc) {
    std::size_t at = 0;
    // Eight bytes must remain for a size and a type to be read.
    while (at + 8 <= data.size()) {
        const std::uint32_t size = read32(data.data() + at);
        // A size below eight cannot cover its own header, and zero would keep the loop in place
        // for good. A box that runs past the data ends the search as well.
        if (size < 8 || at + size > data.size()) {
            break;
        }
        if (std::string_view{reinterpret_cast<const char*>(data.data() + at + 4), 4} == fourcc) {
            return data.subspan(at, size);
        }
        at += size;
    }
    return {};
}

struct Tile {
    Bytes hvcC;  // the whole box
    Bytes coded; // length-prefixed NAL units
};

// One tile as libheif's own single-image file, then its decoder configuration and its data
// taken out of it: that file holds one item, so its media data is the tile's.
Tile encodeTile(heif_encoder* encoder, std::span<const std::uint8_t> rgb, std::uint32_t width,
                std::uint32_t height, std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
    heif_image* raw = nullptr;
    check(heif_image_create(static_cast<int>(side), static_cast<int>(side), heif_colorspace_RGB,
                            heif_chroma_interleaved_RGB, &raw));
    const std::unique_ptr<heif_image, ImageFree> image{raw};
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, static_cast<int>(side),
                               static_cast<int>(side), 8));
    // libheif may pad its rows, so the copy below steps by the stride it reports and not by three
    // times the side.
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (std::uint32_t y = 0; y < side; ++y) {
        // Past the picture's edge the last row and column repeat, as encoders pad.
        const std::uint32_t sy = std::min(y0 + y, height - 1);
        for (std::uint32_t x = 0; x < side; ++x) {
            // With a width of 700 and tiles of 512, the second tile starts at 512: x = 187 reads
            // column 699, and so does each x after it up to 511.
            const std::uint32_t sx = std::min(x0 + x, width - 1);
            std::memcpy(plane + static_cast<std::size_t>(stride) * y + 3 * x,
                        rgb.data() + (std::size_t{sy} * width + sx) * 3, 3);
        }
    }
    const std::unique_ptr<heif_context, ContextFree> context{heif_context_alloc()};
    heif_image_handle* rawHandle = nullptr;
    check(heif_context_encode_image(context.get(), image.get(), encoder, nullptr, &rawHandle));
    const std::unique_ptr<heif_image_handle, HandleFree> handle{rawHandle};
    Bytes file;
    // libheif hands the finished file to this callback, and `target` is the `file` pointer given
    // to heif_context_write. The lambda captures nothing, so it converts to a plain C function
    // pointer. It appends, so data arriving in several pieces would still be joined in order.
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* target) {
        auto* out = static_cast<Bytes*>(target);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    check(heif_context_write(context.get(), &writer, &file));

    // Walks meta, iprp, ipco and hvcC from the outside in. meta is a full box and its children
    // start at byte 12, while the other two have a plain header of eight. A box that isn't found
    // gives an empty span, which is passed down to the check below.
    const auto meta = findBox(file, "meta");
    const auto iprp = meta.size() > 12 ? findBox(meta.subspan(12), "iprp") : meta;
    const auto ipco = iprp.size() > 8 ? findBox(iprp.subspan(8), "ipco") : iprp;
    const auto hvcC = ipco.size() > 8 ? findBox(ipco.subspan(8), "hvcC") : ipco;
    const auto mdat = findBox(file, "mdat");
    if (hvcC.empty() || mdat.size() <= 8) {
        throw std::runtime_error("libheif wrote no hvcC or no mdat");
    }
    // Both parts are copied, since the spans point into `file`, which ends with this function. The
    // hvcC keeps its header so it can be appended as it is; the media data loses its own.
    return {{hvcC.begin(), hvcC.end()}, {mdat.begin() + 8, mdat.end()}};
}

Bytes exifBlock(int orientation) {
    // The item's data: the offset of the TIFF header, "Exif\0\0", then a big-endian TIFF
    // with one IFD entry.
    Writer w;
    // The count starts after this field: "Exif" and two zero bytes take six, so the TIFF header
    // follows directly.
    w.u32(6);
    w.type("Exif");
    w.u16(0);
    w.type("MM");
    w.u16(42);
    // The first directory sits eight bytes into the TIFF, right behind this header.
    w.u32(8);
    w.u16(1);
    w.u16(0x0112); // Orientation
    w.u16(3);      // SHORT
    w.u32(1);
    w.u16(static_cast<std::uint32_t>(orientation));
    // The value field is four bytes wide and a SHORT fills the first two, so two more pad it. The
    // zero after it says that no further directory follows.
    w.u16(0);
    w.u32(0);
    return w.bytes;
}

} // namespace

Bytes makeHeicGrid(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                   const HeicGridOptions& options) {
    const std::uint32_t side = options.tile;
    // Rounds up so a partly filled tile still counts: 700 pixels in tiles of 512 give (700 + 511)
    // / 512 = 2 columns.
    const std::uint32_t columns = (width + side - 1) / side;
    const std::uint32_t rows = (height + side - 1) / side;
    // The pixel count must match exactly, because encodeTile computes its read positions from
    // width and height. The grid description stores rows and columns less one in a byte each,
    // hence 256, and the picture's size in 16 bits, hence 65535.
    if (rgb.size() != std::size_t{width} * height * 3 || columns > 256 || rows > 256 ||
        width > 65535 || height > 65535) {
        throw std::invalid_argument("unsupported grid");
    }

    heif_encoder* rawEncoder = nullptr;
    check(heif_context_get_encoder_for_format(nullptr, heif_compression_HEVC, &rawEncoder));
    const std::unique_ptr<heif_encoder, EncoderFree> encoder{rawEncoder};
    check(heif_encoder_set_lossy_quality(encoder.get(), options.quality));
    // The fixture's time is in the encoder; how well it encodes does not matter here.
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");

    // Filled row by row from the top left. The tile at index k becomes item k + 1, and the grid
    // places its tiles in that same order.
    std::vector<Tile> tiles;
    for (std::uint32_t row = 0; row < rows; ++row) {
        for (std::uint32_t column = 0; column < columns; ++column) {
            tiles.push_back(
                encodeTile(encoder.get(), rgb, width, height, column * side, row * side, side));
        }
    }
    // Tiles share one configuration as iPhones' do; a tile whose differs gets its own.
    std::vector<Bytes> configurations;
    // For each tile, the zero-based index of its configuration in the list above.
    std::vector<std::size_t> configurationOf;
    for (const Tile& tile : tiles) {
        auto found = std::find(configurations.begin(), configurations.end(), tile.hvcC);
        if (found == configurations.end()) {
            configurations.push_back(tile.hvcC);
            // push_back may have moved the storage, so the iterator is taken afresh.
            found = configurations.end() - 1;
        }
        configurationOf.push_back(static_cast<std::size_t>(found - configurations.begin()));
    }

    const auto tileCount = static_cast<std::uint32_t>(tiles.size());
    // Tiles take ids from 1 up, then come the grid and the Exif item. A picture of 700x600 in
    // tiles of 512 has four tiles, so the grid is 5 and Exif is 6.
    const std::uint32_t gridId = tileCount + 1;
    const std::uint32_t exifId = tileCount + 2;
    const bool exif = options.exifOrientation != 0;
    const Bytes exifData = exif ? exifBlock(options.exifOrientation) : Bytes{};
    const bool turn = options.quarterTurns % 4 != 0;

    Writer ftyp;
    const std::size_t ftypBox = ftyp.open("ftyp");
    ftyp.type("heic");
    ftyp.u32(0);
    ftyp.type("mif1");
    ftyp.type("miaf");
    ftyp.type("heic");
    ftyp.close(ftypBox);

    // The media data's offset is known once the metadata's size is: built twice.
    const auto metaAt = [&](std::uint32_t mdatPayload) {
        // The argument ends up in fixed four-byte offsets and nowhere else, so the result has the
        // same length whatever is passed in. The two-pass build rests on that.
        Writer w;
        const std::size_t meta = w.openFull("meta", 0, 0);
        const std::size_t hdlr = w.openFull("hdlr", 0, 0);
        w.u32(0);
        w.type("pict");
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.u8(0);
        w.close(hdlr);
        const std::size_t pitm = w.openFull("pitm", 0, 0);
        // The grid is the primary item, so a reader opens the whole picture and not a single tile.
        w.u16(gridId);
        w.close(pitm);

        const std::size_t iinf = w.openFull("iinf", 0, 0);
        // Has to equal the number of infe boxes written below: the tiles, the grid and perhaps
        // Exif. The count in iloc follows the same sum.
        w.u16(tileCount + 1 + (exif ? 1 : 0));
        const auto infe = [&](std::uint32_t id, std::string_view type, bool hidden) {
            // Version 2 carries a four-character item type. Flag 1 marks the item as hidden, which
            // keeps tiles from being offered as pictures in their own right.
            const std::size_t box = w.openFull("infe", 2, hidden ? 1 : 0);
            w.u16(id);
            w.u16(0);
            w.type(type);
            w.u8(0);
            w.close(box);
        };
        for (std::uint32_t id = 1; id <= tileCount; ++id) {
            infe(id, "hvc1", true);
        }
        infe(gridId, "grid", false);
        if (exif) {
            infe(exifId, "Exif", true);
        }
        w.close(iinf);

        const std::size_t iref = w.openFull("iref", 0, 0);
        // Points from the grid to its tiles, and the order of the ids decides where each tile
        // lands.
        const std::size_t dimg = w.open("dimg");
        w.u16(gridId);
        w.u16(tileCount);
        for (std::uint32_t id = 1; id <= tileCount; ++id) {
            w.u16(id);
        }
        w.close(dimg);
        if (exif) {
            // This reference runs the other way from dimg's: from the Exif item to the grid it
            // describes.
            const std::size_t cdsc = w.open("cdsc");
            w.u16(exifId);
            w.u16(1);
            w.u16(gridId);
            w.close(cdsc);
        }
        w.close(iref);

        // Properties, numbered from one: the configurations, the two sizes, the turn.
        const std::size_t iprp = w.open("iprp");
        const std::size_t ipco = w.open("ipco");
        for (const Bytes& configuration : configurations) {
            w.append(configuration);
        }
        const auto ispe = [&](std::uint32_t w0, std::uint32_t h0) {
            const std::size_t box = w.openFull("ispe", 0, 0);
            w.u32(w0);
            w.u32(h0);
            w.close(box);
        };
        // With one configuration, the hvcC is property 1, the tile size 2, the picture size 3 and
        // the turn 4. The ipma entries below count on this order.
        ispe(side, side);
        ispe(width, height);
        if (turn) {
            const std::size_t irot = w.open("irot");
            w.u8(static_cast<std::uint32_t>(options.quarterTurns % 4));
            w.close(irot);
        }
        w.close(ipco);
        const auto configs = static_cast<std::uint32_t>(configurations.size());
        const std::size_t ipma = w.openFull("ipma", 0, 0);
        w.u32(tileCount + 1);
        for (std::uint32_t id = 1; id <= tileCount; ++id) {
            w.u16(id);
            w.u8(2);
            // The top bit marks a property the reader must understand, and the other seven hold
            // its number. Configuration index 0 is property 1, so the byte is 0x81.
            w.u8(0x80 | (static_cast<std::uint32_t>(configurationOf[id - 1]) + 1));
            w.u8(configs + 1);
        }
        w.u16(gridId);
        w.u8(turn ? 2 : 1);
        w.u8(configs + 2);
        if (turn) {
            // Marked essential too, so a reader that cannot turn the picture does not show it
            // lying on its side.
            w.u8(0x80 | (configs + 3));
        }
        w.close(ipma);
        w.close(iprp);

        // The grid's description lives in the metadata, the tiles in the media data.
        const std::size_t idat = w.open("idat");
        // Version 0, then flags 0 for 16-bit sizes. Two rows and two columns at 700x600 give 00 00
        // 01 01 02 BC 02 58, the eight bytes the grid's extent asks for.
        w.u8(0);
        w.u8(0);
        w.u8(rows - 1);
        w.u8(columns - 1);
        w.u16(width);
        w.u16(height);
        w.close(idat);

        // Version 1 is needed for the construction method, which tells file offsets from positions
        // inside idat.
        const std::size_t iloc = w.openFull("iloc", 1, 0);
        w.u8(0x44); // four-byte offsets and lengths
        w.u8(0x00); // no base offsets, no indices
        w.u16(tileCount + 1 + (exif ? 1 : 0));
        const auto extent = [&](std::uint32_t id, std::uint32_t method, std::uint32_t offset,
                                std::size_t length) {
            w.u16(id);
            w.u16(method);
            w.u16(0);
            w.u16(1);
            w.u32(offset);
            w.u32(static_cast<std::uint32_t>(length));
        };
        // Offsets count from the start of the file and grow by each tile's length. With a payload
        // at 1000 and tiles of 300 and 200 bytes, the tiles start at 1000 and 1300 and Exif at
        // 1500.
        std::uint32_t offset = mdatPayload;
        for (std::uint32_t id = 1; id <= tileCount; ++id) {
            extent(id, 0, offset, tiles[id - 1].coded.size());
            offset += static_cast<std::uint32_t>(tiles[id - 1].coded.size());
        }
        // Method 1 reads from idat, so the offset is 0 from the start of that box's content.
        extent(gridId, 1, 0, 8);
        if (exif) {
            extent(exifId, 0, offset, exifData.size());
        }
        w.close(iloc);
        w.close(meta);
        return w.bytes;
    };
    // The first pass serves to measure the length; its offsets are wrong and thrown away.
    const std::size_t metaSize = metaAt(0).size();
    // The extra eight bytes are the header of mdat, which stands between the metadata and the
    // first tile.
    const auto payload = static_cast<std::uint32_t>(ftyp.bytes.size() + metaSize + 8);

    Writer file;
    file.append(ftyp.bytes);
    file.append(metaAt(payload));
    const std::size_t mdat = file.open("mdat");
    // Same order as the offsets in metaAt: tiles first, Exif last. Changing one without the other
    // would point items at the wrong bytes.
    for (const Tile& tile : tiles) {
        file.append(tile.coded);
    }
    file.append(exifData);
    file.close(mdat);
    return file.bytes;
}

} // namespace fernpaste::image::test
