/*
 * Scans a JSON reply as it arrives, decodes the base64 string at image.data on the way and hands
 * its bytes to the sink, while all the other text collects in kept_ for the JSON decoder at the
 * end. From {"image":{"data":"QUJD"}} the sink gets "ABC" and kept_ holds {"image":{"data":""}}.
 * The scanner follows just enough structure to find that member; judging the JSON is left to
 * finish(), which must succeed before the streamed bytes count. If a key's escapes could hide the
 * name, streaming is given up and the rest is kept whole.
 */
#include "client/wire/LatestStream.h"

#include <utility>

namespace fernpaste::wire {

namespace {

// Longer keys are neither "image" nor "data"; no need to keep more of them.
constexpr std::size_t kKeyPrefix = 8;

std::optional<unsigned> hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    return std::nullopt;
}

} // namespace

LatestStream::LatestStream(std::size_t maxImageBytes, Sink sink)
    : maxImageBytes_(maxImageBytes), sink_(std::move(sink)) {}

void LatestStream::feed(std::string_view chunk) {
    std::size_t i = 0;
    while (i < chunk.size() && !failed_) {
        // From here the text is copied without scanning, and finish() decodes the image from it.
        if (whole_) {
            kept_.append(chunk.substr(i));
            return;
        }
        if (inTarget_) {
            i += feedTarget(chunk.substr(i));
            continue;
        }
        const char c = chunk[i++];
        kept_.push_back(c);
        if (!inString_) {
            structure(c);
        } else if (escaped_) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string. The state lives in members, so a chunk may end between the two.
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
            keyEscaped_ = keyEscaped_ || stringIsKey_;
        } else if (c == '"') {
            inString_ = false;
            if (stringIsKey_) {
                keyEnded();
            }
        } else if (stringIsKey_ && key_.size() < kKeyPrefix) {
            key_.push_back(c);
        }
    }
}

void LatestStream::structure(char c) {
    switch (c) {
    case '{':
    case '[':
        valueBegins(c);
        levels_.push_back(c);
        keyNext_ = c == '{';
        return;
    case '}':
    case ']':
        // The image object is closing, so "data" keys at this depth no longer count. This has to
        // be compared before the level is popped.
        if (levels_.size() == imageLevel_) {
            imageLevel_ = 0;
        }
        if (!levels_.empty()) {
            levels_.pop_back();
        }
        keyNext_ = false;
        return;
    case ',':
        // After a comma a key follows in an object, but another value in an array.
        keyNext_ = !levels_.empty() && levels_.back() == '{';
        return;
    case ':':
        keyNext_ = false;
        return;
    case ' ':
    case '\t':
    case '\n':
    case '\r':
        return;
    case '"':
        if (keyNext_) {
            keyNext_ = false;
            stringIsKey_ = true;
            key_.clear();
            keyEscaped_ = false;
            inString_ = true;
            return;
        }
        valueBegins(c);
        // When valueBegins chose this string for streaming, inString_ stays false and feedTarget
        // reads it up to its closing quote.
        if (!inTarget_) {
            stringIsKey_ = false;
            inString_ = true;
        }
        return;
    default:
        valueBegins(c); // a number or a literal
        return;
    }
}

// simdjson finds the first member of a name, by its unescaped name: so does this, and where an
// escape could hide the name it leaves the finding to the end.
void LatestStream::keyEnded() {
    const std::size_t level = levels_.size();
    // Level 1 is the outermost object. Once a name has been seen, later members of that name are
    // passed over.
    const bool namesImage = level == 1 && !imageSeen_;
    const bool namesData = imageLevel_ != 0 && level == imageLevel_ && !dataSeen_;
    if (!namesImage && !namesData) {
        return;
    }
    if (keyEscaped_) {
        whole_ = true;
        return;
    }
    if (namesImage && key_ == "image") {
        imageSeen_ = true;
        pending_ = Member::image;
    } else if (namesData && key_ == "data") {
        dataSeen_ = true;
        pending_ = Member::data;
    }
}

