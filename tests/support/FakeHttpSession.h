#pragma once
// An HttpSession that records every request and lets the test answer it, on the test's own
// thread: completions and stream callbacks run inline when the test delivers them.

#include "client/net/HttpSession.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernpaste::testing {

class FakeNetwork;

// One request made on a fake session; also the task handle the client holds.
class FakeCall final : public net::HttpTask {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    const net::HttpRequest request;
    const std::size_t session; // index into FakeNetwork's sessions
    const bool stream;

    void cancel() override { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // The completion (data) or onComplete (stream) has run, or its session is gone.
    bool finished() const { return finished_; }
    std::optional<std::string> header(std::string_view name) const;

    // Data tasks.
    void respond(long status, std::string body = {}, Headers headers = {});
    void respondNoBody(long status, Headers headers = {});
    void fail(std::string error = "transport error");
    void complete(net::HttpResult result);

    // Stream tasks. head() returns what onResponse answered (false: refused).
    bool head(long status, Headers headers = {});
    void chunk(std::string_view bytes);
    void end(std::optional<std::string> error = std::nullopt);

    enum class Kind { data, stream };
    FakeCall(net::HttpRequest req, std::size_t sessionIndex, Kind kind)
        : request(std::move(req)), session(sessionIndex), stream(kind == Kind::stream) {}

private:
    friend class FakeNetwork;
    friend class FakeHttpSession;
    void drop();

    std::function<void(net::HttpResult)> completion_;
    net::StreamHandlers handlers_;
    bool cancelled_ = false;
    bool finished_ = false;
};

class FakeNetwork {
public:
    struct SessionRecord {
        net::SessionOptions options;
        bool invalidated = false;
        bool destroyed = false;
    };

    FakeNetwork() = default;
    FakeNetwork(const FakeNetwork&) = delete;
    FakeNetwork& operator=(const FakeNetwork&) = delete;

    // Makes sessions that report here; the network must outlive them.
    net::SessionFactory factory();

    const std::vector<std::shared_ptr<FakeCall>>& calls() const { return calls_; }
    const std::vector<SessionRecord>& sessions() const { return sessions_; }
    // Calls whose callbacks can still be delivered; of one kind when asked.
    std::vector<FakeCall*> open() const;
    std::vector<FakeCall*> openData() const;
    std::vector<FakeCall*> openStreams() const;
    // The newest call; nullptr when none was made.
    FakeCall* last() const;
    // The newest call of a kind, or nullptr.
    FakeCall* lastData() const;
    FakeCall* lastStream() const;
    std::size_t count() const { return calls_.size(); }

private:
    friend class FakeHttpSession;
    std::vector<std::shared_ptr<FakeCall>> calls_;
    std::vector<SessionRecord> sessions_;
};

class FakeHttpSession final : public net::HttpSession {
public:
    FakeHttpSession(FakeNetwork& network, std::size_t index);
    ~FakeHttpSession() override;

    std::shared_ptr<net::HttpTask>
    dataTask(net::HttpRequest request, std::function<void(net::HttpResult)> completion) override;
    std::shared_ptr<net::HttpTask> streamTask(net::HttpRequest request,
                                              net::StreamHandlers handlers) override;
    void invalidateAndCancel() override;

private:
    FakeNetwork& network_;
    const std::size_t index_;
};

} // namespace fernpaste::testing
