#pragma once
// What counts as new in a room. An image is new when its `at` is greater than the newest
// record seen; the entity tag is the poll's revalidator for what has been seen.

#include <cstdint>
#include <optional>
#include <string>

namespace fernpaste {

class Novelty {
public:
    bool isNew(std::int64_t at) const { return lastSeenAt_ < at; }
    // Whether the owner holds this record's image: delivered, and nothing newer since.
    bool isHeld(std::int64_t at) const { return at <= lastImageAt_; }
    bool anyDelivered() const { return lastImageAt_ > 0; }

    // The image went to the clipboard.
    void delivered(std::int64_t at, std::optional<std::string> tag) {
        lastImageAt_ = at;
        lastSeenAt_ = at;
        tag_ = std::move(tag);
    }
    // Whole and well-formed but no image: seen, so only a newer record is fetched.
    void settled(std::int64_t at, std::optional<std::string> tag) {
        lastSeenAt_ = at;
        tag_ = std::move(tag);
    }
    // A poll reply with nothing new: revalidate against its tag from now on.
    void revalidated(std::optional<std::string> tag) { tag_ = std::move(tag); }
    void reset() { *this = Novelty{}; }

    const std::optional<std::string>& tag() const { return tag_; }
    std::int64_t lastImageAt() const { return lastImageAt_; }
    std::int64_t lastSeenAt() const { return lastSeenAt_; }

private:
    // The last image delivered to the clipboard.
    std::int64_t lastImageAt_ = 0;
    // The newest record downloaded: delivered, or settled as an image that cannot be used.
    std::int64_t lastSeenAt_ = 0;
    std::optional<std::string> tag_;
};

} // namespace fernpaste
