/*
 * Parses a desktop entry into a list of lines, lets single keys be changed and writes the list
 * back; it also builds Exec values for program paths. Each stored line holds its raw text beside
 * the group and key found in it, so lookups use the parsed parts while serializing joins the raw
 * text. Parsing accepts the whole text or returns nothing. Setting a key neither checks nor
 * escapes the value, so a program path has to go through execValueForProgram first.
 */
#include "desktop/DesktopEntry.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

namespace fernpaste::desktop {
namespace {

constexpr std::string_view mainGroup = "Desktop Entry";

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A key is what the format allows plus the characters real files use beyond it (underscores,
// dots); what must not occur are separators and brackets, apart from one trailing [locale].
bool isValidKey(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    std::string_view base = key;
    if (const auto open = key.find('['); open != std::string_view::npos) {
        const std::string_view locale = key.substr(open + 1);
        // The shortest accepted rest is one character and the closing bracket. "Name[de]" leaves
        // "de]" here and "Name" as base, while "Name[]" and "Name[a]b" are refused.
        if (locale.size() < 2 || locale.back() != ']' ||
            locale.substr(0, locale.size() - 1).find_first_of("[]") != std::string_view::npos) {
            return false;
        }
        base = key.substr(0, open);
    }
    return !base.empty() && std::none_of(base.begin(), base.end(), [](char c) {
        return isControl(c) || isSpace(c) || c == ']' || c == '=';
    });
}

// Spaces are allowed, as "Desktop Entry" itself contains one.
bool isValidGroupName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return isControl(c) || c == '[' || c == ']';
    });
}

} // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        // The lead byte gives the number of continuation bytes, the first payload bits and the
        // smallest code point that needs this length. For E2 82 AC, extra is 2 and cp grows from
        // 0x2 through 0x82 to 0x20AC.
        if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            cp = lead & 0x1fU;
            min = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            cp = lead & 0x0fU;
            min = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            cp = lead & 0x07U;
            min = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop, which reads as far as text[i + extra]. A sequence cut off at
        // the end of the text is refused here.
        if (text.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3fU);
        }
        // Refuses overlong forms, values above the Unicode range and surrogates. C0 80 decodes to
        // 0, which is below its minimum of 0x80.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<DesktopEntryFile> DesktopEntryFile::parse(std::string_view text) {
    // NUL is valid UTF-8, so it needs a test of its own.
    if (!isValidUtf8(text) || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    DesktopEntryFile file;
    std::set<std::string, std::less<>> groups;
    // Keys are stored with their group, so two groups may share a key but one group may not repeat
    // it.
    std::set<std::pair<std::string, std::string>> keys;
    std::string group;
    bool inGroup = false;

    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a newline, end is npos and substr takes all the remaining text.
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        // Files written on other systems end lines with CR LF; readers accept them too.
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && isSpace(line.front())) {
            line.remove_prefix(1);
        }

        // Keeps the raw line with its indentation and CR; only the trimmed view is examined. Blank
        // lines and comments count towards the group above them, or an empty group name before the
        // first header.
        Line out{std::string(raw), group, {}, false};
        if (line.empty() || line.front() == '#') {
            file.lines_.push_back(std::move(out));
            continue;
        }
        if (line.front() == '[') {
            // Also refuses a lone "[", so the line has at least two characters when size() - 2 is
            // computed. Blanks after the bracket are refused too.
            if (line.back() != ']') {
                return std::nullopt;
            }
            const std::string_view name = line.substr(1, line.size() - 2);
            if (!isValidGroupName(name) || !groups.emplace(name).second) {
                return std::nullopt;
            }
            group = std::string(name);
            inGroup = true;
            out.group = group;
            out.header = true;
            file.lines_.push_back(std::move(out));
            continue;
        }
        // The first equals sign separates key and value, so a value may contain more of them. The
        // value is not stored separately and stays within the raw text.
        const std::size_t eq = line.find('=');
        if (!inGroup || eq == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && isSpace(key.back())) {
            key.remove_suffix(1);
        }
        if (!isValidKey(key) || !keys.emplace(group, std::string(key)).second) {
            return std::nullopt;
        }
        out.key = std::string(key);
        file.lines_.push_back(std::move(out));
    }
    // Only presence is checked; other groups may come before the main one.
    if (groups.find(mainGroup) == groups.end()) {
        return std::nullopt;
    }
    return file;
}

DesktopEntryFile DesktopEntryFile::fresh() {
    DesktopEntryFile file;
    file.lines_.push_back(
        Line{"[" + std::string(mainGroup) + "]", std::string(mainGroup), {}, true});
    return file;
}

bool DesktopEntryFile::has(std::string_view group, std::string_view key) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.group == group && l.key == key; });
}

void DesktopEntryFile::set(std::string_view group, std::string_view key,
                           std::string_view rawValue) {
    std::string text = std::string(key) + "=" + std::string(rawValue);
    // A new key goes behind the group's last key (or its header), so comments that close the
    // group stay above the next group they introduce.
    std::optional<std::size_t> after;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        if (l.group != group) {
            continue;
        }
        if (l.key == key) {
            // Replaces the whole line, so an indent or CR it had is lost. Moving text is fine here
            // because the function returns at once.
            l.text = std::move(text);
            return;
        }
        if (l.header || !l.key.empty()) {
            after = i;
        }
    }
    const Line added{std::move(text), std::string(group), std::string(key), false};
    // A group that was parsed or made by fresh() has at least its header, so nothing found means
    // the group is absent. It is then added at the end of the file, header first.
    if (!after) {
        lines_.push_back(Line{"[" + std::string(group) + "]", std::string(group), {}, true});
        lines_.push_back(added);
        return;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*after + 1), added);
}

std::string DesktopEntryFile::serialize() const {
    std::string out;
    for (const Line& l : lines_) {
        out += l.text;
        // Every line gets a newline, so a text that lacked a final one gains it.
        out += '\n';
    }
    return out;
}

// Escapes in two passes, quoting first and string escapes second. The path /opt/a$b%c becomes
// "/opt/a\$b%c" after the first and "/opt/a\\$b%%c" after the second, quotes included.
std::optional<std::string> execValueForProgram(std::string_view path) {
    if (path.empty() || !isValidUtf8(path)) {
        return std::nullopt;
    }
    std::string quoted = "\"";
    for (const char c : path) {
        // Newline, tab and CR pass because the second loop has escapes for them; other control
        // characters have none.
        if (isControl(c) && c != '\n' && c != '\t' && c != '\r') {
            return std::nullopt;
        }
        // These four keep a special meaning inside double quotes. A backslash in the path becomes
        // two here and four after the second loop.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';

    // Field codes are expanded on the unescaped string, string escapes undone first of all: so
    // %% goes in before the string escapes, which must come last.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '%':
            value += "%%";
            break;
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace fernpaste::desktop
