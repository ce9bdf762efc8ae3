#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fernpaste::desktop {

// The whole content of a regular file of at most `maxBytes` bytes; nothing for anything else
// (missing, unreadable, too large, a directory, a FIFO that would block).
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t maxBytes);

// Replaces `path` with `bytes` through a temporary file in the same folder, flushed to disk and
// renamed into place, so readers see the old file or the new one, never a mix. The mode of an
// existing regular file is kept; a new file gets 0644. False on any failure, with the temporary
// file removed and the old file untouched.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

} // namespace fernpaste::desktop
