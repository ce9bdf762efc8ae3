#include "client/ArrivingImage.h"

#include "client/Defaults.h"

#include <utility>

namespace fernpaste {

void ArrivalResult::set(Outcome outcome) {
    base::MutexLock lock(mutex_);
    outcome_ = std::move(outcome);
}

ArrivalResult::Outcome ArrivalResult::take() {
    base::MutexLock lock(mutex_);
    return std::exchange(outcome_, {});
}

ArrivingImage::ArrivingImage(std::shared_ptr<ArrivalResult> result, Novelty seen)
    : result_(std::move(result)), seen_(std::move(seen)),
      stream_(
          defaults::kMaxImageBytes,
          [pipe = &result_->pipe](std::span<const std::uint8_t> bytes) { pipe->write(bytes); }) {}

ArrivingImage::~ArrivingImage() {
    result_->pipe.close(false);
}

void ArrivingImage::attach(std::shared_ptr<net::HttpTask> task) {
    base::MutexLock lock(mutex_);
    if (stopped_) {
        task->cancel();
        return;
    }
    task_ = std::move(task);
}

void ArrivingImage::stop() {
    std::shared_ptr<net::HttpTask> task;
    {
        base::MutexLock lock(mutex_);
        stopped_ = true;
        task = std::move(task_);
    }
    if (task) {
        task->cancel();
    }
}

bool ArrivingImage::head(const net::HttpResponse& response) {
    response_ = response;
    // Only a 200 carries an image; any other body is not worth reading.
    return response.status == 200;
}

void ArrivingImage::data(std::string_view chunk) {
    if (overCap_) {
        return;
    }
    bodyBytes_ += chunk.size();
    if (bodyBytes_ > net::kMaxBodyBytes) {
        // As a reply read whole would: over its cap it fails as it arrives.
        overCap_ = true;
        stop();
        return;
    }
    stream_.feed(chunk);
}

void ArrivingImage::complete(const std::optional<std::string>& error) {
    if (ended_) {
        return;
    }
    ended_ = true;
    ArrivalResult::Outcome outcome;
    outcome.response = response_;
    if (!error && !overCap_ && response_ && response_->status == 200) {
        outcome.record = stream_.finish();
        // A relay whose endpoints lag one another may answer with a record older than the
        // one announced: never delivered.
        if (outcome.record && !seen_.isNew(outcome.record->at)) {
            outcome.record.reset();
        }
    }
    const bool whole = outcome.record.has_value();
    result_->set(std::move(outcome));
    result_->pipe.close(whole);
}

} // namespace fernpaste
