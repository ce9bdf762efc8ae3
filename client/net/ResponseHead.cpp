/*
 * Builds one response head out of single lines. A status line starts the head over, header lines
 * collect in headers_, and the blank line makes feed decide from the status which Step has been
 * reached. After Step::complete the caller moves the result out with take, which also readies the
 * parser for the next head.
 */
#include "client/net/ResponseHead.h"

#include "client/net/HttpText.h"

namespace fernpaste::net {

namespace {

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the version; 0 when malformed.
long parseStatus(std::string_view line) {
    const auto space = line.find(' ');
    // In "HTTP/2 200" the space is at 6 and the length is 10, just enough for three digits.
    if (space == std::string_view::npos || line.size() < space + 4) {
        return 0;
    }
    long status = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        status = status * 10 + (c - '0');
    }
    const bool ends = line.size() == space + 4 || line[space + 4] == ' ';
    return ends ? status : 0;
}

} // namespace

void ResponseHead::reset() {
    status_ = 0;
    headers_.clear();
    location_.clear();
}

ResponseHead::Step ResponseHead::feed(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        reset();
        status_ = parseStatus(line);
        return Step::more;
    }
    if (line.empty()) {
        if (status_ >= 100 && status_ < 200) {
            reset();
            return Step::interim;
        }
        // libcurl follows any 3xx that names a Location (or fails the transfer if it may not).
        if (status_ >= 300 && status_ < 400 && !location_.empty()) {
            // location_ is kept, since the caller reads location() after this step; the next
            // status line clears it.
            status_ = 0;
            headers_.clear();
            return Step::redirect;
        }
        // A malformed status line left status_ at 0, and such a head ends here too.
        return Step::complete;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
        auto& value = headers_.back().second;
        value += ' ';
        value += trim(line);
        return Step::more;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return Step::more;
    }
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    // The first Location that is not empty wins; later ones are still stored in headers_.
    if (equalsIgnoringCase(name, "location") && location_.empty()) {
        location_ = value;
    }
    headers_.emplace_back(std::string(name), std::string(value));
    return Step::more;
}

HttpResponse ResponseHead::take() {
    HttpResponse response{status_, std::move(headers_)};
    reset();
    return response;
}

} // namespace fernpaste::net
