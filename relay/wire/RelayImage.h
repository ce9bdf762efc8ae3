#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste {

// One image in a pairing room, as the relay describes it. Decoded only, never encoded.
struct RelayImage {
    std::string mime;
    std::optional<std::string> data; // base64, used only from the latest-image reply
    std::int64_t size = 0;
    std::int64_t at = 0;
    std::optional<std::string> hostedStatus;
    std::optional<std::string> hostedUrl;
    std::optional<std::string> hostedError;

    bool operator==(const RelayImage&) const = default;
};

struct SessionResponse {
    std::string code;
};

struct LatestResponse {
    std::optional<RelayImage> image;
};

// Strict decoders: anything that does not match the record gives nothing.
std::optional<RelayImage> decodeRelayImage(std::string_view json);
std::optional<SessionResponse> decodeSessionResponse(std::string_view json);
std::optional<LatestResponse> decodeLatestResponse(std::string_view json);

} // namespace fernpaste
