#pragma once
// The phone side's pages and answers, free of any HTTP server: the web app's files, the
// page of a room, relayd's own message page for every form and share result, the room's
// listening status. The routes only carry these over the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::relayd {

// No inline script or style, nothing from elsewhere; the only scripts are the app's own.
inline constexpr std::string_view phoneContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; manifest-src 'self'; worker-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

struct PhoneReply {
    int status = 200;
    std::string contentType;
    std::string body;
    // Pages change with every release; the assets are small and revalidated.
    std::string cacheControl = "no-cache";
};

// GET: "/" and "/p/NNNNNN" (the page, ready for that room), the app's files at the root
// scope ("/app.js", "/sw.js", "/manifest.webmanifest", "/icons/..."). Nothing for other paths.
std::optional<PhoneReply> phoneGet(std::string_view path);

// What one image sent from the plain form or the share sheet came to.
struct ImageResult {
    int status = 0;         // the upload's status: 201 stored, else why not
    bool listening = false; // with 201: a computer follows the room right now
};

// relayd's own page for a form or share-sheet result: one line per image, in both languages
// (zh-CN first). Its status is the upload's (200 when every image was stored).
// "Send another" leads back to the room's page when `code` names one.
PhoneReply phoneResultPage(const std::vector<ImageResult>& results, std::string_view code = {});

// {"listening":bool,"fetchedAt":N} for the page that paces its uploads.
std::string roomStatusJson(bool listening, std::int64_t fetchedAt);

} // namespace fernpaste::relayd
