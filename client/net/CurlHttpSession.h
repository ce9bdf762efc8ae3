#pragma once
// The real HttpSession: libcurl's multi interface on a network thread that the session owns.
//
// - Every callback of its tasks runs on that thread, one at a time. A data task completes
//   exactly once; a cancelled or refused one with an error. Destroying the session cancels
//   what is left; those completions run before the destructor returns, or, when the last
//   owner lets go from within a callback on the network thread, right after that callback.
// - Time-outs: the request's totalTimeout, else SessionOptions::totalTimeout, bounds a whole
//   request (0: none). The idle limit (the request's own, else the session's; 0 or less:
//   none) is measured from the start and re-armed by every piece of the response that
//   arrives; a request's RateFloor also fails it when a window brings too few body bytes.
// - A data task's body fails the request once it passes HttpRequest::maxBody; a stream
//   task's body is handed on chunk by chunk and has no cap.
// - A failed request carries no body, only the response head if one arrived. A delivered
//   body always has kBodyPadding bytes of spare capacity, so a JSON parser can read it in
//   place; with a Content-Length it is reserved once, before the first byte.
// - Closures handed to a task are destroyed on the network thread. When the last owner lets
//   go from within a callback, the remaining tasks still complete after that callback
//   returns: their closures must not point into whatever went away with the session.
// - Redirects are followed (at most kMaxRedirects) by RedirectRule: https stays https; http
//   (loopback relays) stays on the same host and port. Only http and https URLs are fetched.
// - TLS peers and host names are verified; proxies come from the environment. No cookies,
//   no credentials (netrc or user names in URLs), no cache, no Accept-Encoding (bodies arrive
//   as sent), no output of any kind.

#include "client/net/HttpSession.h"
#include "client/net/RedirectRule.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace fernpaste::net {

inline constexpr long kMaxRedirects = 10;
inline constexpr std::size_t kBodyPadding = 64;

namespace detail {
class CurlEngine;
}

class CurlHttpSession final : public HttpSession {
public:
    explicit CurlHttpSession(const SessionOptions& options);
    ~CurlHttpSession() override;
    CurlHttpSession(const CurlHttpSession&) = delete;
    CurlHttpSession& operator=(const CurlHttpSession&) = delete;

    std::shared_ptr<HttpTask> dataTask(HttpRequest request,
                                       std::function<void(HttpResult)> completion) override;
    std::shared_ptr<HttpTask> streamTask(HttpRequest request, StreamHandlers handlers) override;
    void invalidateAndCancel() override;

private:
    std::shared_ptr<detail::CurlEngine> engine_;
};

std::unique_ptr<HttpSession> makeCurlSession(const SessionOptions& options);

} // namespace fernpaste::net
