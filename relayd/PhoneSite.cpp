/*
 * Builds the phone side's replies as plain values and keeps no state between calls. phoneGet()
 * serves the room page through pageFor() and other assets through fileAt() and contentTypeOf().
 * phoneResultPage() turns upload results into HTML and takes each line's wording from
 * messageFor(). A room code reaches the HTML only after isSixDigits() has accepted it, which is
 * what lets it be inserted unescaped.
 */
#include "relayd/PhoneSite.h"

#include "relayd/PhoneAssets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fernpaste::relayd {

namespace {

// Compares with '0' to '9' directly, so neither the locale nor a negative char matters: "012345"
// passes, "12345" and "12a456" do not.
bool isSixDigits(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries the suffixes in turn, case-sensitively. An ending not in the table gets the generic binary
// type, so a new kind of asset needs its row here.
std::string_view contentTypeOf(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    }};
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

// Matches the whole path exactly. nullopt means no such file, which keeps that case apart from a
// file that is empty.
std::optional<std::string_view> fileAt(std::string_view path) {
    for (const PhoneFile& file : phoneFiles()) {
        if (file.path == path) {
            return file.bytes;
        }
    }
    return std::nullopt;
}

// The page with the room filled in, so that it opens ready even without JavaScript.
std::string pageFor(std::string_view code) {
    // Needs "/index.html" among phoneFiles(). The slot is filled in a copy, so the stored bytes
    // stay as they are for the next request.
    std::string page(*fileAt("/index.html"));
    static constexpr std::string_view slot = "{{code}}";
    // Only the first slot is filled; a page without one is returned unchanged.
    if (const auto at = page.find(slot); at != std::string::npos) {
        page.replace(at, slot.size(), code); // six digits or nothing: no escaping needed
    }
    return page;
}

struct Message {
    std::string_view zh;
    std::string_view en;
};

// The views point at string literals, so a Message stays valid after the call.
Message messageFor(const ImageResult& result) {
    switch (result.status) {
    case 201:
        return result.listening
                   ? Message{"已发送到电脑。", "Sent to the computer."}
                   : Message{"电脑现在没有连接：图片已保存在房间里，电脑连接后会收到。",
                             "The computer is not connected right now: the image is kept in the "
                             "room and arrives when it connects."};
    case 400:
        return {"没有收到图片。", "No image arrived."};
    case 404:
        return {"配对码错误或已过期，请查看电脑上的配对码。",
                "Wrong or expired code: check the code on the computer."};
    case 403:
        return {"配对已过期：请重新扫描电脑上的二维码。",
                "This pairing has expired: scan the code on the computer again."};
    case 413:
        return {"图片太大（最大 8 MB）。", "The image is too large (8 MB at most)."};
    case 415:
        return {"这不是图片。", "This is not an image."};
    case 429:
    case 503:
    case 507:
        return {"中继繁忙，请稍后再试。", "The relay is busy; try again later."};
    default:
        return {"发送失败。", "The upload failed."};
    }
}

} // namespace

std::optional<PhoneReply> phoneGet(std::string_view path) {
    if (path == "/") {
        return PhoneReply{200, "text/html; charset=utf-8", pageFor(""), "no-cache"};
    }
    // substr(3) cuts off "/p/": "/p/123456" passes on "123456", while "/p/12345" fails the test
    // and goes on to the file lookup.
    if (path.starts_with("/p/") && isSixDigits(path.substr(3))) {
        return PhoneReply{200, "text/html; charset=utf-8", pageFor(path.substr(3)), "no-cache"};
    }
    if (path == "/index.html") {
        return std::nullopt; // only through "/" and "/p/CODE", with its slot filled
    }
    if (const auto bytes = fileAt(path)) {
        return PhoneReply{200, std::string(contentTypeOf(path)), std::string(*bytes), "no-cache"};
    }
    return std::nullopt;
}

PhoneReply phoneResultPage(const std::vector<ImageResult>& results, std::string_view code) {
    // A submission without images counts as 400. Otherwise 200 doubles as "no refusal yet":
    // results 201, 413, 415 set 413 at the second one, and the 415 no longer changes it.
    int status = results.empty() ? 400 : 200;
    bool allStored = !results.empty();
    for (const ImageResult& result : results) {
        if (result.status != 201) {
            allStored = false;
            if (status == 200) {
                status = result.status; // the first refusal names the page's status
            }
        }
    }
    std::string page = "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>Fernpaste</title>\n<link rel=\"stylesheet\" href=\"/app.css\">\n"
                       "</head>\n<body>\n<main>\n<h1>Fernpaste</h1>\n";
    page += allStored ? "<p class=\"lead\">图片已上传 · Uploaded</p>\n"
                      : "<p class=\"lead\">有图片没有发送 · Not everything was sent</p>\n";
    page += "<ol id=\"results\">\n";
    // With no results, a single 400 entry fills the list, so the page still says that no image
    // arrived.
    const std::vector<ImageResult> shown =
        results.empty() ? std::vector<ImageResult>{ImageResult{400, false}} : results;
    for (const ImageResult& result : shown) {
        const Message message = messageFor(result);
        // A stored image that no computer is following gets "waiting" instead of "sent", though
        // both count as stored for the heading.
        const bool sent = result.status == 201 && result.listening;
        page += sent                   ? "<li class=\"sent\">"
                : result.status == 201 ? "<li class=\"waiting\">"
                                       : "<li class=\"failed\">";
        page += "<div class=\"state\">";
        page += message.zh;
        page += "</div><div class=\"state\" lang=\"en\">";
        page += message.en;
        page += "</div></li>\n";
    }
    page += "</ol>\n<p><a href=\"";
    // An absent or malformed code leads to the start page and never enters the link.
    page += isSixDigits(code) ? "/p/" + std::string(code) : std::string("/");
    page += "\">再发一张 · Send another</a></p>\n</main>\n</body>\n</html>\n";
    return PhoneReply{status, "text/html; charset=utf-8", std::move(page), "no-store"};
}

// A bool and an integer need no JSON escaping.
std::string roomStatusJson(bool listening, std::int64_t fetchedAt) {
    return std::string("{\"listening\":") + (listening ? "true" : "false") +
           ",\"fetchedAt\":" + std::to_string(fetchedAt) + "}";
}

} // namespace fernpaste::relayd
