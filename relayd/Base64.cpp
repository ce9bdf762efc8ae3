/*
 * Turns bytes into padded Base64 text in one pass, filling a string sized up front: whole groups
 * of three bytes first, then one padded group for what remains.
 */
#include "relayd/Base64.h"

#include <cstddef>

namespace fernpaste::relayd {

std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.resize((bytes.size() + 2) / 3 * 4);
    // Without unsigned char, a byte from 0x80 up could sign-extend and overwrite its neighbours in
    // v.
    auto byteAt = [&](std::size_t i) { return unsigned{static_cast<unsigned char>(bytes[i])}; };
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (byteAt(i) << 16U) | (byteAt(i + 1) << 8U) | byteAt(i + 2);
        out[o++] = alphabet[(v >> 18U) & 63U];
        out[o++] = alphabet[(v >> 12U) & 63U];
        out[o++] = alphabet[(v >> 6U) & 63U];
        out[o++] = alphabet[v & 63U];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes count as zero bits, so "M" becomes "TQ==".
        unsigned v = byteAt(i) << 16U;
        if (rest == 2) {
            v |= byteAt(i + 1) << 8U;
        }
        out[o++] = alphabet[(v >> 18U) & 63U];
        out[o++] = alphabet[(v >> 12U) & 63U];
        out[o++] = rest == 2 ? alphabet[(v >> 6U) & 63U] : '=';
        out[o++] = '=';
    }
    return out;
}

} // namespace fernpaste::relayd
