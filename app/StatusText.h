#pragma once

#include "client/wire/RelayImage.h"

#include <cstdint>
#include <string>

namespace fernpaste::app {

// "N KB" up to and including one mebibyte, "N.N MB" above; the same text in every locale.
std::string formatSize(std::int64_t bytes);

// The status line for a delivered image: its archive state, or its size while it has none.
std::string statusText(const RelayImage& image);

} // namespace fernpaste::app
