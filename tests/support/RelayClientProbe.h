/*
 * Lets tests check a RelayClient's request slot, timers, event connection and failure counts
 * without changing them. The probe keeps a reference and reads the client afresh on each call, so
 * the client must outlive both the probe and the pointers and references it hands out.
 */
#pragma once
// Read-only view of a RelayClient's private state for tests.

#include "client/RelayClient.h"

namespace fernpaste {

struct RelayClientProbe {
    explicit RelayClientProbe(const RelayClient& client) : c(client) {}

    const net::HttpTask* task() const { return c.slot_.task(); }
    bool converting() const { return c.slot_.state() == RequestSlot::State::converting; }
    // Tells only that the client holds a timer handle; one that has fired still counts until the
    // client clears it.
    bool timerArmed() const { return c.timer_ != nullptr; }
    bool reconnectArmed() const { return c.sseReconnectTimer_ != nullptr; }
    Seconds reconnectDelay() const { return c.sseReconnectDelay_; }
    bool hasConnection() const { return c.sseConnection_ != nullptr; }
    const std::optional<Uuid>& connectionID() const { return c.sseConnectionID_; }
    bool sseConnected() const { return c.sseConnected_; }
    std::int64_t sseFailures() const { return c.sseFailures_.failures(); }
    bool eventPending() const { return c.eventPending_; }
    const Uuid& generation() const { return c.generation_; }
    const std::string& code() const { return c.code_; }
    const std::optional<std::string>& etag() const { return c.novelty_.tag(); }
    std::int64_t lastImageAt() const { return c.novelty_.lastImageAt(); }
    std::int64_t lastSeenAt() const { return c.novelty_.lastSeenAt(); }
    std::int64_t failures() const { return c.failures_.failures(); }
    Seconds nextDelay() const { return c.nextDelay_; }

    const RelayClient& c;
};

} // namespace fernpaste
