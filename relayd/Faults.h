#pragma once

#include "relayd/Endpoint.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace fernpaste::relayd {

// A misbehaviour a test asks the relay to show on one endpoint.
struct Fault {
    std::optional<int> status;       // answer with this status instead
    std::optional<std::string> body; // answer with this body instead (status 200 unless given)
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};       // before the response head
    std::optional<std::size_t> truncateBytes; // close after this many body bytes
    std::optional<std::size_t> oversizeBytes; // pad the JSON body with spaces to this length
    bool silent = false;                      // events: head only, then not a byte
    std::optional<std::chrono::milliseconds> closeAfter; // events: end the stream after this
    bool noEtag = false;                                 // meta: omit the ETag header
    std::optional<std::string> etag;                     // meta: this ETag header verbatim
    long remaining = -1;                                 // requests it applies to; -1: all
};

using Params = std::multimap<std::string, std::string>;

struct ParsedFault {
    Endpoint endpoint = Endpoint::session;
    Fault fault;
};

// Reads a fault from query parameters; the text is an error for the test's author.
std::variant<ParsedFault, std::string> parseFault(const Params& params);

class FaultTable {
public:
    void set(Endpoint endpoint, Fault fault);
    void clear(std::optional<Endpoint> endpoint);
    // The fault for this request, counting it against `remaining`.
    std::optional<Fault> take(Endpoint endpoint);

private:
    std::mutex mutex_;
    std::array<std::optional<Fault>, endpointCount> faults_;
};

} // namespace fernpaste::relayd
