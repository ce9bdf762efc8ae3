/*
 * Keeps one SSEConnection for the current room and turns its signals into main-thread calls that
 * start or reschedule polling. The image carried by an event is discarded, so poll() has to find
 * out what is new. While the request slot is busy, an event or a stream end leaves only
 * eventPending_ set. After an end, a back-off timer leads to connectEvents() again, and a stream
 * that becomes ready resets that back-off.
 */
#include "client/RelayClient.h"
#include "client/wire/RelayUrls.h"

#include <memory>
#include <utility>

// The room's event stream: it only hurries the next poll, and polling goes on without it.

namespace fernpaste {

void RelayClient::connectEvents() {
    if (!eventsEnabled_ || code_.empty() || sseConnection_) {
        return;
    }
    const Uuid expected = generation_;
    const Uuid id = Uuid::random();
    sseConnectionID_ = id;

    // Each signal hops to the main thread and is dropped there unless it still belongs to
    // this client, generation, room and connection.
    auto relay = [anchor = anchor_, expected, code = code_, id](void (RelayClient::*handler)()) {
        anchor->post(expected, [code, id, handler](RelayClient& client) {
            // A late signal from a replaced connection fails the id comparison even within one
            // generation, so it cannot tear down its successor.
            if (client.code_ == code && client.sseConnectionID_ == id) {
                (client.*handler)();
            }
        });
    };
    SSEConnection::Handlers handlers;
    handlers.onReady = [relay] { relay(&RelayClient::streamReady); };
    handlers.onImage = [relay](const RelayImage&) { relay(&RelayClient::streamImage); };
    handlers.onEnd = [relay] { relay(&RelayClient::streamEnded); };

    net::HttpRequest request;
    request.url = wire::eventsUrl(origin_, code_);
    authorize(request);
    request.idleTimeout = streamIdleTimeout_;
    sseConnection_ = std::make_unique<SSEConnection>(std::move(handlers));
    sseConnection_->start(makeSession_(net::SessionOptions{streamIdleTimeout_, Seconds::zero()}),
                          std::move(request));
}

void RelayClient::streamReady() {
    sseConnected_ = true;
    sseFailures_.reset();
    sseReconnectTimer_.reset();
    // After false the client may be gone, so no member may be touched.
    if (!recovered()) {
        return;
    }
    if (!slot_.busy()) {
        schedule(fallbackInterval_);
    }
}

void RelayClient::streamImage() {
    // Several events during one request collapse into this one flag.
    eventPending_ = true;
    if (!slot_.busy()) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::streamEnded() {
    // Destroying the connection waits for its session's thread, which works because this runs on
    // the main thread and not inside the stream's own callback.
    sseConnection_.reset();
    sseConnectionID_.reset();
    sseConnected_ = false;
    scheduleSSEReconnect();
    eventPending_ = true;
    if (!slot_.busy()) {
        eventPending_ = false;
        poll();
    }
}

void RelayClient::scheduleSSEReconnect() {
    if (!eventsEnabled_ || code_.empty()) {
        return;
    }
    sseFailures_.fail();
    sseReconnectDelay_ = sseFailures_.delay();
    sseReconnectTimer_.reset();
    sseReconnectTimer_ = loop_->after(sseReconnectDelay_, [anchor = anchor_] {
        RelayClient* const client = anchor->owner();
        if (client == nullptr) {
            return;
        }
        // Dropping the timer may destroy this lambda with its captured anchor, so only the local
        // pointer is used afterwards.
        client->sseReconnectTimer_.reset();
        if (!client->code_.empty() && !client->sseConnection_) {
            client->connectEvents();
        }
    });
}

} // namespace fernpaste
