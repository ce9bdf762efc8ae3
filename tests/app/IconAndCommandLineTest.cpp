/*
 * Checks the drawn icon pixel by pixel and the replies to command-line arguments, without starting
 * the program. The icon tests read colours from a raw RGBA buffer and from the QIcon, then use a
 * temporary data directory to turn the pixel fallback off. The command-line test walks a table and
 * gives each row fresh string streams, so no row sees another's output.
 */
#include "app/AppIcon.h"
#include "app/CommandLine.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace fernpaste::app {
namespace {

struct Rgba {
    int r, g, b, a;
};

Rgba pixelAt(const desktop::IconPixels& pixels, int x, int y) {
    const auto at = [&](int k) {
        // Rows are rowStride bytes apart, which may be more than width * 4. The cast keeps a
        // channel in 0 to 255: as a signed char, 0xe8 would read as -24 instead of 232.
        return static_cast<unsigned char>(pixels.rgba[y * pixels.rowStride + x * 4 + k]);
    };
    return {at(0), at(1), at(2), at(3)};
}

TEST(AppIcon, NotificationPixelsAreTheDrawnIcon) {
    const desktop::IconPixels pixels = iconPixels(48);
    ASSERT_EQ(pixels.width, 48);
    ASSERT_EQ(pixels.height, 48);
    ASSERT_GE(pixels.rowStride, 48 * 4);
    ASSERT_EQ(pixels.rgba.size(), pixels.rowStride * 48);
    // Outside the rounded corner: clear. Inside the badge, above the letters: its orange
    // (#e8590c), opaque and not premultiplied.
    EXPECT_EQ(pixelAt(pixels, 0, 0).a, 0);
    const Rgba badge = pixelAt(pixels, 24, 6);
    EXPECT_EQ(badge.a, 255);
    EXPECT_NEAR(badge.r, 0xe8, 2);
    EXPECT_NEAR(badge.g, 0x59, 2);
    EXPECT_NEAR(badge.b, 0x0c, 2);

    const QIcon icon = applicationIcon();
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(32).toImage().pixelColor(16, 3).name(), "#e8590c");
}

TEST(AppIcon, PixelsOnlyWhenTheNameFindsNoFile) {
    const QTemporaryDir dir;
    const std::filesystem::path data = dir.path().toStdString();
    EXPECT_TRUE(notificationIconFallback({data}).has_value());
    std::filesystem::create_directories(data / "icons/hicolor/scalable/apps");
    std::filesystem::copy_file(PROJECT_SOURCE_DIR "/app/icons/fernpaste.svg",
                               data / "icons/hicolor/scalable/apps/fernpaste.svg");
    // Same call and directory as before; only the copied file differs, so the answer must follow
    // what is on disk at each call.
    EXPECT_FALSE(notificationIconFallback({data}).has_value());
}

TEST(CommandLine, AnswersVersionAndHelpAndLeavesTheRestToQt) {
    struct Case {
        std::vector<const char*> args;
        // No value means the program goes on to start; otherwise this is the exit status, 0 for an
        // answer and 2 for a refusal.
        std::optional<int> status;
        const char* out; // a part of standard output that must be there
        const char* err;
    };
    const Case cases[] = {
        {{}, std::nullopt, "", ""},
        {{"--version"}, 0, "fernpaste 1.2.3 (relay https://relay.example.com)\n", ""},
        {{"--help"}, 0, "--version", ""},
        {{"-h"}, 0, "--help", ""},
        {{"--version", "--help"}, 2, "", "fernpaste: "},
        {{"--version", "extra"}, 2, "", "fernpaste: "},
        {{"-session", "1a2b3c", "--help"}, 2, "", "fernpaste: "},
        // Qt's own, and whatever else Qt may make of.
        {{"-platform", "offscreen"}, std::nullopt, "", ""},
        {{"-session", "1a2b3c"}, std::nullopt, "", ""},
        {{"--verbose"}, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(answerCommandLine(c.args, "1.2.3", "https://relay.example.com", out, err),
                  c.status);
        // An empty expected text is found at position 0 of any string, so "" proves nothing here.
        // That the other stream stays silent is checked by the last expectation.
        EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
        // Exactly one of the two streams speaks, and only when the program does not start.
        EXPECT_EQ(out.str().empty() && err.str().empty(), !c.status.has_value());
        EXPECT_FALSE(!out.str().empty() && !err.str().empty());
    }
}

} // namespace
} // namespace fernpaste::app
