/*
 * Tests the desktop entry that starts the program at login, in three layers. The merge from old
 * text and executable path to new text is checked first, on exact strings, then writing the result
 * into a temporary configuration folder, and last finding that folder through HOME and
 * XDG_CONFIG_HOME. Where the Exec line itself matters, execOf() takes it from the entry and
 * parseExec() splits it into arguments, which must be just the path. The merged text must keep
 * what the user edited, and a write that fails must leave no stray files.
 */
#include "desktop/AutostartEntry.h"

#include "desktop/DesktopEntry.h"
#include "desktop/LaunchAgent.h"
#include "tests/desktop/ExecLine.h"
#include "tests/desktop/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fernpaste::desktop {
namespace {

using test::namesIn;
using test::parseExec;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string exe = "/opt/fern paste/bin/fernpaste";

// Compared byte for byte, so the order of the keys counts, too. It is the result both when there
// is no file and when the old text cannot be read as an entry.
const std::string freshEntry = "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Fernpaste\n"
                               "Exec=\"/opt/fern paste/bin/fernpaste\"\n"
                               "Icon=fernpaste\n"
                               "Comment=手机图片自动写入剪贴板\n"
                               "X-GNOME-Autostart-enabled=true\n";

// The value of the one Exec key in [Desktop Entry], read through the entry parser.
std::optional<std::string> execOf(const std::string& entry) {
    std::optional<std::string> value;
    std::string group;
    std::size_t start = 0;
    while (start < entry.size()) {
        // Without a final newline `end` is npos; substr() then takes the rest and `start` moves to
        // the size, which ends the loop.
        const std::size_t end = entry.find('\n', start);
        const std::string line = entry.substr(start, end - start);
        start = end == std::string::npos ? entry.size() : end + 1;
        if (line.starts_with('[')) {
            // The whole header line is kept, so an Exec under [Desktop Action extra] is not taken
            // for the main one.
            group = line;
        } else if (group == "[Desktop Entry]" && line.starts_with("Exec=")) {
            // A second Exec makes the value ambiguous and yields nothing, so the tests that use it
            // fail.
            if (value) {
                return std::nullopt;
            }
            value = line.substr(5);
        }
    }
    return value;
}

TEST(AutostartMerge, BeforeAndAfter) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    // Apart from the absent file, the cases up to the missing trailing newline are valid entries
    // edited in place; from the empty file on, the old text is replaced as a whole. In the user's
    // entry Type=Link becomes Application on its own line, the false flag stays, and the missing
    // Icon and Comment follow the last key. The NUL case passes the length 25, as a plain literal
    // would end at the NUL after 22 bytes.
    const Case cases[] = {
        {"absent", std::nullopt, freshEntry},
        {"user's entry: set keys replaced in place, flag off and all else kept",
         "# managed by hand\n"
         "[Desktop Entry]\n"
         "Name=Old\n"
         "Name[de]=Alt\n"
         "Type=Link\n"
         "Exec=/usr/bin/old %u\n"
         "  Hidden = true\n"
         "X-GNOME-Autostart-enabled=false\n"
         "\n"
         "# actions follow\n"
         "[Desktop Action extra]\n"
         "Exec=/usr/bin/other\n",
         "# managed by hand\n"
         "[Desktop Entry]\n"
         "Name=Fernpaste\n"
         "Name[de]=Alt\n"
         "Type=Application\n"
         "Exec=\"/opt/fern paste/bin/fernpaste\"\n"
         "  Hidden = true\n"
         "X-GNOME-Autostart-enabled=false\n"
         "Icon=fernpaste\n"
         "Comment=手机图片自动写入剪贴板\n"
         "\n"
         "# actions follow\n"
         "[Desktop Action extra]\n"
         "Exec=/usr/bin/other\n"},
        {"missing keys go after the group's last key, before the next group's comment",
         "[Desktop Entry]\n"
         "Comment=mine\n"
         "\n"
         "# second\n"
         "[X-Other]\n"
         "Type=kept\n",
         "[Desktop Entry]\n"
         "Comment=手机图片自动写入剪贴板\n"
         "Type=Application\n"
         "Name=Fernpaste\n"
         "Exec=\"/opt/fern paste/bin/fernpaste\"\n"
         "Icon=fernpaste\n"
         "X-GNOME-Autostart-enabled=true\n"
         "\n"
         "# second\n"
         "[X-Other]\n"
         "Type=kept\n"},
        {"spaces around = are read, a flag of any value is kept",
         "[Desktop Entry]\nX-GNOME-Autostart-enabled = no\r\nExec = x\n",
         "[Desktop Entry]\nX-GNOME-Autostart-enabled = no\r\nExec=\"/opt/fern "
         "paste/bin/fernpaste\"\nType=Application\nName=Fernpaste\nIcon=fernpaste\n"
         "Comment=手机图片自动写入剪贴板\n"},
        {"no trailing newline", "[Desktop Entry]\r\nType=Application",
         "[Desktop Entry]\r\nType=Application\nName=Fernpaste\n"
         "Exec=\"/opt/fern paste/bin/fernpaste\"\nIcon=fernpaste\n"
         "Comment=手机图片自动写入剪贴板\nX-GNOME-Autostart-enabled=true\n"},
        {"empty file", "", freshEntry},
        {"text that is no entry", "hello world\n", freshEntry},
        {"key before any group", "Exec=/evil\n[Desktop Entry]\n", freshEntry},
        {"no [Desktop Entry] group", "[Other]\nExec=/evil\n", freshEntry},
        {"repeated key", "[Desktop Entry]\nExec=/a\nExec=/b\n", freshEntry},
        {"repeated group", "[Desktop Entry]\nName=a\n[Desktop Entry]\nExec=/b\n", freshEntry},
        {"open group header", "[Desktop Entry\nName=a\n", freshEntry},
        {"bad key", "[Desktop Entry]\nNa me=a\n", freshEntry},
        {"not UTF-8", "[Desktop Entry]\nName=\xff\n", freshEntry},
        {"NUL byte", std::string("[Desktop Entry]\nName=a\0b\n", 25), freshEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeAutostartEntry(c.before, exe), c.after);
    }
}

