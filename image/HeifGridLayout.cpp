/*
 * Reads just enough of a HEIF's boxes to describe a primary item that is a plain grid of HEVC
 * tiles. readMeta() gathers the items' types, references, places and properties into a Meta, whose
 * boxes are views into the file. readHeifGridLayout() then checks that against the plain case and
 * builds a stream for each tile, copied out of the file with its parameter sets in front. Whatever
 * does not fit yields nothing rather than a partial layout.
 */
#include "image/HeifGridLayout.h"

#include "image/HevcDecoder.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace fernpaste::image {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Big-endian fields; once a read runs past the end every later read yields zero and ok()
// stays false.
class Reader {
public:
    explicit Reader(Bytes bytes) : bytes_{bytes} {}

    // Takes up to eight bytes. A read of zero bytes yields 0 and moves nothing, which
    // readLocations() relies on for fields that are absent. `at_` never passes the end, so the
    // subtraction cannot wrap.
    std::uint64_t read(std::size_t n) {
        if (!ok_ || n > bytes_.size() - at_) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = (value << 8) | bytes_[at_++];
        }
        return value;
    }
    std::uint32_t u8() { return static_cast<std::uint32_t>(read(1)); }
    std::uint32_t u16() { return static_cast<std::uint32_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    // Hands out a view, not a copy. The length is compared at 64 bits before it is narrowed, so a
    // huge one fails instead of being cut short.
    Bytes take(std::uint64_t n) {
        if (!ok_ || n > bytes_.size() - at_) {
            ok_ = false;
            return {};
        }
        const Bytes taken = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return taken;
    }
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == bytes_.size(); }
    std::size_t position() const { return at_; }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

using FourCC = std::array<char, 4>;

// The text must have at least four characters, since its length is not checked.
constexpr FourCC fourCC(std::string_view text) {
    return {text[0], text[1], text[2], text[3]};
}

struct Box {
    FourCC type{};
    Bytes body;
};

// The boxes laid one after another in `bytes`; nothing when one overruns.
std::optional<std::vector<Box>> boxesIn(Bytes bytes) {
    std::vector<Box> boxes;
    Reader reader{bytes};
    while (!reader.atEnd()) {
        const std::size_t start = reader.position();
        std::uint64_t size = reader.u32();
        const Bytes type = reader.take(4);
        std::size_t header = 8;
        // A size of 1 says that the real size follows the type as eight bytes; 0 says that the box
        // runs to the end of `bytes`.
        if (size == 1) {
            size = reader.read(8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - start;
        }
        // The size counts its own header, so a smaller one would make the length of the body wrap.
        if (!reader.ok() || size < header || size > bytes.size() - start) {
            return std::nullopt;
        }
        Box box;
        std::copy(type.begin(), type.end(), box.type.begin());
        box.body = bytes.subspan(start + header, static_cast<std::size_t>(size) - header);
        boxes.push_back(box);
        // The reader already stands behind the header: a box of 24 bytes with a header of 8 moves
        // it on by 16.
        reader.take(size - header);
    }
    return boxes;
}

// The first box of that type, or null. The pointer holds only while the vector lives unchanged.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    const auto found = std::find_if(boxes.begin(), boxes.end(),
                                    [&](const Box& box) { return box.type == fourCC(type); });
    return found == boxes.end() ? nullptr : &*found;
}

// The offset already includes the item's base offset.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Method 0 counts the extents from the start of the file, method 1 from the start of the `idat`
// body.
struct Location {
    std::uint32_t method = 0;
    std::vector<Extent> extents;
};

// The index counts from 1 into Meta's `properties`; 0 stands for no property.
struct Property {
    std::uint32_t index = 0;
    bool essential = false;
};

