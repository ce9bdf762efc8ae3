/*
 * Checks how a launch agent property list is made from earlier contents and an executable path.
 * Results are parsed back with libplist and compared by key and type, so formatting does not
 * matter. Most tests call the merge on strings in memory; the last one goes through files under a
 * made-up home folder. A fresh result must hold exactly four keys, while an existing dictionary
 * must keep its other entries and its RunAtLoad.
 */
#include "desktop/LaunchAgentPlist.h"

#include "tests/desktop/TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <plist/plist.h>

namespace fernpaste::desktop {
namespace {

using test::namesIn;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string exe = "/Applications/Fern Paste.app/Contents/MacOS/Fernpaste";

// Freeing a root frees its whole tree. Nodes fetched from a dictionary or an array still belong to
// it, so only roots and copies go into a Plist.
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Accepts both XML and binary, which libplist tells apart itself. If the bytes do not parse, root
// stays null and the result is empty.
Plist parse(const std::string& bytes) {
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return Plist(root);
}

std::string toXml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

// The length is needed because binary data holds zero bytes. The buffer belongs to libplist and
// goes back through its own free function once copied.
std::string toBinary(plist_t node) {
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out;
}

std::size_t keyCount(plist_t dict) {
    return plist_dict_get_size(dict);
}

// Empty if the key is missing or holds another type, so comparing with a text checks the type too.
// libplist hands out an allocated copy of the text, which the caller has to free.
std::optional<std::string> stringAt(plist_t dict, const char* key) {
    plist_t const node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out(value);
    std::free(value);
    return out;
}

// A missing key stays distinct from false, so expecting false also proves that the key is there as
// a real boolean.
std::optional<bool> boolAt(plist_t dict, const char* key) {
    plist_t const node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) {
        return std::nullopt;
    }
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// A single item that is not a string makes the whole result empty, so a damaged list cannot pass
// as a shorter one.
std::optional<std::vector<std::string>> argumentsOf(plist_t dict) {
    plist_t const array = plist_dict_get_item(dict, "ProgramArguments");
    if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        plist_t const item = plist_array_get_item(array, i);
        if (plist_get_node_type(item) != PLIST_STRING) {
            return std::nullopt;
        }
        char* value = nullptr;
        plist_get_string_val(item, &value);
        out.emplace_back(value);
        std::free(value);
    }
    return out;
}

// Parses a merge result, which must be an XML property list with a dictionary root.
Plist parseResult(const std::optional<std::string>& xml) {
    // The text is checked before parsing because parse would accept binary as well, and the result
    // has to be XML even when the input was binary.
    if (!xml || !xml->starts_with("<?xml")) {
        ADD_FAILURE() << "not XML: " << xml.value_or("(nothing)");
        return nullptr;
    }
    Plist root = parse(*xml);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        ADD_FAILURE() << "no dictionary: " << *xml;
        return nullptr;
    }
    return root;
}

// The count together with the four values rules out leftovers from earlier contents. The assertion
// ends only this helper, not the test that called it.
void expectOnlyTheFourKeys(const std::optional<std::string>& xml, const std::string& path) {
    const Plist root = parseResult(xml);
    ASSERT_TRUE(root);
    EXPECT_EQ(keyCount(root.get()), 4U);
    EXPECT_EQ(stringAt(root.get(), "Label"), "com.verdalune.fernpaste");
    EXPECT_EQ(argumentsOf(root.get()), std::vector<std::string>{path});
    EXPECT_EQ(boolAt(root.get(), "RunAtLoad"), true);
    EXPECT_EQ(boolAt(root.get(), "KeepAlive"), false);
}

// Ten keys: the four that the merge deals with, each set to something other than its default, and
// six of the user's own that cover integer, real, date, data, dictionary and array values. The
// escaped characters in LANG show whether text survives being read and written again.
const std::string userFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>someone.else</string>
	<key>ProgramArguments</key>
	<array><string>/old/path</string><string>--flag</string></array>
	<key>RunAtLoad</key>
	<false/>
	<key>KeepAlive</key>
	<true/>
	<key>Nice</key>
	<integer>-5</integer>
	<key>Ratio</key>
	<real>0.25</real>
	<key>When</key>
	<date>2020-01-02T03:04:05Z</date>
	<key>Blob</key>
	<data>AAEC/w==</data>
	<key>EnvironmentVariables</key>
	<dict><key>LANG</key><string>zh_CN.UTF-8 &amp; &lt;more&gt;</string></dict>
	<key>WatchPaths</key>
	<array><string>/a</string><integer>7</integer></array>
</dict>
</plist>
)";

// Everything the merge does not own, serialized, so that values and types compare exactly.
std::string othersOf(plist_t dict) {
    // Works on a copy, since removing keys would change the tree that the caller goes on checking.
    const Plist copy(plist_copy(dict));
    for (const char* key : {"Label", "ProgramArguments", "RunAtLoad", "KeepAlive"}) {
        if (plist_dict_get_item(copy.get(), key) != nullptr) {
            plist_dict_remove_item(copy.get(), key);
        }
    }
    return toXml(copy.get());
}

