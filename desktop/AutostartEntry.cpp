#include "desktop/AutostartEntry.h"

#include "desktop/AtomicFile.h"
#include "desktop/DesktopEntry.h"

#include <system_error>

namespace fernpaste::desktop {
namespace {

constexpr std::string_view group = "Desktop Entry";
// Far beyond any hand-written entry; a larger file is treated as unreadable.
constexpr std::size_t maxEntryBytes = 1 << 20;

} // namespace

std::optional<std::string> mergeAutostartEntry(const std::optional<std::string>& current,
                                               std::string_view executable) {
    const std::optional<std::string> exec = execValueForProgram(executable);
    if (!exec) {
        return std::nullopt;
    }
    std::optional<DesktopEntryFile> entry;
    if (current) {
        entry = DesktopEntryFile::parse(*current);
    }
    if (!entry) {
        entry = DesktopEntryFile::fresh();
    }
    entry->set(group, "Type", "Application");
    entry->set(group, "Name", "Fernpaste");
    entry->set(group, "Exec", *exec);
    // Session settings list the entry with these, as they do installed programs.
    entry->set(group, "Icon", "fernpaste");
    entry->set(group, "Comment", "手机图片自动写入剪贴板");
    // The user's choice to switch it off survives every launch.
    if (!entry->has(group, "X-GNOME-Autostart-enabled")) {
        entry->set(group, "X-GNOME-Autostart-enabled", "true");
    }
    return entry->serialize();
}

void writeAutostartEntry(const std::filesystem::path& configHome, std::string_view executable) {
    const std::filesystem::path folder = configHome / "autostart";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path file = folder / autostartFileName;
    const std::optional<std::string> merged =
        mergeAutostartEntry(readSmallRegularFile(file, maxEntryBytes), executable);
    if (merged) {
        writeFileAtomically(file, *merged);
    }
}

} // namespace fernpaste::desktop