// What the `meta` box says, keyed by item. `derivedFrom` holds the primary item's tiles in file
// order, which is their order in the grid, and `properties` keeps its order because associations
// refer to it by position.
struct Meta {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, FourCC> types;
    std::vector<std::uint32_t> derivedFrom;
    std::map<std::uint32_t, Location> locations;
    std::vector<Box> properties;
    std::map<std::uint32_t, std::vector<Property>> associations;
    Bytes itemData;
};

std::uint32_t itemId(Reader& reader, std::uint32_t version) {
    return version == 0 ? reader.u16() : reader.u32();
}

bool readItemTypes(Bytes iinf, Meta& meta) {
    Reader reader{iinf};
    const std::uint32_t version = reader.u8();
    reader.read(3);
    const std::uint32_t count = version == 0 ? reader.u16() : reader.u32();
    // The entries are boxes themselves, so boxesIn() splits the rest, and their number must equal
    // the stated count.
    const auto entries = boxesIn(iinf.subspan(std::min(iinf.size(), reader.position())));
    if (!reader.ok() || !entries || entries->size() != count) {
        return false;
    }
    for (const Box& entry : *entries) {
        if (entry.type != fourCC("infe")) {
            continue;
        }
        Reader infe{entry.body};
        const std::uint32_t infeVersion = infe.u8();
        infe.read(3);
        // Entries before version 2 carry no four-character item type, so there would be nothing to
        // tell a grid or a tile by.
        if (infeVersion < 2) {
            return false;
        }
        const std::uint32_t id = infeVersion == 2 ? infe.u16() : infe.u32();
        // Anything but 0 marks a protected item, whose bytes could not be decoded as they are.
        const std::uint32_t protection = infe.u16();
        const Bytes type = infe.take(4);
        if (!infe.ok() || protection != 0) {
            return false;
        }
        FourCC fourcc{};
        std::copy(type.begin(), type.end(), fourcc.begin());
        meta.types[id] = fourcc;
    }
    return true;
}

// Compares with `meta.primary`, so that must be read first. References of other items or other
// kinds are parsed, and fail when cut short, but are not kept.
bool readDerivation(Bytes iref, Meta& meta) {
    Reader reader{iref};
    const std::uint32_t version = reader.u8();
    reader.read(3);
    const auto references = boxesIn(iref.subspan(std::min(iref.size(), reader.position())));
    if (!reader.ok() || !references) {
        return false;
    }
    for (const Box& reference : *references) {
        Reader entry{reference.body};
        const std::uint32_t from = itemId(entry, version);
        const std::uint32_t count = entry.u16();
        std::vector<std::uint32_t> to;
        for (std::uint32_t i = 0; i < count && entry.ok(); ++i) {
            to.push_back(itemId(entry, version));
        }
        if (!entry.ok()) {
            return false;
        }
        if (reference.type == fourCC("dimg") && from == meta.primary) {
            // A second list for the primary item would leave the order of the tiles open.
            if (!meta.derivedFrom.empty()) {
                return false;
            }
            meta.derivedFrom = std::move(to);
        }
    }
    return true;
}

