#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::desktop {

// A desktop entry file (freedesktop Desktop Entry format) edited line by line: every line that is
// not set explicitly comes out exactly as it went in, comments and order included.
class DesktopEntryFile {
public:
    // Nothing when the text is not a valid desktop entry: not UTF-8, a line that is neither
    // blank, comment, group header nor key=value, a key before the first group, a repeated group
    // or a repeated key within a group, or no [Desktop Entry] group.
    static std::optional<DesktopEntryFile> parse(std::string_view text);
    // A file holding only an empty [Desktop Entry] group.
    static DesktopEntryFile fresh();

    bool has(std::string_view group, std::string_view key) const;
    // `rawValue` is written as it is (already escaped). An existing line of that key is replaced
    // in place; a new one goes after the last key of the group.
    void set(std::string_view group, std::string_view key, std::string_view rawValue);
    std::string serialize() const;

private:
    struct Line {
        std::string text;
        std::string group; // the group the line belongs to; for a header, its own name
        std::string key;   // empty unless a key=value line
        bool header = false;
    };
    std::vector<Line> lines_;
};

bool isValidUtf8(std::string_view text);

// The Exec value that runs exactly the program at `path` with no arguments: the path in double
// quotes with the shell's specials escaped, then %% and the string escapes applied. Nothing for a
// path that no desktop entry can carry (empty, not UTF-8, other control characters).
std::optional<std::string> execValueForProgram(std::string_view path);

} // namespace fernpaste::desktop
