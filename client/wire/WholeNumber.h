#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fernpaste::wire {

// The exact value of a JSON number literal when it is a whole number that fits in a
// signed 64-bit integer ("1.0", "1e3", "-0"), otherwise nothing ("1.5", "9223372036854775808").
// Works on the text because a double rounds -9223372036854775809 to a value in range.
// Expects a literal that already passed the JSON grammar.
std::optional<std::int64_t> wholeInt64FromLiteral(std::string_view literal);

} // namespace fernpaste::wire