bool readLocations(Bytes iloc, Meta& meta) {
    Reader reader{iloc};
    const std::uint32_t version = reader.u8();
    reader.read(3);
    if (version > 2) {
        return false;
    }
    // Two sizes share each byte: 0x44 means offsets of four bytes and lengths of four bytes.
    const std::uint32_t sizes = reader.u8();
    const std::uint32_t offsetSize = sizes >> 4;
    const std::uint32_t lengthSize = sizes & 15;
    const std::uint32_t sizes2 = reader.u8();
    const std::uint32_t baseOffsetSize = sizes2 >> 4;
    // Version 0 has no index field, so the low half of the byte is ignored there.
    const std::uint32_t indexSize = version == 0 ? 0 : sizes2 & 15;
    // A size of 0 means that the field is absent and its value reads as 0.
    const auto valid = [](std::uint32_t size) { return size == 0 || size == 4 || size == 8; };
    if (!valid(offsetSize) || !valid(lengthSize) || !valid(baseOffsetSize) || !valid(indexSize)) {
        return false;
    }
    const std::uint32_t count = version < 2 ? reader.u16() : reader.u32();
    for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
        const std::uint32_t id = version < 2 ? reader.u16() : reader.u32();
        Location location;
        if (version > 0) {
            location.method = reader.u16() & 15;
        }
        const std::uint32_t dataReference = reader.u16();
        const std::uint64_t base = reader.read(baseOffsetSize);
        const std::uint32_t extents = reader.u16();
        if (dataReference != 0 || location.method > 1) {
            // Another file, or data built from other items: not the plain case.
            return false;
        }
        for (std::uint32_t e = 0; e < extents && reader.ok(); ++e) {
            reader.read(indexSize);
            const std::uint64_t offset = reader.read(offsetSize);
            const std::uint64_t length = reader.read(lengthSize);
            // The first test keeps `base + offset` from wrapping. A length of zero, with which the
            // format means the whole source, is refused, so a file that leaves out the length
            // field fails here as soon as an item has an extent.
            if (offset > UINT64_MAX - base || length == 0) {
                return false;
            }
            location.extents.push_back({base + offset, length});
        }
        meta.locations[id] = std::move(location);
    }
    return reader.ok();
}

bool readProperties(Bytes iprp, Meta& meta) {
    const auto children = boxesIn(iprp);
    if (!children) {
        return false;
    }
    const Box* ipco = find(*children, "ipco");
    const auto properties = ipco != nullptr ? boxesIn(ipco->body) : std::nullopt;
    if (!properties) {
        return false;
    }
    // Unknown boxes are kept as well, for dropping one would shift the number of every property
    // after it.
    meta.properties = *properties;
    // There may be several `ipma` boxes; all of them add to the same map.
    for (const Box& ipma : *children) {
        if (ipma.type != fourCC("ipma")) {
            continue;
        }
        Reader reader{ipma.body};
        const std::uint32_t version = reader.u8();
        const std::uint32_t flags = static_cast<std::uint32_t>(reader.read(3));
        const std::uint32_t count = reader.u32();
        for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
            const std::uint32_t id = version < 1 ? reader.u16() : reader.u32();
            const std::uint32_t associations = reader.u8();
            auto& list = meta.associations[id];
            for (std::uint32_t a = 0; a < associations && reader.ok(); ++a) {
                // Flag bit 0 widens an association from one byte to two. The top bit is the
                // essential mark and the rest the index: the single byte 0x83 is property 3,
                // marked essential.
                const std::uint32_t value = (flags & 1) != 0 ? reader.u16() : reader.u8();
                const std::uint32_t bits = (flags & 1) != 0 ? 15 : 7;
                list.push_back({value & ((1U << bits) - 1), (value >> bits) != 0});
            }
        }
        if (!reader.ok()) {
            return false;
        }
    }
    return true;
}

std::optional<Meta> readMeta(Bytes file) {
    const auto top = boxesIn(file);
    const Box* metaBox = top ? find(*top, "meta") : nullptr;
    if (metaBox == nullptr || metaBox->body.size() < 4) {
        return std::nullopt;
    }
    // `meta` starts with four bytes of version and flags, and its children follow them.
    const auto children = boxesIn(metaBox->body.subspan(4));
    if (!children) {
        return std::nullopt;
    }
    Meta meta;
    const Box* pitm = find(*children, "pitm");
    const Box* iinf = find(*children, "iinf");
    const Box* iref = find(*children, "iref");
    const Box* iloc = find(*children, "iloc");
    const Box* iprp = find(*children, "iprp");
    // All five are required, `iref` too, because without it a grid has no tiles. `idat` is
    // optional and leaves `itemData` empty.
    if (pitm == nullptr || iinf == nullptr || iref == nullptr || iloc == nullptr ||
        iprp == nullptr) {
        return std::nullopt;
    }
    Reader primary{pitm->body};
    const std::uint32_t version = primary.u8();
    primary.read(3);
    meta.primary = itemId(primary, version);
    if (const Box* idat = find(*children, "idat")) {
        meta.itemData = idat->body;
    }
    // The order matters: the primary item's number is read above because readDerivation() picks
    // the grid's references by it.
    if (!primary.ok() || !readItemTypes(iinf->body, meta) || !readDerivation(iref->body, meta) ||
        !readLocations(iloc->body, meta) || !readProperties(iprp->body, meta)) {
        return std::nullopt;
    }
    return meta;
}

