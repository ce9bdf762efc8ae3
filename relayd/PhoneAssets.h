#pragma once

#include <string_view>
#include <vector>

namespace fernpaste::relayd {

// One file of the phone web app as built into relayd; `path` is its URL path ("/app.js").
struct PhoneFile {
    std::string_view path;
    std::string_view bytes;
};

const std::vector<PhoneFile>& phoneFiles();

} // namespace fernpaste::relayd