// The paths hold characters that mean something in an Exec value or in the file itself. The one
// with line breaks would add a second Exec and a second group if written raw.
TEST(AutostartMerge, ExecRunsExactlyTheExecutable) {
    const std::string paths[] = {
        "/opt/fern paste/bin/fernpaste",
        "/tmp/a\"b$c`d\\e%f%%g/fern paste",
        "/tmp/\\\\\\\"/x",
        "/tmp/%u %F/x",
        "/tmp/'single' & (sub) ; | > < ~ * ? #/x",
        "/tmp/line\nExec=/evil\n[Desktop Entry]/x",
        "/tmp/tab\there\rcr/x",
        "/tmp/图片 · …/fernpaste",
        " /leading space",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::optional<std::string> entry = mergeAutostartEntry(std::nullopt, path);
        ASSERT_TRUE(entry);
        const std::optional<std::string> exec = execOf(*entry);
        ASSERT_TRUE(exec) << *entry;
        EXPECT_EQ(parseExec(*exec), std::vector<std::string>{path}) << *exec;
        // The written entry must read back as a valid one that keeps the path.
        EXPECT_EQ(mergeAutostartEntry(*entry, path), *entry);
    }
}

// The empty path, broken UTF-8, a bell and a NUL are refused, whereas tab, line feed and carriage
// return pass in the test above. The refusal comes from the path alone: a valid old entry does not
// change it.
TEST(AutostartMerge, PathsNoEntryCanCarryWriteNothing) {
    for (const std::string& path : {std::string(), std::string("/tmp/\xc3(x"),
                                    std::string("/tmp/bell\a"), std::string("/tmp/nul\0x", 10)}) {
        EXPECT_EQ(mergeAutostartEntry(std::nullopt, path), std::nullopt);
        EXPECT_EQ(mergeAutostartEntry(freshEntry, path), std::nullopt);
    }
}

TEST(Utf8, StrictDecoding) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Some false rows sit at the very edges of the encoding: ED A0 80 would be U+D800, the first
    // surrogate, and F4 90 80 80 would be U+110000, one past the last code point.
    const Case cases[] = {
        {"plain", true},
        {"图片 · …", true},
        {"\xf0\x9f\x93\xb7", true},      // U+1F4F7
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong '/'
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xe4\xb8", false},             // cut short
        {"\x80", false},                 // stray continuation
        {"\xf8\x88\x80\x80\x80", false}, // five-byte form
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

class AutostartFile : public testing::Test {
protected:
    // Declared first, as the paths below are built from it in declaration order. They are only
    // names at this point; the folders have to be made by the code under test or by the test.
    TempDir tmp;
    std::filesystem::path config = tmp.path() / "config";
    std::filesystem::path folder = config / "autostart";
    std::filesystem::path file = folder / "com.verdalune.fernpaste.desktop";
};

TEST_F(AutostartFile, CreatesFoldersThenFollowsTheExecutableAndKeepsUserEdits) {
    writeAutostartEntry(config, exe);
    EXPECT_EQ(readFile(file), freshEntry);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);

    // The user switches it off and makes the file private; a launch from elsewhere keeps both.
    std::string edited = freshEntry;
    edited.replace(edited.find("=true"), 5, "=false");
    writeFile(file, edited + "X-Mine=1\n");
    ::chmod(file.c_str(), 0600);
    // Only Exec may change here: the flag, the added key and the mode 0600 belong to the user.
    writeAutostartEntry(config, "/usr/local/bin/fernpaste");
    EXPECT_EQ(readFile(file), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Fernpaste\n"
                              "Exec=\"/usr/local/bin/fernpaste\"\n"
                              "Icon=fernpaste\n"
                              "Comment=手机图片自动写入剪贴板\n"
                              "X-GNOME-Autostart-enabled=false\n"
                              "X-Mine=1\n");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{file.filename().string()});
}

