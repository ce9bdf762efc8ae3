/*
 * Parses query parameters into a fault and holds at most one fault per endpoint for requests to
 * pick up. parseFault touches no shared state; its result carries the endpoint and fault that
 * FaultTable::set takes. Each take then hands out a copy and counts it down until the slot
 * empties. One mutex guards the slots, so two concurrent requests cannot both use the last count.
 */
#include "relayd/Faults.h"

#include <charconv>
#include <utility>

namespace fernpaste::relayd {

namespace {

// The pointer refers into params and must not outlive that entry.
const std::string* param(const Params& params, const std::string& key) {
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

// Takes the whole text or nothing: "12x", " 5" and values too large for T give nullopt.
template <typename T> std::optional<T> parseNumber(const std::string& text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// An empty value switches the flag on; text other than "1" or "true" reads as false, not as an
// error.
bool parseFlag(const std::string& text) {
    return text == "1" || text == "true" || text.empty();
}

} // namespace

std::variant<ParsedFault, std::string> parseFault(const Params& params) {
    ParsedFault parsed;
    const std::string* name = param(params, "endpoint");
    if (!name) {
        return std::string("endpoint is required");
    }
    const auto endpoint = endpointFromName(*name);
    if (!endpoint) {
        return "unknown endpoint " + *name;
    }
    parsed.endpoint = *endpoint;
    Fault& fault = parsed.fault;

    // The first bad entry ends parsing. Repeated keys are applied in turn, so the last value
    // stands.
    for (const auto& [key, value] : params) {
        if (key == "endpoint") {
            continue;
        }
        if (key == "status") {
            const auto status = parseNumber<int>(value);
            if (!status || *status < 100 || *status > 999) {
                return "bad status " + value;
            }
            fault.status = status;
        } else if (key == "body") {
            fault.body = value;
        } else if (key == "content_type") {
            fault.contentType = value;
        } else if (key == "etag") {
            fault.etag = value;
        } else if (key == "no_etag") {
            fault.noEtag = parseFlag(value);
        } else if (key == "silent") {
            fault.silent = parseFlag(value);
        } else if (key == "delay_ms" || key == "close_after_ms") {
            const auto ms = parseNumber<long>(value);
            if (!ms || *ms < 0) {
                return "bad " + key + " " + value;
            }
            (key == "delay_ms" ? fault.delay : fault.closeAfter.emplace()) =
                std::chrono::milliseconds(*ms);
        } else if (key == "truncate_bytes" || key == "oversize_bytes") {
            const auto bytes = parseNumber<std::size_t>(value);
            if (!bytes) {
                return "bad " + key + " " + value;
            }
            (key == "truncate_bytes" ? fault.truncateBytes : fault.oversizeBytes) = bytes;
        } else if (key == "count") {
            // Zero is refused because take counts down only positive values and would treat it as
            // unlimited.
            const auto count = parseNumber<long>(value);
            if (!count || *count < 1) {
                return "bad count " + value;
            }
            fault.remaining = *count;
        } else {
            return "unknown parameter " + key;
        }
    }
    return parsed;
}

// Replaces an earlier fault together with its remaining count.
void FaultTable::set(Endpoint endpoint, Fault fault) {
    const std::scoped_lock lock(mutex_);
    faults_[static_cast<std::size_t>(endpoint)] = std::move(fault);
}

void FaultTable::clear(std::optional<Endpoint> endpoint) {
    const std::scoped_lock lock(mutex_);
    if (endpoint) {
        faults_[static_cast<std::size_t>(*endpoint)].reset();
    } else {
        faults_.fill(std::nullopt);
    }
}

std::optional<Fault> FaultTable::take(Endpoint endpoint) {
    const std::scoped_lock lock(mutex_);
    auto& slot = faults_[static_cast<std::size_t>(endpoint)];
    if (!slot) {
        return std::nullopt;
    }
    // Copied first because the countdown may empty the slot. With a count of 2, two takes succeed
    // and the third gets nullopt; -1 never changes.
    Fault fault = *slot;
    if (slot->remaining > 0 && --slot->remaining == 0) {
        slot.reset();
    }
    return fault;
}

} // namespace fernpaste::relayd
