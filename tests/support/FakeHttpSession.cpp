/*
 * Lets a test play the server. A session's task methods store the client's callbacks in a FakeCall
 * and append it to the list in FakeNetwork, where the test finds the call and delivers an answer.
 * A call finishes once, and later deliveries do nothing. Cancelling only sets a flag, so a
 * cancelled call stays open and can still be answered until its session is destroyed, which
 * discards the remaining callbacks.
 */
#include "tests/support/FakeHttpSession.h"

#include <algorithm>
#include <cctype>

namespace fernpaste::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // Passing both ends makes names of different length unequal. The casts are needed because
    // std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// Returns the first match when a name is repeated. A header that is present but empty gives an
// empty string, not nullopt.
std::optional<std::string> FakeCall::header(std::string_view name) const {
    for (const auto& [key, value] : request.headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// The other data answers all pass through here. finished_ is set before the completion runs, so if
// the completion looks at the network again, this call is no longer listed as open and cannot be
// answered twice.
void FakeCall::complete(net::HttpResult result) {
    if (finished_ || stream) {
        return;
    }
    finished_ = true;
    // Moved out so that nothing the completion captured outlives this delivery here.
    auto completion = std::move(completion_);
    // A moved-from std::function is not guaranteed to be empty.
    completion_ = nullptr;
    if (completion) {
        completion(std::move(result));
    }
}

void FakeCall::respond(long status, std::string body, Headers headers) {
    net::HttpResult result;
    result.response = net::HttpResponse{status, std::move(headers)};
    result.body = std::move(body);
    complete(std::move(result));
}

// Leaves the body as HttpResult initialises it, whereas respond assigns one even when it is an
// empty string.
void FakeCall::respondNoBody(long status, Headers headers) {
    net::HttpResult result;
    result.response = net::HttpResponse{status, std::move(headers)};
    complete(std::move(result));
}

void FakeCall::fail(std::string error) {
    net::HttpResult result;
    result.error = std::move(error);
    complete(std::move(result));
}

// Also returns false, without calling anything, for a data call, a finished call or a missing
// onResponse.
bool FakeCall::head(long status, Headers headers) {
    if (finished_ || !stream || !handlers_.onResponse) {
        return false;
    }
    const bool accepted = handlers_.onResponse(net::HttpResponse{status, std::move(headers)});
    if (!accepted) {
        // A real session cancels the transfer then and completes it with an error.
        end("refused");
    }
    return accepted;
}

void FakeCall::chunk(std::string_view bytes) {
    if (!finished_ && stream && handlers_.onData) {
        handlers_.onData(bytes);
    }
}

void FakeCall::end(std::optional<std::string> error) {
    if (finished_ || !stream) {
        return;
    }
    finished_ = true;
    auto onComplete = std::move(handlers_.onComplete);
    // Frees what the other handlers captured before onComplete runs.
    handlers_ = {};
    if (onComplete) {
        onComplete(std::move(error));
    }
}

// Finishes the call silently: the callbacks are released without being run.
void FakeCall::drop() {
    finished_ = true;
    completion_ = nullptr;
    handlers_ = {};
}

net::SessionFactory FakeNetwork::factory() {
    return [this](const net::SessionOptions& options) -> std::unique_ptr<net::HttpSession> {
        sessions_.push_back(SessionRecord{options, false, false});
        // Sessions refer to their record by index because growing the vector can move the records.
        // Records are not removed, so an index stays valid.
        return std::make_unique<FakeHttpSession>(*this, sessions_.size() - 1);
    };
}

// The pointers are borrowed from calls_, which keeps every call for as long as the network lives.
std::vector<FakeCall*> FakeNetwork::open() const {
    std::vector<FakeCall*> out;
    for (const auto& call : calls_) {
        if (!call->finished()) {
            out.push_back(call.get());
        }
    }
    return out;
}

std::vector<FakeCall*> FakeNetwork::openData() const {
    auto out = open();
    std::erase_if(out, [](const FakeCall* c) { return c->stream; });
    return out;
}

std::vector<FakeCall*> FakeNetwork::openStreams() const {
    auto out = open();
    std::erase_if(out, [](const FakeCall* c) { return !c->stream; });
    return out;
}

FakeCall* FakeNetwork::last() const {
    return calls_.empty() ? nullptr : calls_.back().get();
}

FakeCall* FakeNetwork::lastData() const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (!(*it)->stream) {
            return it->get();
        }
    }
    return nullptr;
}

FakeCall* FakeNetwork::lastStream() const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if ((*it)->stream) {
            return it->get();
        }
    }
    return nullptr;
}

FakeHttpSession::FakeHttpSession(FakeNetwork& network, std::size_t index)
    : network_(network), index_(index) {}

FakeHttpSession::~FakeHttpSession() {
    // Like a real session whose thread has stopped: nothing of it calls back any more.
    network_.sessions_[index_].destroyed = true;
    for (const auto& call : network_.calls_) {
        if (call->session == index_) {
            call->drop();
        }
    }
}

std::shared_ptr<net::HttpTask>
FakeHttpSession::dataTask(net::HttpRequest request,
                          std::function<void(net::HttpResult)> completion) {
    auto call = std::make_shared<FakeCall>(std::move(request), index_, FakeCall::Kind::data);
    call->completion_ = std::move(completion);
    // Ownership is shared with the client, so the test can still answer a call whose handle the
    // client has let go.
    network_.calls_.push_back(call);
    return call;
}

std::shared_ptr<net::HttpTask> FakeHttpSession::streamTask(net::HttpRequest request,
                                                           net::StreamHandlers handlers) {
    auto call = std::make_shared<FakeCall>(std::move(request), index_, FakeCall::Kind::stream);
    call->handlers_ = std::move(handlers);
    network_.calls_.push_back(call);
    return call;
}

void FakeHttpSession::invalidateAndCancel() {
    network_.sessions_[index_].invalidated = true;
    // Marks this session's calls as cancelled but completes none; the test has to deliver any
    // error the client should see.
    for (const auto& call : network_.calls_) {
        if (call->session == index_) {
            call->cancel();
        }
    }
}

} // namespace fernpaste::testing
