// The copying and the in-place decoder must agree, and neither may touch the text; the reply
// read as it arrives, split anywhere, must give what the reply read whole gives.

#include "client/wire/Base64.h"
#include "client/wire/LatestStream.h"
#include "client/wire/RelayImage.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>

namespace {

bool same(const std::optional<fernpaste::LatestResponse>& a,
          const std::optional<fernpaste::LatestResponse>& b) {
    return a.has_value() == b.has_value() && (!a || a->image == b->image);
}

// The record and its bytes, as the download takes them from a reply read whole.
std::optional<std::pair<fernpaste::RelayImage, std::vector<std::uint8_t>>>
readWhole(const std::optional<fernpaste::LatestResponse>& reply, std::size_t cap) {
    if (!reply || !reply->image || !reply->image->data) {
        return std::nullopt;
    }
    const auto length = fernpaste::wire::decodedLength(*reply->image->data);
    auto bytes = length && *length <= cap ? fernpaste::wire::decodeBase64(*reply->image->data)
                                          : std::nullopt;
    if (!bytes) {
        return std::nullopt;
    }
    fernpaste::RelayImage image = *reply->image;
    image.data.reset();
    return std::pair{std::move(image), std::move(*bytes)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto copied = fernpaste::decodeLatestResponse(text);
    std::string inPlace;
    inPlace.reserve(text.size() + fernpaste::kJsonPadding);
    inPlace = text;
    FUZZ_CHECK(same(fernpaste::decodeLatestResponseInPlace(inPlace), copied));
    FUZZ_CHECK(inPlace == text);

    constexpr std::size_t kCap = 48;
    std::vector<std::uint8_t> streamed;
    fernpaste::wire::LatestStream stream(kCap, [&](std::span<const std::uint8_t> bytes) {
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    });
    const std::size_t piece = 1 + size % 13;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        stream.feed(std::string_view(text).substr(at, piece));
    }
    const auto record = stream.finish();
    const auto whole = readWhole(copied, kCap);
    FUZZ_CHECK(record.has_value() == whole.has_value());
    FUZZ_CHECK(!whole || (*record == whole->first && streamed == whole->second));
    return 0;
}
