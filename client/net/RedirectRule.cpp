/*
 * Decides whether a redirect may be followed by comparing parsed URLs, not raw text. An https
 * origin passes redirectAllowed at once, because redirectProtocolsFor already limits its targets
 * to https. For another origin the Location is resolved with libcurl's URL parser and must keep
 * scheme http, host and port. A URL that does not parse, or a part that cannot be read, means
 * refusal.
 */
#include "client/net/RedirectRule.h"

#include "client/net/HttpText.h"

#include <curl/curl.h>
#include <memory>
#include <optional>

namespace fernpaste::net {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string out(text);
    // libcurl allocated the text, so it is copied out and handed back to curl_free.
    curl_free(text);
    return out;
}

bool isHttps(std::string_view url) {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && equalsIgnoringCase(url.substr(0, colon), "https");
}

} // namespace

std::string redirectProtocolsFor(std::string_view url) {
    return isHttps(url) ? "https" : "http";
}

bool redirectAllowed(std::string_view url, std::string_view location) {
    if (isHttps(url)) {
        return true;
    }
    const Url from(curl_url());
    if (!from ||
        curl_url_set(from.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    // Resolved the way libcurl resolves it: relative to the URL that was asked for.
    const Url to(curl_url_dup(from.get()));
    if (!to ||
        curl_url_set(to.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    const auto scheme = part(to.get(), CURLUPART_SCHEME);
    const auto fromHost = part(from.get(), CURLUPART_HOST);
    const auto toHost = part(to.get(), CURLUPART_HOST);
    // With CURLU_DEFAULT_PORT a URL that names no port reports its scheme's default, so an http
    // URL without a port matches one with :80.
    const auto fromPort = part(from.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto toPort = part(to.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return scheme && equalsIgnoringCase(*scheme, "http") && fromHost && toHost &&
           equalsIgnoringCase(*fromHost, *toHost) && fromPort && toPort && *fromPort == *toPort;
}

} // namespace fernpaste::net
