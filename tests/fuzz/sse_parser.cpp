// Feeds the stream to one parser whole and to another in pieces chosen by the input, and checks
// that both give the same records and hold the same bytes. The first byte picks the block
// limit (small ones reach the skipping path), the next two seed the piece lengths.

#include "client/wire/SSEParser.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t cap =
        data[0] < 128 ? std::size_t{8} + data[0] % 64 : fernpaste::SSEParser::kDefaultMaxBlockBytes;
    std::uint32_t state = static_cast<std::uint32_t>(data[1] << 8 | data[2]) | 1u;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

    fernpaste::SSEParser whole(cap);
    const std::vector<fernpaste::RelayImage> expected = whole.append(stream);

    fernpaste::SSEParser pieces(cap);
    std::vector<fernpaste::RelayImage> got;
    std::size_t at = 0;
    while (at < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t length = (state >> 16) % 17; // empty pieces included
        const std::string_view piece = stream.substr(at, length);
        at += piece.size();
        for (auto& image : pieces.append(piece)) {
            got.push_back(std::move(image));
        }
        FUZZ_CHECK(pieces.buffered().find("\n\n") == std::string_view::npos);
        FUZZ_CHECK(pieces.buffered().size() <= cap + 1);
    }
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(pieces.buffered() == whole.buffered());
    FUZZ_CHECK(pieces.skipping() == whole.skipping());
    return 0;
}
