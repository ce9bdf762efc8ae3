/*
 * Builds the launch agent property list for an executable through libplist and stores it on disk.
 * writeLaunchAgentPlist reads the present file and passes its bytes to mergeLaunchAgentPlist,
 * which parses them into a dictionary, sets the keys that decide what is launched and turns the
 * tree back into XML. The root node and the XML text are C allocations, so both sit in unique_ptrs
 * whose deleters call the library's own free functions.
 */
#include "desktop/LaunchAgentPlist.h"

#include "desktop/AtomicFile.h"
#include "desktop/DesktopEntry.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <system_error>

namespace fernpaste::desktop {
namespace {

constexpr std::size_t maxPlistBytes = 1 << 20;

struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

struct XmlFree {
    void operator()(char* xml) const { plist_to_xml_free(xml); }
};

// XML 1.0 cannot carry other control characters, and a carriage return would come back as a
// line feed.
bool fitsXmlText(std::string_view text) {
    for (const char c : text) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and
        // fall below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n') {
            return false;
        }
    }
    return isValidUtf8(text);
}

Plist parseDict(const std::optional<std::string>& bytes) {
    // The parser takes a 32-bit length, so a larger size would be cut short by the cast below.
    if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
    // Taken over before the type check, so that a root that is no dictionary is freed on the early
    // return.
    Plist owned(root);
    if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) {
        return nullptr;
    }
    return owned;
}

} // namespace

std::optional<std::string> mergeLaunchAgentPlist(const std::optional<std::string>& current,
                                                 std::string_view executable) {
    if (executable.empty() || !fitsXmlText(executable)) {
        return std::nullopt;
    }
    Plist dict = parseDict(current);
    if (!dict) {
        dict.reset(plist_new_dict());
    }
    plist_t const root = dict.get();
    // plist_dict_set_item takes ownership of the new node and frees the one it replaces.
    plist_dict_set_item(root, "Label", plist_new_string("com.verdalune.fernpaste"));
    plist_t const arguments = plist_new_array();
    // A string_view need not end in a null byte, hence the temporary string.
    plist_array_append_item(arguments, plist_new_string(std::string(executable).c_str()));
    plist_dict_set_item(root, "ProgramArguments", arguments);
    // A RunAtLoad already in the file, even false, is left as it stands.
    if (plist_dict_get_item(root, "RunAtLoad") == nullptr) {
        plist_dict_set_item(root, "RunAtLoad", plist_new_bool(1));
    }
    plist_dict_set_item(root, "KeepAlive", plist_new_bool(0));

    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    const std::unique_ptr<char, XmlFree> owned(xml);
    if (!owned || length == 0) {
        return std::nullopt;
    }
    return std::string(owned.get(), length);
}

void writeLaunchAgentPlist(const std::filesystem::path& home, std::string_view executable) {
    const std::filesystem::path folder = home / "Library" / "LaunchAgents";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path file = folder / launchAgentFileName;
    const std::optional<std::string> merged =
        mergeLaunchAgentPlist(readSmallRegularFile(file, maxPlistBytes), executable);
    // When the merge yields nothing, the existing file stays untouched.
    if (merged) {
        writeFileAtomically(file, *merged);
    }
}

} // namespace fernpaste::desktop
