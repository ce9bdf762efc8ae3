#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fernpaste {

// A random (version 4) UUID, used as an identity token: generations, connections, notices.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Safe to call from any thread.
    static Uuid random();
    static Uuid fromBytes(const Bytes& bytes) { return Uuid(bytes); }

    const Bytes& bytes() const { return bytes_; }
    // Lower-case 8-4-4-4-12 form.
    std::string toString() const;

    bool operator==(const Uuid&) const = default;

private:
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    Bytes bytes_;
};

} // namespace fernpaste
