#pragma once

#include <functional>

namespace fernpaste::relayd::store {

// The answer of a store operation. It runs on the server's event loop, either before the
// call returns (in memory) or later (a networked store): callers must accept both, and no
// implementation may block the loop while it waits.
template <typename T> using Done = std::function<void(T)>;

} // namespace fernpaste::relayd::store
