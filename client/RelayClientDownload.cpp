#include "client/RelayClient.h"
#include "client/SealedArrival.h"
#include "client/SealedPayload.h"
#include "client/StatusText.h"
#include "client/seal/SealedFormat.h"
#include "client/wire/Base64.h"
#include "client/wire/RelayUrls.h"
#include "image/ClipboardPNG.h"

#include <utility>

// Fetching the announced image, converting it on the worker and handing it to the owner.

namespace fernpaste {

struct RelayClient::DownloadOutcome {
    std::optional<net::HttpResponse> response;
    // Set for a whole, well-formed reply whose record is newer than anything seen, with the
    // image bytes taken out of it.
    std::optional<RelayImage> record;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> newTag;
};

struct RelayClient::Conversion {
    RelayImage record;
    image::Conversion result;
    std::optional<std::string> newTag;
};

image::Conversion RelayClient::clipboardPNG(std::span<const std::uint8_t> bytes) {
    return image::clipboardPNG(bytes);
}

image::Conversion RelayClient::clipboardPNGArriving(image::BytePipe& pipe) {
    return image::clipboardPNG(pipe);
}

// No total limit: a large reply on a slow link takes minutes; the idle limit and a rate floor
// catch a stalled one.
net::HttpRequest RelayClient::imageRequest() const {
    net::HttpRequest request;
    request.url = wire::latestUrl(origin_, code_);
    authorize(request);
    request.maxBody = net::kMaxBodyBytes;
    request.totalTimeout = Seconds::zero();
    request.rateFloor = net::RateFloor{defaults::kImageRateFloor, defaults::kImageRateWindow};
    return request;
}

// What a download's end means before anything is converted or delivered: false when it has
// already been dealt with (a room gone pairs anew, anything else but a good new record retries).
bool RelayClient::downloadUsable(const std::optional<net::HttpResponse>& response,
                                 const std::optional<RelayImage>& record) {
    slot_.finish();
    if (response && response->status == 404) {
        start();
        return false;
    }
    if (!record || !novelty_.isNew(record->at)) {
        retry();
        return false;
    }
    return true;
}

void RelayClient::download(Uuid expected, std::optional<std::string> newTag) {
    if (convertArriving_) {
        downloadArriving(expected, std::move(newTag));
        return;
    }
    net::HttpRequest request = imageRequest();
    slot_.begin(RequestSlot::State::downloading,
                session_->dataTask(std::move(request), [anchor = anchor_, expected, seen = novelty_,
                                                        newTag = std::move(newTag)](
                                                           net::HttpResult result) mutable {
                    DownloadOutcome outcome;
                    outcome.response = std::move(result.response);
                    outcome.newTag = std::move(newTag);
                    // Decoding happens here, off the main thread; conversion on the worker.
                    if (!result.error && outcome.response && outcome.response->status == 200 &&
                        result.body && result.body->size() <= net::kMaxBodyBytes) {
                        auto record = decodeLatestResponseInPlace(*result.body);
                        result.body.reset();
                        // A relay whose endpoints lag one another may answer with a record older
                        // than the one announced: never converted, never delivered.
                        if (record && record->image && record->image->data &&
                            seen.isNew(record->image->at)) {
                            const std::string& data = *record->image->data;
                            // Sized from the text first, so an oversized image is never decoded.
                            const auto length = wire::decodedLength(data);
                            auto bytes = length && *length <= defaults::kMaxImageBytes
                                             ? wire::decodeBase64(data)
                                             : std::nullopt;
                            if (bytes && bytes->size() <= defaults::kMaxImageBytes) {
                                outcome.bytes = std::move(*bytes);
                                record->image->data.reset();
                                outcome.record = std::move(record->image);
                            }
                        }
                    }
                    anchor->post(expected, [expected, outcome = std::move(outcome)](
                                               RelayClient& client) mutable {
                        client.downloadAnswered(expected, std::move(outcome));
                    });
                }));
}

void RelayClient::downloadAnswered(Uuid expected, DownloadOutcome outcome) {
    if (!downloadUsable(outcome.response, outcome.record)) {
        return;
    }
    // The slot stays taken until the conversion is back: one download at a time, whole.
    slot_.convert();
    worker_->run([anchor = anchor_, expected, convert = convert_, bytes = std::move(outcome.bytes),
                  key = roomKey_, code = code_,
                  conversion = Conversion{
                      std::move(*outcome.record), {}, std::move(outcome.newTag)}]() mutable {
        // Whatever a converter throws is this try's failure: the slot must come back.
        try {
            conversion.result = clipboardPayload(bytes, key, code, *convert, conversion.record);
        } catch (...) {
            conversion.result = image::Conversion::failedThisTime();
        }
        anchor->post(expected, [conversion = std::move(conversion)](RelayClient& client) mutable {
            client.converted(std::move(conversion));
        });
    });
}

// The image converts on the worker while it downloads; the worker's answer comes once both
// are over, and only a good, new record lets its result count.
void RelayClient::downloadArriving(Uuid expected, std::optional<std::string> newTag) {
    net::HttpRequest request = imageRequest();
    auto result = std::make_shared<ArrivalResult>();
    auto arriving = std::make_shared<ArrivingImage>(result, novelty_);
    net::StreamHandlers handlers;
    handlers.onResponse = [arriving](const net::HttpResponse& response) {
        return arriving->head(response);
    };
    handlers.onData = [arriving](std::string_view chunk) { arriving->data(chunk); };
    handlers.onComplete = [arriving](std::optional<std::string> error) {
        arriving->complete(error);
    };
    std::shared_ptr<net::HttpTask> task =
        session_->streamTask(std::move(request), std::move(handlers));
    arriving->attach(task);
    slot_.begin(RequestSlot::State::downloading, std::move(task));
    worker_->run([anchor = anchor_, expected, result, convert = convert_,
                  convertArriving = convertArriving_, key = roomKey_, code = code_,
                  newTag = std::move(newTag)]() mutable {
        image::BytePipe& pipe = result->pipe;
        image::Conversion conversion;
        // Whatever a converter throws is this try's failure: the slot must come back.
        try {
            const bool sealed = seal::isSealed(pipe.peek(seal::kMagic.size()));
            if (sealed && key) {
                SealedArrival arrival = openArriving(pipe, *key, code, *convertArriving);
                // The record is known once the reply has ended.
                pipe.stopReading();
                pipe.waitClosed();
                ArrivalResult::Outcome outcome = result->take();
                if (outcome.record && arrival.metadata) {
                    outcome.record->mime = std::move(arrival.metadata->mediaType);
                    outcome.record->size = static_cast<std::int64_t>(arrival.metadata->size);
                }
                conversion = std::move(arrival.conversion);
                result->set(std::move(outcome));
            } else if (sealed) {
                // No key to open it with: no image, once the record is known.
                std::optional<std::vector<std::uint8_t>> bytes = pipe.readAll();
                ArrivalResult::Outcome outcome = result->take();
                if (bytes && outcome.record) {
                    conversion = clipboardPayload(*bytes, key, code, *convert, *outcome.record);
                }
                result->set(std::move(outcome));
            } else {
                conversion = (*convertArriving)(pipe);
            }
        } catch (...) {
            conversion = image::Conversion::failedThisTime();
        }
        pipe.stopReading();
        pipe.waitClosed();
        anchor->post(expected, [outcome = result->take(), conversion = std::move(conversion),
                                newTag = std::move(newTag)](RelayClient& client) mutable {
            client.arrived(std::move(outcome), std::move(conversion), std::move(newTag));
        });
    });
}

void RelayClient::arrived(ArrivalResult::Outcome outcome, image::Conversion result,
                          std::optional<std::string> newTag) {
    if (!downloadUsable(outcome.response, outcome.record)) {
        return;
    }
    converted(Conversion{std::move(*outcome.record), std::move(result), std::move(newTag)});
}

void RelayClient::converted(Conversion conversion) {
    slot_.finish();
    switch (conversion.result.outcome) {
    case image::Conversion::Outcome::notAnImage:
        settleUnusable(conversion.record.at, std::move(conversion.newTag));
        return;
    case image::Conversion::Outcome::failedThisTime:
        // Not settled: the record stays new, and the next try fetches it again.
        retry();
        return;
    case image::Conversion::Outcome::png:
        break;
    }
    if (!onImage) {
        retry();
        return;
    }
    const RelayImage& image = conversion.record;
    const std::shared_ptr<Anchor> anchor = anchor_;
    const Uuid before = generation_;
    const auto deliver = onImage;
    const bool taken = deliver(image, conversion.result.png);
    if (anchor->owner() == nullptr || generation_ != before) {
        return;
    }
    if (!taken) {
        retry();
        return;
    }
    novelty_.delivered(image.at, std::move(conversion.newTag));
    failures_.reset();
    continuePolling();
}

// Bytes that arrived whole and well-formed but are no image we can convert fail the same way
// every time: the record is seen, and only a newer one is fetched.
void RelayClient::settleUnusable(std::int64_t at, std::optional<std::string> newTag) {
    novelty_.settled(at, std::move(newTag));
    failures_.reset();
    if (!notify(onStatus, status::kUnusable)) {
        return;
    }
    continuePolling();
}

} // namespace fernpaste