TEST(LaunchAgentPlistMerge, UserKeysAndRunAtLoadKeptInXmlAndBinary) {
    const Plist original = parse(userFile);
    ASSERT_TRUE(original);
    ASSERT_EQ(keyCount(original.get()), 10U);
    const std::string binary = toBinary(original.get());
    ASSERT_TRUE(binary.starts_with("bplist00"));

    for (const std::string& before : {userFile, binary}) {
        const Plist root = parseResult(mergeLaunchAgentPlist(before, exe));
        ASSERT_TRUE(root);
        EXPECT_EQ(stringAt(root.get(), "Label"), "com.verdalune.fernpaste");
        EXPECT_EQ(argumentsOf(root.get()), std::vector<std::string>{exe});
        // The user's false survives here, whereas KeepAlive goes from true to false. Still ten
        // keys means that nothing was added or lost.
        EXPECT_EQ(boolAt(root.get(), "RunAtLoad"), false);
        EXPECT_EQ(boolAt(root.get(), "KeepAlive"), false);
        EXPECT_EQ(keyCount(root.get()), 10U);
        EXPECT_EQ(othersOf(root.get()), othersOf(original.get()));
    }
}

TEST(LaunchAgentPlistMerge, RunAtLoadOfAnyTypeIsLeftAlone) {
    const Plist root = parseResult(mergeLaunchAgentPlist(
        "<plist><dict><key>RunAtLoad</key><string>later</string></dict></plist>", exe));
    ASSERT_TRUE(root);
    EXPECT_EQ(stringAt(root.get(), "RunAtLoad"), "later");
    // The string kept under RunAtLoad plus the three keys that the merge added.
    EXPECT_EQ(keyCount(root.get()), 4U);
}

TEST(LaunchAgentPlistMerge, AnythingButADictionaryStartsAfresh) {
    const Plist array = parse("<plist><array><string>x</string></array></plist>");
    ASSERT_TRUE(array);
    // No earlier file, an empty one, plain text, roots that are an array or a string, XML that
    // breaks off, and a binary header with nothing usable behind it. That header is given its
    // length because the zero bytes would otherwise end the string.
    const std::optional<std::string> befores[] = {
        std::nullopt,
        "",
        "hello, this is no property list",
        "<plist><array><string>x</string></array></plist>",
        toBinary(array.get()),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x</string>",
        std::string("bplist00\0\0\0\0", 12),
        "<plist><string>just text</string></plist>",
    };
    for (const auto& before : befores) {
        SCOPED_TRACE(testing::PrintToString(before));
        expectOnlyTheFourKeys(mergeLaunchAgentPlist(before, exe), exe);
    }
}

TEST(LaunchAgentPlistMerge, ExecutablePathSurvivesXml) {
    for (const std::string& path : {std::string("/Users/a b/Fern & <Paste>/\"x\"/图片"),
                                    std::string("/tmp/tab\tand\nnewline"), exe}) {
        expectOnlyTheFourKeys(mergeLaunchAgentPlist(std::nullopt, path), path);
    }
    // Paths that XML cannot carry unchanged give no result rather than a different path: invalid
    // UTF-8 and a zero byte are not allowed, and a parser turns a bare carriage return into a
    // newline. An empty path is refused too.
    for (const std::string& path : {std::string(), std::string("/tmp/\xff"),
                                    std::string("/tmp/cr\r"), std::string("/tmp/nul\0x", 10)}) {
        EXPECT_EQ(mergeLaunchAgentPlist(std::nullopt, path), std::nullopt);
    }
}

TEST(LaunchAgentPlistFile, CreatedThenRewrittenFromAnotherPlace) {
    const TempDir tmp;
    const std::filesystem::path home = tmp.path() / "home";
    const std::filesystem::path folder = home / "Library" / "LaunchAgents";
    const std::filesystem::path file = folder / "com.verdalune.fernpaste.plist";

    // The home folder does not exist yet, so the folders down to LaunchAgents have to be created
    // along the way.
    writeLaunchAgentPlist(home, exe);
    expectOnlyTheFourKeys(readFile(file), exe);

    writeFile(file, userFile);
    writeLaunchAgentPlist(home, "/Applications/Moved.app/Contents/MacOS/Fernpaste");
    const Plist root = parseResult(readFile(file));
    ASSERT_TRUE(root);
    EXPECT_EQ(argumentsOf(root.get()),
              std::vector<std::string>{"/Applications/Moved.app/Contents/MacOS/Fernpaste"});
    EXPECT_EQ(keyCount(root.get()), 10U);
    // Only the property list itself may remain in the folder, with no temporary file left from
    // either write.
    EXPECT_EQ(namesIn(folder), std::set<std::string>{file.filename().string()});

    // A regular file in place of Library: silently nothing.
    const std::filesystem::path blocked = tmp.path() / "blocked";
    std::filesystem::create_directories(blocked);
    writeFile(blocked / "Library", "x");
    writeLaunchAgentPlist(blocked, exe);
    EXPECT_EQ(readFile(blocked / "Library"), "x");
}

} // namespace
} // namespace fernpaste::desktop