TEST_F(AutostartFile, WhatIsNoRegularFileIsReplacedWithoutHanging) {
    std::filesystem::create_directories(folder);
    // Opening a FIFO for reading waits for a writer, and none comes, so code that just opened the
    // path would hang here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    writeAutostartEntry(config, exe);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(readFile(file), freshEntry);
}

TEST_F(AutostartFile, FailuresAreSilentAndLeaveNoTemporaryFiles) {
    // A folder in the file's place: it can be neither read nor replaced.
    std::filesystem::create_directories(file);
    writeAutostartEntry(config, exe);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(namesIn(folder), std::set<std::string>{file.filename().string()});

    // A regular file where the configuration folder should be: nothing can be created below it.
    const std::filesystem::path blocked = tmp.path() / "blocked";
    // The parent of the configuration folder is a file, so creating the folders fails; the file
    // must keep its text.
    writeFile(blocked, "x");
    writeAutostartEntry(blocked / "config", exe);
    EXPECT_EQ(readFile(blocked), "x");
}

TEST_F(AutostartFile, ReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root; the other failure cases still ran";
    }
    std::filesystem::create_directories(folder);
    writeFile(file, "[Desktop Entry]\nExec=/old\n");
    ::chmod(folder.c_str(), 0555);
    // Only the folder is closed to writing, so text put straight into the file would still get
    // through; the old text shows that this is not done. The folder's mode goes back afterwards so
    // that the temporary folder can be removed.
    writeAutostartEntry(config, exe);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(readFile(file), "[Desktop Entry]\nExec=/old\n");
    EXPECT_EQ(namesIn(folder), std::set<std::string>{file.filename().string()});
}

// enableLaunchAtLogin reads the environment; the variables are put back afterwards.
class EnvironmentVariable {
public:
    // The old value is copied before set(), because setenv may overwrite what getenv pointed to.
    // The name is kept as a pointer and must outlive the object, as the literals here do.
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
    // With no old value set() removes the variable again, so unset and empty stay distinct.
    ~EnvironmentVariable() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(EnableLaunchAtLogin, WritesTheRunningExecutableWhereTheConfigurationLives) {
    struct Case {
        const char* name;
        std::optional<std::string> xdgConfigHome; // relative to the temp folder unless absolute
        std::string expectedFolder;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", "/xdg", "xdg/autostart"},
        {"XDG_CONFIG_HOME unset", std::nullopt, "home/.config/autostart"},
        {"XDG_CONFIG_HOME empty", "", "home/.config/autostart"},
        {"XDG_CONFIG_HOME relative is ignored", "relative", "home/.config/autostart"},
    };
    // The link names the running program, here the test binary, so that path is expected in Exec
    // rather than `exe`.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir tmp;
        std::optional<std::string> xdg = c.xdgConfigHome;
        // Absolute values move below the temporary folder: "/xdg" becomes its path plus /xdg.
        // Empty and relative ones are passed as they are, since they are what is being tested.
        if (xdg && xdg->starts_with('/')) {
            xdg = tmp.path().string() + *xdg;
        }
        const EnvironmentVariable home("HOME", (tmp.path() / "home").string());
        const EnvironmentVariable config("XDG_CONFIG_HOME", xdg);
        enableLaunchAtLogin();
        const std::filesystem::path file =
            tmp.path() / c.expectedFolder / "com.verdalune.fernpaste.desktop";
        const std::optional<std::string> exec = execOf(readFile(file));
        ASSERT_TRUE(exec);
        EXPECT_EQ(parseExec(*exec), std::vector<std::string>{self});
        // A relative value taken at its word would create this folder in the working directory.
        EXPECT_FALSE(std::filesystem::exists("relative"));
    }
}

} // namespace
} // namespace fernpaste::desktop
