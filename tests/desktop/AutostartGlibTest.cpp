#include "desktop/AutostartEntry.h"
#include "tests/desktop/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fernpaste::desktop {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// What a session manager does with the entry at login: GLib reads it and starts the program.
// The program is a script that records the path it was started as. No path here holds a '%':
// GLib looks the program up before undoing %%, so it refuses such an entry (unescaped, it drops
// the % codes instead); the unquoting test covers %% against the format's own rules.
TEST(AutostartEntryUnderGlib, StartsExactlyTheExecutableWhateverItsPath) {
    const std::string folders[] = {
        "plain",
        "with space",
        "q\"uote d$ollar b`ack b\\ack",
        "single'quote & (sub); | > < ~ * ? #",
        "new\nline\ttab",
        "图片 · …",
    };
    for (const std::string& name : folders) {
        SCOPED_TRACE(name);
        const TempDir tmp;
        const std::filesystem::path folder = tmp.path() / name;
        std::filesystem::create_directories(folder);
        const std::filesystem::path program = folder / "fern paste";
        writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/started-as\"\n");
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

        const std::filesystem::path config = tmp.path() / "config";
        writeAutostartEntry(config, program.string());
        const std::filesystem::path entry = config / "autostart" / autostartFileName;
        const std::string command =
            "/usr/bin/python3 " FP_LAUNCH_WITH_GLIB " '" + entry.string() + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << readFile(entry);
        ASSERT_EQ(WEXITSTATUS(status), 0) << readFile(entry);
        EXPECT_EQ(readFile(folder / "started-as"), program.string()) << readFile(entry);
    }
}

} // namespace
} // namespace fernpaste::desktop
