// The product's own configuration end to end: a real PNG through libcurl and the converter.

#include "client/wire/Base64.h"
#include "tests/integration/LiveRelay.h"

namespace fernpaste::testing {
namespace {

class ConversionRoad : public LiveRelay, public ::testing::WithParamInterface<bool> {};

// Both roads: converted while the image downloads (the product's), and once it is whole.
TEST_P(ConversionRoad, DeliversRealPngThroughTheProductConverter) {
    make({.interval = 200ms,
          .eventsEnabled = false,
          .realConversion = true,
          .arriving = GetParam()});
    const std::string code = pair();
    // A 1x1 RGBA PNG.
    const auto png = wire::decodeBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4"
                                        "2mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    ASSERT_TRUE(png);
    ASSERT_EQ(relay.upload(code, std::string(png->begin(), png->end())).status, 201);
    ASSERT_TRUE(waitFor([&] { return !images.empty(); }, 20s));
    EXPECT_TRUE(images[0].png.starts_with("\x89PNG\r\n\x1a\n"));

    // Bytes that only begin like an image are settled once: never delivered, never fetched again.
    const std::string unusable = "收到的图片无法使用，等待新图片";
    relay.upload(code, relayd::pngBytes("definitely not an image"));
    ASSERT_TRUE(waitFor([&] { return count(unusable) == 1; }, 20s));
    loop.runFor(1s); // five more polls
    EXPECT_EQ(count(unusable), 1);
    EXPECT_EQ(count(kRetrying), 0);
    EXPECT_EQ(images.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(LiveRelay, ConversionRoad, ::testing::Values(true, false),
                         [](const auto& road) { return road.param ? "Arriving" : "Whole"; });

} // namespace
} // namespace fernpaste::testing
