// The copying and the in-place decoder must agree, and neither may touch the text.

#include "client/wire/RelayImage.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto copied = fernpaste::decodeRelayImage(text);
    std::string inPlace = text;
    FUZZ_CHECK(fernpaste::decodeRelayImageInPlace(inPlace) == copied);
    FUZZ_CHECK(inPlace == text);
    return 0;
}