// The item's bytes, its extents joined.
std::optional<std::vector<std::uint8_t>> itemBytes(const Meta& meta, Bytes file, std::uint32_t id) {
    const auto found = meta.locations.find(id);
    if (found == meta.locations.end()) {
        return std::nullopt;
    }
    const Bytes source = found->second.method == 0 ? file : meta.itemData;
    std::vector<std::uint8_t> bytes;
    for (const Extent& extent : found->second.extents) {
        // Tested in two steps so that no sum can overflow: in 100 bytes, an extent at 90 with
        // length 20 fails because only 10 are left.
        if (extent.offset > source.size() || extent.length > source.size() - extent.offset) {
            return std::nullopt;
        }
        const auto from = source.begin() + static_cast<std::ptrdiff_t>(extent.offset);
        bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(extent.length));
    }
    return bytes;
}

// The item's properties, when it has none but those named; `hvcC` and `irot` are handed out.
bool plainProperties(const Meta& meta, std::uint32_t id,
                     std::initializer_list<std::string_view> allowed, const Box** hvcC,
                     const Box** irot) {
    // An item without any associations is refused, not taken as plain.
    const auto found = meta.associations.find(id);
    if (found == meta.associations.end()) {
        return false;
    }
    for (const Property& property : found->second) {
        if (property.index == 0) {
            continue;
        }
        if (property.index > meta.properties.size()) {
            return false;
        }
        const Box& box = meta.properties[property.index - 1];
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](std::string_view type) {
            return box.type == fourCC(type);
        });
        if (!known) {
            return false;
        }
        const Box** slot = box.type == fourCC("hvcC")   ? hvcC
                           : box.type == fourCC("irot") ? irot
                                                        : nullptr;
        if (slot != nullptr) {
            // The caller must pass both slots as null. A second box of the same kind is refused,
            // as it would be unclear which one counts. The pointers lead into `meta.properties`
            // and live as long as it does.
            if (*slot != nullptr) {
                return false;
            }
            *slot = &box;
        }
    }
    return true;
}

// The configuration's parameter sets behind start codes, and the length field's size.
std::optional<std::pair<std::vector<std::uint8_t>, std::size_t>> parameterSets(Bytes hvcC) {
    Reader reader{hvcC};
    // Skips the general part of the configuration. The low two bits of the next byte hold the
    // length field's size less one, so 3 means four bytes.
    reader.take(21);
    const std::size_t lengthSize = (reader.u8() & 3) + 1;
    const std::uint32_t arrays = reader.u8();
    std::vector<std::uint8_t> annexB;
    for (std::uint32_t a = 0; a < arrays && reader.ok(); ++a) {
        // The array's type byte is not needed, as each unit names its type in its own header.
        reader.u8();
        const std::uint32_t units = reader.u16();
        for (std::uint32_t u = 0; u < units && reader.ok(); ++u) {
            appendNalUnit(reader.take(reader.u16()), annexB);
        }
    }
    // Length fields have one, two or four bytes. A configuration cut short also ends here, so no
    // partial parameter sets get out.
    if (!reader.ok() || lengthSize == 3) {
        return std::nullopt;
    }
    return std::pair{std::move(annexB), lengthSize};
}

} // namespace

