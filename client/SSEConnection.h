#pragma once
// One streaming request to a room's event stream. It reports the stream being open, each
// image event and the stream's end; it never retries and holds no policy.

#include "client/net/HttpSession.h"
#include "client/wire/RelayImage.h"
#include "client/wire/SSEParser.h"

#include <atomic>
#include <functional>
#include <memory>

namespace fernpaste {

class SSEConnection {
public:
    struct Handlers {
        std::function<void()> onReady;
        std::function<void(const RelayImage&)> onImage;
        std::function<void()> onEnd;
    };

    explicit SSEConnection(Handlers handlers);
    // Cancels first, then waits for the session's thread: no callback runs after this.
    ~SSEConnection();
    SSEConnection(const SSEConnection&) = delete;
    SSEConnection& operator=(const SSEConnection&) = delete;

    // Takes the connection's own session and starts the streaming request on it. Once only.
    void start(std::unique_ptr<net::HttpSession> session, net::HttpRequest request);

    // Ends the connection silently: onEnd is never called once this has run.
    void cancel();

    bool ended() const { return ended_.load(); }

private:
    bool onResponse(const net::HttpResponse& response);
    void onData(std::string_view chunk);
    void onComplete();

    const Handlers handlers_;
    // Touched only by the session's thread, one callback at a time.
    SSEParser parser_;
    bool readySent_ = false;
    // Whoever sets it first (refusal, completion, cancel) decides whether onEnd runs.
    std::atomic<bool> ended_{false};
    std::shared_ptr<net::HttpTask> task_;
    // Last, so it is destroyed first: its thread stops before the members above go.
    std::unique_ptr<net::HttpSession> session_;
};

} // namespace fernpaste
