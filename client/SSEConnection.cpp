/*
 * Runs one streaming request and passes its progress on as ready, image and end signals. The
 * response, data and completion callbacks call the handlers directly on the session's thread, so a
 * handler must do its own hop to another thread. Both threads share ended_, and its atomic
 * exchange lets a single caller claim the end, so onEnd runs at most once.
 */
#include "client/SSEConnection.h"

#include <utility>

namespace fernpaste {

SSEConnection::SSEConnection(Handlers handlers) : handlers_(std::move(handlers)) {}

SSEConnection::~SSEConnection() {
    // Cancelling first keeps the wait for the session's thread from lasting as long as the open
    // stream.
    cancel();
    session_.reset();
}

void SSEConnection::start(std::unique_ptr<net::HttpSession> session, net::HttpRequest request) {
    if (session_ || !session) {
        return;
    }
    session_ = std::move(session);
    if (ended_.load()) {
        // Cancelled before it started: the request never goes out.
        session_->invalidateAndCancel();
        return;
    }
    net::StreamHandlers stream;
    stream.onResponse = [this](const net::HttpResponse& response) { return onResponse(response); };
    stream.onData = [this](std::string_view chunk) { onData(chunk); };
    stream.onComplete = [this](const std::optional<std::string>&) { onComplete(); };
    task_ = session_->streamTask(std::move(request), std::move(stream));
}

void SSEConnection::cancel() {
    // A stream that has already ended by itself needs no cancelling.
    if (ended_.exchange(true)) {
        return;
    }
    if (task_) {
        task_->cancel();
    }
    if (session_) {
        session_->invalidateAndCancel();
    }
}

bool SSEConnection::onResponse(const net::HttpResponse& response) {
    if (response.status == 200) {
        if (!readySent_) {
            readySent_ = true;
            if (handlers_.onReady) {
                handlers_.onReady();
            }
        }
        return true;
    }
    // A completion that follows the refusal finds ended_ set and stays silent.
    if (!ended_.exchange(true) && handlers_.onEnd) {
        handlers_.onEnd();
    }
    return false;
}

void SSEConnection::onData(std::string_view chunk) {
    // Bytes before a 200 head (none arrive after a refusal) must not count as events.
    if (!readySent_) {
        return;
    }
    // Chunks need not line up with events, so one may yield no image or several.
    for (const RelayImage& image : parser_.append(chunk)) {
        if (handlers_.onImage) {
            handlers_.onImage(image);
        }
    }
}

// A clean close and a failure both arrive here and look the same to the owner.
void SSEConnection::onComplete() {
    if (!ended_.exchange(true) && handlers_.onEnd) {
        handlers_.onEnd();
    }
}

} // namespace fernpaste
