#pragma once

#include <cstddef>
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
    // The phone page for this room, when the relay names one. Anything but a string is
    // ignored, never a reason to refuse the reply; pairingLink() judges its value.
    std::optional<std::string> pairUrl;
    // The room's read key, when the relay hands one out; judged like pairUrl (a non-string is
    // ignored) and then by wire::readAuthorization before it is ever sent.
    std::optional<std::string> readKey;
};

struct LatestResponse {
    std::optional<RelayImage> image;
};

// Strict decoders: anything that does not match the record gives nothing.
std::optional<RelayImage> decodeRelayImage(std::string_view json);
std::optional<SessionResponse> decodeSessionResponse(std::string_view json);
std::optional<LatestResponse> decodeLatestResponse(std::string_view json);

// simdjson reads up to this many bytes past the end of its input.
inline constexpr std::size_t kJsonPadding = 64;

// Same results as above, without the copy of the text that the decoders above make: the
// string's spare capacity serves as padding. A body reserved with kJsonPadding bytes to spare
// (worth it for the 12 MiB latest-image reply) is read where it lies; otherwise the string
// grows once. The text is left unchanged.
std::optional<RelayImage> decodeRelayImageInPlace(std::string& json);
std::optional<LatestResponse> decodeLatestResponseInPlace(std::string& json);

} // namespace fernpaste
