/*
 * Decodes arbitrary text as a session response and, when the decoded code passes the pairing
 * check, builds the events URL from it. The URL must then have a fixed length and a fixed set of
 * characters.
 */
#include "client/wire/PairingCode.h"
#include "client/wire/RelayImage.h"
#include "client/wire/RelayUrls.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto session = fernpaste::decodeSessionResponse(text);
    if (session && fernpaste::wire::isPairingCode(session->code)) {
        // A code that passed the check can only add six digits to a room path.
        const std::string url = fernpaste::wire::eventsUrl("https://r.example", session->code);
        FUZZ_CHECK(url.size() ==
                   std::string_view("https://r.example/api/room/000000/events").size());
        // Equal length alone would let a '?', '#' or '%' take a digit's place.
        FUZZ_CHECK(url.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:/.") ==
                   std::string::npos);
    }
    return 0;
}
