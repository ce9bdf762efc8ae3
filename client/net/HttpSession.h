#pragma once

#include "base/Seconds.h"
#include "client/net/StallRule.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernpaste::net {

// Largest reply body any exchange accepts; a longer body fails the request as it arrives.
inline constexpr std::size_t kMaxBodyBytes = 12'582'912;

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    // Longest wait without any byte moving; absent: the session's default.
    std::optional<Seconds> idleTimeout;
    // Whole-request limit; absent: the session's, zero: none. A large reply on a slow link
    // drops it and relies on the idle limit and a rate floor instead.
    std::optional<Seconds> totalTimeout;
    // Fails the request when a window passes with fewer bytes than this asks for.
    std::optional<RateFloor> rateFloor;
    // Cap on a data task's body; a stream task hands its body on in chunks and has none.
    std::size_t maxBody = kMaxBodyBytes;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Case-insensitive lookup; the first header of that name.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResult {
    std::optional<std::string> body;      // absent when no body bytes arrived or on error
    std::optional<HttpResponse> response; // absent when no complete response head arrived
    std::optional<std::string> error; // transport error, time-outs and a body over its cap included
};

struct SessionOptions {
    Seconds idleTimeout{15.0};  // default for requests that set none
    Seconds totalTimeout{30.0}; // default whole-request limit; zero means none
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    // Any thread. A cancelled data task still completes, with an error.
    virtual void cancel() = 0;
};

struct StreamHandlers {
    // Response head arrived; return false to cancel the transfer at once.
    std::function<bool(const HttpResponse&)> onResponse;
    std::function<void(std::string_view chunk)> onData;
    // Transfer over; error absent for a clean end. Runs exactly once per task, also after
    // cancel() or a refused head (then with an error).
    std::function<void(std::optional<std::string> error)> onComplete;
};

// Runs its requests on a network thread of its own; every callback of its tasks runs there,
// one at a time, in delivery order.
class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Starts the request at once; completion runs on the session's thread.
    virtual std::shared_ptr<HttpTask> dataTask(HttpRequest request,
                                               std::function<void(HttpResult)> completion) = 0;
    virtual std::shared_ptr<HttpTask> streamTask(HttpRequest request, StreamHandlers handlers) = 0;
    // Cancels every task; the session takes no new ones afterwards.
    virtual void invalidateAndCancel() = 0;
};

using SessionFactory = std::function<std::unique_ptr<HttpSession>(const SessionOptions&)>;

} // namespace fernpaste::net
