/*
 * Converts endpoints to text names and back through one array indexed by enum value, so the enum
 * order, the name order and the count must change together.
 */
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace fernpaste::relayd {

// The relay's endpoints as faults and statistics name them.
enum class Endpoint : std::size_t { session, meta, image, events, upload, hosted, page };

inline constexpr std::size_t endpointCount = 7;

inline constexpr std::array<std::string_view, endpointCount> endpointNames = {
    "session", "meta", "image", "events", "upload", "hosted", "page"};

// Expects a declared enumerator, because its value is used directly as the index.
inline constexpr std::string_view endpointName(Endpoint e) {
    return endpointNames[static_cast<std::size_t>(e)];
}

// Matches exactly, case included, so "Meta" gives nullopt.
inline std::optional<Endpoint> endpointFromName(std::string_view name) {
    for (std::size_t i = 0; i < endpointCount; ++i) {
        if (endpointNames[i] == name) {
            return static_cast<Endpoint>(i);
        }
    }
    return std::nullopt;
}

} // namespace fernpaste::relayd
