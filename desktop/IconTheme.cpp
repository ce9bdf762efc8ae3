#include "desktop/IconTheme.h"

#include "desktop/UserDirectories.h"

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

namespace fernpaste::desktop {
namespace {

constexpr std::array<std::string_view, 3> extensions = {".png", ".svg", ".xpm"};

bool hasIconFile(const std::filesystem::path& folder, std::string_view name) {
    std::error_code ignored;
    for (const std::string_view extension : extensions) {
        const std::filesystem::path file = folder / (std::string(name) + std::string(extension));
        if (std::filesystem::is_regular_file(file, ignored)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool iconNameResolves(std::string_view name, const std::vector<std::filesystem::path>& dataDirs) {
    // A name with a separator is a path, which is not what the server is sent.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return false;
    }
    std::error_code ignored;
    for (const std::filesystem::path& data : dataDirs) {
        if (hasIconFile(data / "pixmaps", name)) {
            return true;
        }
        // hicolor/<size>/<context>/: the sizes a theme declares are not read; any folder with
        // the file is one a server would search when the theme lists it, which installers do.
        const std::filesystem::path theme = data / "icons" / "hicolor";
        for (std::filesystem::directory_iterator size(theme, ignored), end; size != end;
             size.increment(ignored)) {
            if (hasIconFile(size->path() / "apps", name)) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::filesystem::path> dataDirectories() {
    std::vector<std::filesystem::path> dirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && home[0] == '/') {
        dirs.emplace_back(home);
    } else if (const auto user = homeDirectory()) {
        dirs.push_back(*user / ".local" / "share");
    }
    const char* system = std::getenv("XDG_DATA_DIRS");
    std::string_view list =
        system != nullptr && system[0] != '\0' ? system : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (entry.starts_with('/')) {
            dirs.emplace_back(entry);
        }
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return dirs;
}

} // namespace fernpaste::desktop
