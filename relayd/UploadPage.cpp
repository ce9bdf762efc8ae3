#include "relayd/UploadPage.h"

namespace fernpaste::relayd {

namespace {

constexpr std::string_view head = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Fernpaste</title>
<style>
body { font-family: sans-serif; max-width: 28em; margin: 2em auto; padding: 0 1em; }
label, input, button { display: block; width: 100%; font-size: 1.1em; margin: 0.4em 0; }
input[name=code] { letter-spacing: 0.3em; }
</style>
</head>
<body>
)";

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

} // namespace

const std::string& uploadPageHtml() {
    static const std::string page = std::string(head) + R"(<h1>发送图片到电脑 · Send an image</h1>
<form method="post" action="/upload" enctype="multipart/form-data">
<label for="code">配对码 · Pairing code</label>
<input id="code" name="code" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" required>
<label for="file">图片 · Image</label>
<input id="file" name="file" type="file" accept="image/*" required>
<button type="submit">发送 · Send</button>
</form>
</body>
</html>
)";
    return page;
}

std::string uploadResultHtml(bool ok, std::string_view message) {
    std::string page(head);
    page += ok ? "<h1>已发送 · Sent</h1>\n" : "<h1>未发送 · Not sent</h1>\n";
    page +=
        "<p>" + escapeHtml(message) + "</p>\n<p><a href=\"/\">再发一张 · Send another</a></p>\n";
    page += "</body>\n</html>\n";
    return page;
}

} // namespace fernpaste::relayd
