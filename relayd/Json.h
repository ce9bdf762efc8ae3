#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fernpaste::relayd {

// Appends s as a quoted JSON string. Bytes that are not valid UTF-8 become U+FFFD, so that
// a strict decoder on the other side never rejects a whole record for one odd byte.
void appendJsonString(std::string& out, std::string_view s);

void appendJsonOptionalString(std::string& out, const std::optional<std::string>& s);

// The image record as the client decodes it; `data` is the base64 text, only for the
// latest-image reply.
struct ImageRecord {
    std::string mime;
    std::int64_t size = 0;
    std::int64_t at = 0;
    std::optional<std::string> hostedStatus;
    std::optional<std::string> hostedUrl;
    std::optional<std::string> hostedError;
};

std::string recordJson(const ImageRecord& record, const std::string* base64Data = nullptr);

// {"image":null} or {"image":{...}}.
std::string latestJson(const std::optional<ImageRecord>& record,
                       const std::string* base64Data = nullptr);

// The latest-image reply around its base64 text: head + data + tail is
// latestJson(record, &data), so a large reply need not be copied together.
std::pair<std::string, std::string> latestJsonAroundData(const ImageRecord& record);

} // namespace fernpaste::relayd