std::optional<HeifGridLayout> readHeifGridLayout(std::span<const std::uint8_t> file) {
    const std::optional<Meta> meta = readMeta(file);
    if (!meta) {
        return std::nullopt;
    }
    const auto type = meta->types.find(meta->primary);
    if (type == meta->types.end() || type->second != fourCC("grid")) {
        return std::nullopt;
    }
    // A mirror or a crop (and anything unknown) is libheif's to apply.
    const Box* gridHvcC = nullptr;
    const Box* irot = nullptr;
    if (!plainProperties(*meta, meta->primary, {"ispe", "irot", "colr", "pixi", "pasp"}, &gridHvcC,
                         &irot) ||
        gridHvcC != nullptr) {
        return std::nullopt;
    }
    HeifGridLayout layout;
    if (irot != nullptr) {
        // The body is a single byte whose low two bits count the quarter turns.
        if (irot->body.size() != 1) {
            return std::nullopt;
        }
        layout.quarterTurns = irot->body[0] & 3;
    }
    const auto descriptor = itemBytes(*meta, file, meta->primary);
    if (!descriptor) {
        return std::nullopt;
    }
    Reader grid{*descriptor};
    const std::uint32_t version = grid.u8();
    const std::uint32_t flags = grid.u8();
    // Rows and columns are stored less one, so a byte of 7 means 8 and neither can be zero.
    layout.rows = grid.u8() + 1;
    layout.columns = grid.u8() + 1;
    // Flag bit 0 chooses four bytes for width and height instead of two.
    const std::size_t fieldSize = (flags & 1) != 0 ? 4 : 2;
    layout.width = static_cast<std::uint32_t>(grid.read(fieldSize));
    layout.height = static_cast<std::uint32_t>(grid.read(fieldSize));
    // One reference per cell is required, since a tile's place follows from its number alone.
    if (!grid.ok() || version != 0 || layout.width == 0 || layout.height == 0 ||
        meta->derivedFrom.size() != std::size_t{layout.rows} * layout.columns) {
        return std::nullopt;
    }
    // Tiles of a real file do not share bytes: a file whose tiles claim more than the file
    // holds would make the copies below many times its size.
    std::uint64_t claimed = 0;
    for (const std::uint32_t id : meta->derivedFrom) {
        const auto found = meta->locations.find(id);
        if (found == meta->locations.end()) {
            return std::nullopt;
        }
        for (const Extent& extent : found->second.extents) {
            // Each length is capped at the file's size, so the sum stays below twice that and
            // cannot wrap before the test. An item listed twice counts twice, as it would be
            // copied twice.
            claimed += std::min<std::uint64_t>(extent.length, file.size());
            if (claimed > file.size()) {
                return std::nullopt;
            }
        }
    }
    for (const std::uint32_t id : meta->derivedFrom) {
        const auto tileType = meta->types.find(id);
        const Box* hvcC = nullptr;
        const Box* tileIrot = nullptr;
        // A tile must be HEVC with a configuration of its own. `irot` is not among the allowed
        // properties, so a tile with a turn of its own is refused.
        if (tileType == meta->types.end() || tileType->second != fourCC("hvc1") ||
            !plainProperties(*meta, id, {"hvcC", "ispe", "colr", "pixi", "pasp"}, &hvcC,
                             &tileIrot) ||
            hvcC == nullptr) {
            return std::nullopt;
        }
        auto parameters = parameterSets(hvcC->body);
        const auto data = itemBytes(*meta, file, id);
        if (!parameters || !data) {
            return std::nullopt;
        }
        // The parameter sets go in front of the tile's data because a decoder needs them first.
        // Each tile carries its own, so any thread can decode it, in any order.
        HeifGridLayout::Tile tile{std::move(parameters->first)};
        if (!appendNalUnits(*data, parameters->second, tile.annexB)) {
            return std::nullopt;
        }
        // Keeps the order of the references: with 8 columns, tile 9 lies in row 1, column 1, both
        // counted from 0.
        layout.tiles.push_back(std::move(tile));
    }
    return layout;
}

} // namespace fernpaste::image
