/*
 * Builds the two pages of the form upload from stored templates: the form goes out unchanged,
 * while the result page is copied and filled in anew on each call.
 */
#include "relayd/UploadPage.h"

namespace fernpaste::relayd {

std::string_view asset(std::string_view name); // generated from relayd/assets

namespace {

std::string escapeHtml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Fills only the first match; a missing key leaves the text as it was.
void replace(std::string& text, std::string_view key, const std::string& value) {
    if (const auto at = text.find(key); at != std::string::npos) {
        text.replace(at, key.size(), value);
    }
}

} // namespace

const std::string& uploadPageHtml() {
    static const std::string page(asset("upload.html"));
    return page;
}

std::string uploadResultHtml(bool ok, std::string_view message) {
    std::string page(asset("result.html"));
    // The title goes in before the message, so a message that contains {{title}} keeps it as plain
    // text.
    replace(page, "{{title}}", ok ? "已发送 · Sent" : "未发送 · Not sent");
    replace(page, "{{message}}", escapeHtml(message));
    return page;
}

} // namespace fernpaste::relayd