void LatestStream::valueBegins(char c) {
    // The mark is used up by the next value of whatever kind, so "image":null opens no image
    // object and a later brace is not taken for one.
    const Member member = std::exchange(pending_, Member::none);
    if (member == Member::image && c == '{') {
        // The brace is pushed onto levels_ after this call, hence the 1: an image object in the
        // outermost object gets level 2.
        imageLevel_ = levels_.size() + 1;
    } else if (member == Member::data && c == '"') {
        inTarget_ = true;
        streamed_ = true;
    }
}

// Returns how many characters it used. An escape cut by a chunk's end waits in escape_ and goes on
// with the next chunk.
std::size_t LatestStream::feedTarget(std::string_view chunk) {
    std::size_t i = 0;
    while (i < chunk.size() && !failed_) {
        if (escapeLength_ != 0) {
            escape_[escapeLength_++] = chunk[i++];
            if (escapeLength_ == 2 && escape_[1] == '/') {
                decoded("/");
                escapeLength_ = 0;
            } else if (escapeLength_ == 2 && escape_[1] != 'u') {
                // Any other escape stands for a character outside the alphabet.
                failed_ = true;
            } else if (escapeLength_ == escape_.size()) {
                unsigned point = 0;
                for (std::size_t k = 2; k < 6 && !failed_; ++k) {
                    const auto digit = hexDigit(escape_[k]);
                    failed_ = !digit;
                    point = point * 16 + digit.value_or(0);
                }
                if (!failed_ && point < 0x80) {
                    const char character = static_cast<char>(point);
                    decoded(std::string_view(&character, 1));
                } else {
                    failed_ = true;
                }
                escapeLength_ = 0;
            }
            continue;
        }
        std::size_t end = i;
        while (end < chunk.size() && chunk[end] != '"' && chunk[end] != '\\') {
            ++end;
        }
        if (end > i) {
            decoded(chunk.substr(i, end - i));
            i = end;
            continue;
        }
        if (chunk[i] == '\\') {
            escape_[0] = '\\';
            escapeLength_ = 1;
            ++i;
            continue;
        }
        // The closing quote follows the opening one already in kept_, leaving an empty string as
        // the member's value.
        kept_.push_back('"');
        inTarget_ = false;
        return i + 1;
    }
    return i;
}

void LatestStream::decoded(std::string_view base64Text) {
    // The stream decoder appends, so the buffer is emptied for each run. handedOn_ grows only by
    // amounts that passed the limit, so the subtraction below cannot wrap.
    bytes_.clear();
    if (!base64_.feed(base64Text, bytes_) || bytes_.size() > maxImageBytes_ - handedOn_) {
        failed_ = true;
        return;
    }
    if (!bytes_.empty()) {
        handedOn_ += bytes_.size();
        sink_(bytes_);
    }
}

std::optional<RelayImage> LatestStream::finish() {
    if (failed_ || inString_ || inTarget_) {
        failed_ = true;
        return std::nullopt;
    }
    // A text that ended inside a string was turned away above; all other faults of structure are
    // found by this decoder.
    std::optional<LatestResponse> reply = decodeLatestResponseInPlace(kept_);
    kept_ = std::string();
    failed_ = true; // whatever comes now, nothing more is fed
    if (!reply || !reply->image || !reply->image->data) {
        return std::nullopt;
    }
    // The two ways exclude each other: once data has been streamed, both names are marked as seen
    // and whole_ can no longer be set. Here the length is checked against the limit before
    // anything is decoded.
    if (whole_) {
        const std::string& data = *reply->image->data;
        const auto length = decodedLength(data);
        auto bytes = length && *length <= maxImageBytes_ ? decodeBase64(data) : std::nullopt;
        if (!bytes) {
            return std::nullopt;
        }
        if (!bytes->empty()) {
            sink_(*bytes);
        }
    } else if (!streamed_ || !reply->image->data->empty() || !base64_.complete()) {
        // The member streamed out must be the one the decoder took: it is empty here.
        return std::nullopt;
    }
    // The early returns above leave failed_ set; it is cleared only for a reply that passed all
    // checks.
    failed_ = false;
    RelayImage image = std::move(*reply->image);
    image.data.reset();
    return image;
}

} // namespace fernpaste::wire
