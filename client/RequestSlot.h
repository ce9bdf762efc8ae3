#pragma once
// The client's one request at a time: session creation, poll, or download with its
// conversion. The slot stays taken while the conversion runs, so a download is handled whole.

#include "client/net/HttpSession.h"

#include <memory>
#include <utility>

namespace fernpaste {

class RequestSlot {
public:
    enum class State { idle, creating, polling, downloading, converting };

    State state() const { return state_; }
    bool busy() const { return state_ != State::idle; }
    const net::HttpTask* task() const { return task_.get(); }

    // A request in flight.
    void begin(State state, std::shared_ptr<net::HttpTask> task) {
        state_ = state;
        task_ = std::move(task);
    }
    // The download is in; its conversion holds the slot.
    void convert() {
        task_.reset();
        state_ = State::converting;
    }
    void finish() {
        task_.reset();
        state_ = State::idle;
    }
    // A conversion still running is not waited for: the owner drops its result.
    void cancel() {
        if (task_) {
            task_->cancel();
        }
        finish();
    }

private:
    State state_ = State::idle;
    std::shared_ptr<net::HttpTask> task_;
};

} // namespace fernpaste
