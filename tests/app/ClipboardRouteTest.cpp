/*
 * Checks which clipboard route is picked for a combination of session features, and that a
 * pasteboard without a route reports failure.
 */
#include "app/ClipboardRoute.h"

#include <gtest/gtest.h>

namespace fernpaste::app {
namespace {

// Data control wins over X11 when both exist on Wayland: {true, true, true} gives DataControl, and
// dropping dataControl gives XWayland.
TEST(ClipboardRouteTest, EachSessionGetsTheRoadThatCanSetItsClipboard) {
    const struct {
        bool wayland, dataControl, x11;
        ClipboardRoute route;
    } cases[] = {
        {false, false, true, ClipboardRoute::X11},
        {true, true, true, ClipboardRoute::DataControl}, // sway, KWin: even with XWayland
        {true, true, false, ClipboardRoute::DataControl},
        {true, false, true, ClipboardRoute::XWayland}, // GNOME
        {true, false, false, ClipboardRoute::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pickClipboardRoute(c.wayland, c.dataControl, c.x11), c.route)
            << c.wayland << c.dataControl << c.x11;
}

// Failure shows in the return value of both writes, not as an exception.
TEST(ClipboardRouteTest, WithoutARouteEveryWriteFails) {
    const auto pasteboard = makePasteboard({ClipboardRoute::None, nullptr});
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    EXPECT_FALSE(pasteboard->writePNG(png));
    EXPECT_FALSE(pasteboard->writeText("https://h/1"));
}

} // namespace
} // namespace fernpaste::app
