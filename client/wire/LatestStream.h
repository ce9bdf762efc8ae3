#pragma once
// The latest-image reply read as it arrives: the image's base64 text is decoded on the fly and
// its bytes handed on at once, while the rest of the text is kept and checked whole at the
// end by the same strict decoder as a reply read in one piece. Nothing it hands on counts
// until finish() says the record is good.

#include "client/wire/Base64.h"
#include "client/wire/RelayImage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::wire {

class LatestStream {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    // At most maxImageBytes decoded bytes reach `sink`; a longer image fails the reply.
    LatestStream(std::size_t maxImageBytes, Sink sink);

    // The next bytes of the reply, split anywhere.
    void feed(std::string_view chunk);
    // The record (without its data) when the whole reply decodes as decodeLatestResponse
    // would, with an image whose data is strict base64 within the cap, every byte of which
    // reached the sink; nothing otherwise.
    std::optional<RelayImage> finish();
    // True once the reply can no longer give a record.
    bool failed() const { return failed_; }

private:
    enum class Member { none, image, data };

    void structure(char c);
    void keyEnded();
    void valueBegins(char c);
    std::size_t feedTarget(std::string_view chunk);
    void decoded(std::string_view base64Text);

    const std::size_t maxImageBytes_;
    const Sink sink_;
    // The reply as it came, less the image's base64 text: checked whole by finish().
    std::string kept_;
    // What the text around the image says, one level of containers a character.
    std::string levels_;
    bool keyNext_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool stringIsKey_ = false;
    std::string key_;
    bool keyEscaped_ = false;
    Member pending_ = Member::none;
    bool imageSeen_ = false;
    bool dataSeen_ = false;
    std::size_t imageLevel_ = 0; // levels_.size() inside the image object, 0 when none
    // A key with escapes where the image could still be named: its name is not read here, so
    // the whole text is kept and the image decoded at the end.
    bool whole_ = false;

    bool inTarget_ = false;
    bool streamed_ = false;
    // Within the target: an escape's text so far ("\", "\u00", …).
    std::array<char, 6> escape_{};
    std::size_t escapeLength_ = 0;
    Base64Stream base64_;
    std::vector<std::uint8_t> bytes_;
    std::size_t handedOn_ = 0;
    bool failed_ = false;
};

} // namespace fernpaste::wire
