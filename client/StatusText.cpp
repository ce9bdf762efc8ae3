/*
 * Builds the status, code row and notification strings, with one size formatter shared by the
 * status line and the notification.
 */
#include "client/StatusText.h"

#include <array>
#include <charconv>

namespace fernpaste {

std::string formatSize(std::int64_t bytes) {
    constexpr std::int64_t mebibyte = 1024 * 1024;
    // The KB branch truncates: 1023 bytes give "0 KB" and exactly 1048576 give "1024 KB". One byte
    // more takes the MB branch and gives "1.0 MB".
    if (bytes <= mebibyte)
        return std::to_string(bytes / 1024) + " KB";
    // to_chars is locale-free: "1.5", never "1,5".
    std::array<char, 64> digits{};
    const double value = static_cast<double>(bytes) / static_cast<double>(mebibyte);
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed, 1)
                         .ptr;
    return std::string(digits.data(), end) + " MB";
}

std::string statusText(const RelayImage& image) {
    const std::string prefix = "已自动复制 · ";
    if (image.hostedStatus == "completed")
        return prefix + "图床归档完成";
    if (image.hostedStatus == "pending")
        return prefix + "图床归档中…";
    if (image.hostedStatus == "failed")
        return prefix + "图床归档失败";
    // Reached for an empty or unrecognised archive state too.
    return prefix + formatSize(image.size);
}

std::string codeRowText(const std::string& code) {
    return code.empty() ? "配对码：生成中…" : "配对码：" + code;
}

std::string deliveredNotice(std::int64_t bytes) {
    return "已接收图片并写入剪贴板 · " + formatSize(bytes);
}

} // namespace fernpaste
