/*
 * Checks when an icon name counts as installed by laying out small data folders and asking
 * iconNameResolves about them. Each case in the table gets a fresh folder holding at most one
 * file, so the answer depends on that path alone.
 */
#include "desktop/IconTheme.h"

#include "tests/desktop/TempDir.h"

#include <gtest/gtest.h>

namespace fernpaste::desktop {
namespace {

using test::TempDir;
using test::writeFile;

TEST(IconTheme, NameResolvesOnlyToAnInstalledFileOfThatName) {
    struct Case {
        const char* name;
        const char* file; // under the second data folder; nullptr for none
        bool resolves;
    };
    const Case cases[] = {
        {"scalable in hicolor", "icons/hicolor/scalable/apps/fernpaste.svg", true},
        {"one size in hicolor", "icons/hicolor/48x48/apps/fernpaste.png", true},
        {"legacy pixmaps", "pixmaps/fernpaste.xpm", true},
        {"nothing installed", nullptr, false},
        {"another program's icon", "icons/hicolor/48x48/apps/other.png", false},
        {"not in an apps folder", "icons/hicolor/48x48/fernpaste.png", false},
        {"a theme other than hicolor", "icons/Adwaita/48x48/apps/fernpaste.png", false},
        {"a folder of that name", "icons/hicolor/48x48/apps/fernpaste.png/x", false},
        {"an unknown format", "icons/hicolor/48x48/apps/fernpaste.ico", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir tmp;
        if (c.file != nullptr) {
            const std::filesystem::path file = tmp.path() / "system" / c.file;
            // For the folder case the parent is fernpaste.png itself, so that name becomes a
            // directory holding x and must not count as an icon.
            std::filesystem::create_directories(file.parent_path());
            writeFile(file, "icon");
        }
        // The first folder does not exist: a missing folder is skipped, not an end.
        EXPECT_EQ(iconNameResolves("fernpaste", {tmp.path() / "none", tmp.path() / "system"}),
                  c.resolves);
    }

    const TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "pixmaps");
    writeFile(tmp.path() / "pixmaps" / "x.png", "icon");
    // A name must be a single file name. Simply joined to the pixmaps folder, "../pixmaps/x" would
    // lead back to the x.png just written, and "pixmaps/x" would reach it from the data folder.
    for (const char* name : {"", "..", "../pixmaps/x", "pixmaps/x"}) {
        EXPECT_FALSE(iconNameResolves(name, {tmp.path(), tmp.path() / "icons"})) << name;
    }
}

} // namespace
} // namespace fernpaste::desktop
