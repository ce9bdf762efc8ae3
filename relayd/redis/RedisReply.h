#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fernpaste::relayd::redis {

// One reply of the server, copied out of hiredis' buffers so it outlives the callback.
struct Reply {
    enum class Type { nil, error, status, string, integer, array };
    Type type = Type::nil;
    std::string str;
    long long integer = 0;
    std::vector<Reply> elements;

    bool isNil() const { return type == Type::nil; }
    bool isError() const { return type == Type::error; }
    // The text of a string or status reply; nothing for nil.
    std::optional<std::string> text() const {
        if (type == Type::string || type == Type::status) {
            return str;
        }
        return std::nullopt;
    }
    std::int64_t number() const;
};

} // namespace fernpaste::relayd::redis
