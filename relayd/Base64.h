#pragma once

#include <string>
#include <string_view>

namespace fernpaste::relayd {

// Standard alphabet with padding, no line breaks: the form the client decodes strictly.
std::string base64Encode(std::string_view bytes);

} // namespace fernpaste::relayd
