/*
 * Accepts a code by length, then digits; all_of alone would pass empty text.
 */
#include "client/wire/PairingCode.h"

#include <algorithm>

namespace fernpaste::wire {

bool isPairingCode(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace fernpaste::wire
