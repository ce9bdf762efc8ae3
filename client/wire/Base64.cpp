/*
 * Decodes strict base64, either a whole text at once or a stream of pieces. Both ways share the
 * four lookup tables and the free group(), which turns four characters into 24 bits plus an error
 * bit. Base64Stream holds back up to three characters between calls and remembers whether a padded
 * group was seen, since nothing may follow one. Bytes written before a stream fails stay in the
 * caller's vector.
 */
#include "client/wire/Base64.h"

#include <array>

namespace fernpaste::wire {

namespace {

// Bit 31 lies above the 24 bits that a group fills, so it survives the ORs and cannot be mistaken
// for data.
constexpr std::uint32_t kInvalid = 0x80000000u;

// One table per position in a group of four: each entry is the character's six bits already
// shifted into place, or kInvalid, so a group decodes with four loads and three ORs and a
// whole run is checked with one test at the end.
constexpr std::array<std::uint32_t, 256> makeTable(unsigned shift) {
    std::array<std::uint32_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t value = 0; value < alphabet.size(); ++value) {
        table[static_cast<unsigned char>(alphabet[value])] = value << shift;
    }
    return table;
}

// The first character supplies the top six of the 24 bits, hence the shifts 18, 12, 6 and 0. '='
// is invalid in all four tables, which is what rejects padding in the wrong place.
constexpr auto kTable0 = makeTable(18);
constexpr auto kTable1 = makeTable(12);
constexpr auto kTable2 = makeTable(6);
constexpr auto kTable3 = makeTable(0);

std::uint32_t group(const unsigned char* in) {
    return kTable0[in[0]] | kTable1[in[1]] | kTable2[in[2]] | kTable3[in[3]];
}

} // namespace

std::optional<std::size_t> decodedLength(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return 0;
    }
    std::size_t padding = 0;
    // The text holds at least four characters here, so looking at the second from the end is in
    // range. "TWE=" gives 3 - 1 = 2 bytes.
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    return text.size() / 4 * 3 - padding;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    const auto length = decodedLength(text);
    if (!length) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(*length);
    if (text.empty()) {
        return out;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    const std::size_t fullGroups = text.size() / 4 - 1; // the last group may carry padding
    std::uint32_t errors = 0;
    for (std::size_t i = 0; i < fullGroups; ++i, in += 4, dst += 3) {
        const std::uint32_t bits = group(in);
        errors |= bits;
        dst[0] = static_cast<std::uint8_t>(bits >> 16);
        dst[1] = static_cast<std::uint8_t>(bits >> 8);
        dst[2] = static_cast<std::uint8_t>(bits);
    }
    // One to three bytes. "TWFuTQ==" decodes to 4 bytes, of which the one full group gives 3, so
    // the tail has 1.
    const std::size_t tailBytes = *length - fullGroups * 3;
    // Padding characters decode as 'A' (zero bits) once their position has been checked.
    constexpr unsigned char kZeroDigit = 'A';
    const unsigned char last[4] = {in[0], in[1], tailBytes >= 2 ? in[2] : kZeroDigit,
                                   tailBytes == 3 ? in[3] : kZeroDigit};
    // With one tail byte the low 16 bits must be zero, with two the low 8. "TQ==" passes, while
    // "TR==" is refused although its first eight bits are the same.
    const std::uint32_t bits = group(last);
    errors |= bits;
    if ((errors & kInvalid) != 0) {
        return std::nullopt;
    }
    // Non-canonical text: bits that no output byte carries must be zero.
    if ((tailBytes == 1 && (bits & 0xFFFFu) != 0) || (tailBytes == 2 && (bits & 0xFFu) != 0)) {
        return std::nullopt;
    }
    dst[0] = static_cast<std::uint8_t>(bits >> 16);
    if (tailBytes >= 2) {
        dst[1] = static_cast<std::uint8_t>(bits >> 8);
    }
    if (tailBytes == 3) {
        dst[2] = static_cast<std::uint8_t>(bits);
    }
    return out;
}

// Tries the group as four plain digits first, the common case, and looks at padding only when that
// fails. Nothing is appended unless the group is accepted.
bool Base64Stream::group(const unsigned char* in, std::vector<std::uint8_t>& out) {
    if (padded_) {
        return false;
    }
    const std::uint32_t bits = wire::group(in);
    if ((bits & kInvalid) == 0) {
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        out.push_back(static_cast<std::uint8_t>(bits));
        return true;
    }
    // Only the last group may carry padding: "xx==" or "xxx=".
    if (in[3] != '=') {
        return false;
    }
    constexpr unsigned char kZeroDigit = 'A';
    // "xx=x" has already been refused by the check on the fourth character, and "x===" fails below
    // because '=' is no digit in second place.
    const bool oneByte = in[2] == '=';
    const unsigned char digits[4] = {in[0], in[1], oneByte ? kZeroDigit : in[2], kZeroDigit};
    const std::uint32_t tail = wire::group(digits);
    if ((tail & kInvalid) != 0 || (oneByte && (tail & 0xFFFFu) != 0) ||
        (!oneByte && (tail & 0xFFu) != 0)) {
        return false;
    }
    out.push_back(static_cast<std::uint8_t>(tail >> 16));
    if (!oneByte) {
        out.push_back(static_cast<std::uint8_t>(tail >> 8));
    }
    padded_ = true;
    return true;
}

bool Base64Stream::feed(std::string_view text, std::vector<std::uint8_t>& out) {
    if (failed_) {
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    // Completes a group begun by an earlier piece. When nothing is held back this is skipped, and
    // whole groups are read straight from the text.
    while (pendingCount_ != 0 && left != 0) {
        pending_[pendingCount_++] = *in++;
        --left;
        if (pendingCount_ == 4) {
            pendingCount_ = 0;
            if (!group(pending_, out)) {
                failed_ = true;
                return false;
            }
        }
    }
    out.reserve(out.size() + left / 4 * 3);
    for (; left >= 4; left -= 4, in += 4) {
        if (!group(in, out)) {
            failed_ = true;
            return false;
        }
    }
    // If characters remain here, pending_ is empty, so the one to three left over start a new
    // group at its first place.
    for (; left != 0; --left) {
        pending_[pendingCount_++] = *in++;
    }
    return true;
}

} // namespace fernpaste::wire
