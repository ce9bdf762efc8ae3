// The phone side without a server: which paths serve what, the room filled into the page,
// the result page for every outcome, the cookie and the LAN address.
#include "relayd/PhoneSite.h"

#include "relayd/LanAddress.h"

#include <gtest/gtest.h>

namespace fernpaste::relayd {
namespace {

TEST(PhoneSite, ServesThePageForARoomAndTheAppAtTheRootScope) {
    const auto room = phoneGet("/p/042137");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->contentType, "text/html; charset=utf-8");
    // The search is for literal markup, so attribute order and spacing count: swapping name and
    // value in the page would fail here even though a browser would see no difference.
    EXPECT_NE(room->body.find(R"(name="code" value="042137")"), std::string::npos);
    EXPECT_NE(room->body.find(R"(action="/upload" enctype="multipart/form-data")"),
              std::string::npos);
    // The root knows no room, so the code field is still there but its value is empty.
    const auto root = phoneGet("/");
    ASSERT_TRUE(root);
    EXPECT_NE(root->body.find(R"(name="code" value="")"), std::string::npos);
    for (const auto& page : {room->body, root->body}) {
        // A leftover "{{" would mean a placeholder was never filled in.
        EXPECT_EQ(page.find("{{"), std::string::npos);
        EXPECT_EQ(page.find("<style"), std::string::npos) << "no inline style under the CSP";
        EXPECT_EQ(page.find("style="), std::string::npos);
        // Only a tag without attributes matches, so script tags with a src pass.
        EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";
        EXPECT_EQ(page.find("http"), std::string::npos) << "nothing from elsewhere";
    }

    const std::pair<std::string_view, std::string_view> assets[] = {
        {"/imageHeader.js", "text/javascript; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"},
        {"/sw.js", "text/javascript; charset=utf-8"},
        {"/seal.js", "text/javascript; charset=utf-8"},
        {"/vendor/noble-ciphers/aes.js", "text/javascript; charset=utf-8"},
        {"/vendor/noble-hashes/sha2.js", "text/javascript; charset=utf-8"},
        {"/manifest.webmanifest", "application/manifest+json"},
        {"/icons/icon-192.png", "image/png"},
        {"/icons/icon-512.png", "image/png"},
    };
    for (const auto& [path, type] : assets) {
        const auto asset = phoneGet(path);
        // This has to be an ASSERT: the lines below dereference the optional, and so does the icon
        // check after the loop.
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->contentType, type) << path;
        EXPECT_FALSE(asset->body.empty()) << path;
    }
    EXPECT_TRUE(phoneGet("/icons/icon-192.png")->body.starts_with("\x89PNG"));
    EXPECT_NE(phoneGet("/manifest.webmanifest")->body.find(R"("action": "/share")"),
              std::string::npos);

    // Near misses: codes of five and seven digits, one with a letter, extra segments or a trailing
    // slash on paths that do exist, and files that are not served.
    for (const std::string_view path :
         {"/p/12345", "/p/1234567", "/p/12345a", "/index.html", "/p/123456/x", "/Embed.cmake",
          "/icons/", "/app.js/", "/vendor/package-lock.json"}) {
        EXPECT_FALSE(phoneGet(path)) << path;
    }
}

TEST(PhoneSite, ResultPageSaysWhatBecameOfEachImage) {
    struct Case {
        std::vector<ImageResult> results;
        int status;
        std::vector<std::string_view> says;
    };
    // The page answers 200 when every image got 201, and 400 when there was none. A refusal passes
    // its own status on, even between successes: 201, 413, 201 gives 413. The flag beside a 201
    // picks between "sent" and "arrives when it connects".
    const Case cases[] = {
        {{{201, true}}, 200, {"已发送到电脑。", "Sent to the computer."}},
        {{{201, false}}, 200, {"电脑现在没有连接", "arrives when it connects"}},
        {{{404, false}}, 404, {"配对码错误或已过期"}},
        {{{413, false}}, 413, {"图片太大"}},
        {{{415, false}}, 415, {"这不是图片。"}},
        {{{429, false}}, 429, {"中继繁忙"}},
        {{{507, false}}, 507, {"中继繁忙"}},
        {{}, 400, {"没有收到图片。"}},
        {{{201, true}, {413, false}, {201, true}}, 413, {"已发送到电脑。", "图片太大"}},
    };
    for (const Case& c : cases) {
        const PhoneReply page = phoneResultPage(c.results);
        EXPECT_EQ(page.status, c.status) << page.body;
        // Every text must appear, so in the mixed batch the refusal may not hide the images that
        // went through.
        for (const std::string_view text : c.says) {
            EXPECT_NE(page.body.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(page.body.find("<style"), std::string::npos);
        EXPECT_EQ(page.body.find("<script"), std::string::npos);
    }
    const PhoneReply three = phoneResultPage({{201, true}, {413, false}, {201, false}});
    std::size_t items = 0;
    // Each search resumes one past the last hit, so every item counts once and the loop ends. The
    // trailing space means only items with attributes count.
    for (auto at = three.body.find("<li "); at != std::string::npos;
         at = three.body.find("<li ", at + 1)) {
        ++items;
    }
    EXPECT_EQ(items, 3u);
    // The closing quote and bracket pin the link to the root itself, since "/p/..." would
    // otherwise share its start.
    EXPECT_NE(three.body.find(R"(href="/">)"), std::string::npos);
    EXPECT_NE(phoneResultPage({{201, true}}, "042137").body.find(R"(href="/p/042137")"),
              std::string::npos);
    // A code that would break out of the attribute is not put in the link, which falls back to the
    // root.
    EXPECT_NE(phoneResultPage({{404, false}}, "\"><script>").body.find(R"(href="/">)"),
              std::string::npos);
}

TEST(LanAddress, PrefersTheHomeNetworkAndSkipsWhatPhonesCannotReach) {
    const auto up = [](std::string name, std::string ip) {
        return InterfaceAddress{std::move(name), std::move(ip), true, false};
    };
    struct Case {
        std::vector<InterfaceAddress> addresses;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {{{"lo", "127.0.0.1", true, true}, up("eth0", "192.168.1.20")}, "192.168.1.20"},
        {{up("eth0", "10.0.0.5"), up("wlan0", "192.168.178.30")}, "192.168.178.30"},
        {{up("docker0", "172.17.0.1"), up("eth0", "10.1.2.3")}, "10.1.2.3"},
        {{up("virbr0", "192.168.122.1"), up("eth0", "172.20.1.9")}, "172.20.1.9"},
        {{{"eth0", "192.168.1.20", false, false}, up("eth1", "203.0.113.7")}, "203.0.113.7"},
        {{up("eth0", "169.254.3.4")}, std::nullopt},
        {{{"lo", "127.0.0.1", true, true}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseLanAddress(c.addresses), c.chosen);
    }
}

} // namespace
} // namespace fernpaste::relayd
