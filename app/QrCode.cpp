/*
 * Turns text into a square grid of dark and light modules with libqrencode, or into nothing when
 * the text is empty or the library cannot encode it.
 */
#include "app/QrCode.h"

#include <memory>
#include <qrencode.h>
#include <string>

namespace fernpaste::app {

std::optional<QrMatrix> encodeQr(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string owned(text); // libqrencode wants a terminated string
    // Version 0 lets the library choose the smallest version that fits. The deleter frees its
    // result on each way out.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code) {
        return std::nullopt;
    }
    QrMatrix matrix;
    matrix.size = code->width;
    const auto count =
        static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    matrix.dark.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        matrix.dark[i] = (code->data[i] & 1U) != 0; // bit 0: dark module
    }
    return matrix;
}

} // namespace fernpaste::app
