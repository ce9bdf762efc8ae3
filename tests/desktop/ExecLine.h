#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::desktop::test {

// Reads an Exec value back into arguments as a launcher does, independently of the writer: the
// string escapes are undone first, then %% becomes %, then the quoting rules split and unquote.
// Nothing for anything a launcher would refuse or expand (other escapes, field codes, reserved
// characters outside quotes, an open quote, a stray backslash inside quotes).
inline std::optional<std::vector<std::string>> parseExec(std::string_view value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) {
            return std::nullopt;
        }
        switch (value[i]) {
        case 's':
            unescaped += ' ';
            break;
        case 'n':
            unescaped += '\n';
            break;
        case 't':
            unescaped += '\t';
            break;
        case 'r':
            unescaped += '\r';
            break;
        case '\\':
            unescaped += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    std::string expanded;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '%') {
            if (i + 1 == unescaped.size() || unescaped[i + 1] != '%') {
                return std::nullopt;
            }
            ++i;
        }
        expanded += unescaped[i];
    }
    std::vector<std::string> args;
    std::optional<std::string> current;
    bool quoted = false;
    constexpr std::string_view reserved = "\t\n\"'\\><~|&;$*?#()`";
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        const char c = expanded[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (++i == expanded.size() ||
                    std::string_view("\"`$\\").find(expanded[i]) == std::string_view::npos) {
                    return std::nullopt;
                }
                *current += expanded[i];
            } else {
                *current += c;
            }
        } else if (c == ' ') {
            if (current) {
                args.push_back(*current);
                current.reset();
            }
        } else if (c == '"') {
            quoted = true;
            current = current.value_or("");
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            current = current.value_or("") + c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (current) {
        args.push_back(*current);
    }
    return args;
}

} // namespace fernpaste::desktop::test
