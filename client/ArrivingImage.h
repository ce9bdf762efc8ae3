#pragma once
// The image reply read as it arrives: its bytes go into a pipe for the decoder on the worker
// while the reply is still coming, and its record is judged once the reply is whole, by the
// same rules as a reply read in one piece. The pipe ends whole only for a good, new record;
// anything else (a failed or refused transfer, a record that does not check out, a stale one)
// ends it failed, and what was decoded from it is dropped.

#include "base/Mutex.h"
#include "client/Novelty.h"
#include "client/net/HttpSession.h"
#include "client/wire/LatestStream.h"
#include "image/BytePipe.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste {

// What the reply came to; read once the pipe has ended.
class ArrivalResult {
public:
    ArrivalResult() = default;
    ArrivalResult(const ArrivalResult&) = delete;
    ArrivalResult& operator=(const ArrivalResult&) = delete;

    image::BytePipe pipe;

    struct Outcome {
        std::optional<net::HttpResponse> response;
        // A whole, good reply whose record is newer than anything seen.
        std::optional<RelayImage> record;
    };
    void set(Outcome outcome);
    Outcome take();

private:
    base::Mutex mutex_;
    Outcome outcome_ GUARDED_BY(mutex_);
};

// The download's side, on the HTTP session's thread. Dropped without its end (a session gone),
// it ends the pipe failed.
class ArrivingImage {
public:
    ArrivingImage(std::shared_ptr<ArrivalResult> result, Novelty seen);
    ~ArrivingImage();
    ArrivingImage(const ArrivingImage&) = delete;
    ArrivingImage& operator=(const ArrivingImage&) = delete;

    // The main thread hands over the task, so an oversized body can stop it.
    void attach(std::shared_ptr<net::HttpTask> task);

    bool head(const net::HttpResponse& response);
    void data(std::string_view chunk);
    void complete(const std::optional<std::string>& error);

private:
    void stop();

    const std::shared_ptr<ArrivalResult> result_;
    const Novelty seen_;
    wire::LatestStream stream_;
    std::optional<net::HttpResponse> response_;
    std::size_t bodyBytes_ = 0;
    bool overCap_ = false;
    bool ended_ = false;

    base::Mutex mutex_;
    std::shared_ptr<net::HttpTask> task_ GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
};

} // namespace fernpaste
