/*
 * Looks up a response header by scanning the list in stored order and returning a copy of the
 * first match.
 */
#include "client/net/HttpSession.h"
#include "client/net/HttpText.h"

namespace fernpaste::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace fernpaste::net
