#include "client/wire/SSEParser.h"

#include <algorithm>
#include <cstring>
#include <simdjson.h>

namespace fernpaste {

namespace {

// Offset of the first "\n\n" at or after `from`, or npos.
std::size_t findBlockEnd(std::string_view text, std::size_t from) {
    while (from + 1 < text.size()) {
        const void* hit = std::memchr(text.data() + from, '\n', text.size() - from - 1);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (text[at + 1] == '\n') {
            return at;
        }
        from = at + 1;
    }
    return std::string_view::npos;
}

// Length of the Unicode space separator (category Zs) or tab that starts `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (b(0) == 0x20 || b(0) == 0x09) {
        return 1;
    }
    if (text.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) {
        return 2; // U+00A0
    }
    if (text.size() < 3) {
        return 0;
    }
    if ((b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) ||                   // U+1680
        (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) || // U+2000..200A, 202F
        (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) ||                   // U+205F
        (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80)) {                   // U+3000
        return 3;
    }
    return 0;
}

// Same, for the separator that ends `text` (valid UTF-8, so a matching tail is a whole
// character).
std::size_t trailingSpace(std::string_view text) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (text.size() >= length && leadingSpace(text.substr(text.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

// Calls `visit` with every line of `block` (split at line feeds, an empty block being one empty
// line), one trailing carriage return removed.
template <typename Visit> void forEachLine(std::string_view block, Visit visit) {
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t lineEnd = std::min(block.find('\n', lineStart), block.size());
        std::string_view line = block.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        visit(line);
        if (lineEnd == block.size()) {
            return;
        }
        lineStart = lineEnd + 1;
    }
}

std::string_view trimSpaces(std::string_view text) {
    while (const std::size_t n = leadingSpace(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = trailingSpace(text)) {
        text.remove_suffix(n);
    }
    return text;
}

} // namespace

SSEParser::SSEParser(std::size_t maxBlockBytes) : maxBlockBytes_(maxBlockBytes) {}

std::vector<RelayImage> SSEParser::append(std::string_view chunk) {
    std::vector<RelayImage> records;
    if (skipping_) {
        std::size_t resume = std::string_view::npos;
        if (skippedLineFeed_ && !chunk.empty() && chunk.front() == '\n') {
            resume = 1;
        } else if (const std::size_t end = findBlockEnd(chunk, 0); end != std::string_view::npos) {
            resume = end + 2;
        }
        if (resume == std::string_view::npos) {
            if (!chunk.empty()) {
                skippedLineFeed_ = chunk.back() == '\n';
            }
            return records;
        }
        skipping_ = false;
        skippedLineFeed_ = false;
        chunk.remove_prefix(resume);
    }

    buffer_.append(chunk);
    const std::string_view text = buffer_;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = findBlockEnd(text, std::max(start, scanned_));
        if (end == std::string_view::npos) {
            scanned_ = std::max(start, text.empty() ? 0 : text.size() - 1);
            break;
        }
        if (end - start <= maxBlockBytes_) {
            parseBlock(text.substr(start, end - start), records);
        }
        start = end + 2;
    }
    buffer_.erase(0, start);
    scanned_ -= start;

    // A final line feed may be the first half of a block end, so it does not count.
    const bool endsInLineFeed = !buffer_.empty() && buffer_.back() == '\n';
    if (buffer_.size() - (endsInLineFeed ? 1 : 0) > maxBlockBytes_) {
        std::string().swap(buffer_);
        scanned_ = 0;
        skipping_ = true;
        skippedLineFeed_ = endsInLineFeed;
    } else if (buffer_.capacity() > 2 * buffer_.size() + 65536) {
        buffer_.shrink_to_fit(); // give back what a large block needed
    }
    return records;
}

void SSEParser::parseBlock(std::string_view block, std::vector<RelayImage>& out) {
    if (!simdjson::validate_utf8(block.data(), block.size())) {
        return;
    }
    // Two passes, so that the data is only gathered for blocks named "image" (the name may
    // come after the data) and no list of lines is built for a huge block.
    std::string_view name;
    forEachLine(block, [&](std::string_view line) {
        if (line.starts_with("event:")) {
            name = trimSpaces(line.substr(6));
        }
    });
    if (name != "image") {
        return;
    }
    json_.clear();
    bool first = true;
    forEachLine(block, [&](std::string_view line) {
        if (!line.starts_with("data:")) {
            return;
        }
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        if (!first) {
            json_.push_back('\n');
        }
        first = false;
        json_.append(value);
    });
    if (auto image = decodeRelayImageInPlace(json_)) {
        out.push_back(std::move(*image));
    }
    if (json_.capacity() > 65536) {
        std::string().swap(json_); // keep no large block's worth of memory around
    }
}

} // namespace fernpaste
