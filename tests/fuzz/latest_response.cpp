// The copying and the in-place decoder must agree, and neither may touch the text.

#include "client/wire/RelayImage.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>

namespace {

bool same(const std::optional<fernpaste::LatestResponse>& a,
          const std::optional<fernpaste::LatestResponse>& b) {
    return a.has_value() == b.has_value() && (!a || a->image == b->image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto copied = fernpaste::decodeLatestResponse(text);
    std::string inPlace;
    inPlace.reserve(text.size() + fernpaste::kJsonPadding);
    inPlace = text;
    FUZZ_CHECK(same(fernpaste::decodeLatestResponseInPlace(inPlace), copied));
    FUZZ_CHECK(inPlace == text);
    return 0;
}
