#pragma once

#include <string>
#include <string_view>

namespace fernpaste::relayd {

// The phone side: a plain form that sends one image into a room by its code.
const std::string& uploadPageHtml();

// The page shown after a form upload; `message` is escaped.
std::string uploadResultHtml(bool ok, std::string_view message);

} // namespace fernpaste::relayd
