#pragma once
// The room's read key, an extension of the relay protocol: a relay that hands one out gives
// the room's reads only to the receiver that shows it; a relay without keys gets none.

#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::wire {

// 16 to 256 characters of [A-Za-z0-9._~+/=-]: a token that fits an Authorization header as
// it is. Anything else is never sent, so it can neither break nor smuggle a header.
bool isReadKey(std::string_view key);

// The Authorization value for the room's reads: "Bearer KEY" for a key that fits, none
// otherwise (then the reads go out exactly as without keys).
std::optional<std::string> readAuthorization(const std::optional<std::string>& key);

} // namespace fernpaste::wire
