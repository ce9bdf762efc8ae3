#pragma once
// A response head read line by line as libcurl hands it over, with no server needed to test
// it: interim (1xx) heads and the heads of redirects that will be followed are dropped; a
// folded line continues the header before it.

#include "client/net/HttpSession.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernpaste::net {

class ResponseHead {
public:
    enum class Step {
        more,     // the head goes on
        interim,  // a 1xx head ended; another follows
        redirect, // a 3xx head with a Location ended; location() says where to
        complete, // the final head ended; take() it
    };

    // One header line, with or without its line end.
    Step feed(std::string_view line);
    // The Location of the redirect head that just ended.
    const std::string& location() const { return location_; }
    // The final head; the parser starts over.
    HttpResponse take();

private:
    void reset();

    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string location_;
};

} // namespace fernpaste::net
