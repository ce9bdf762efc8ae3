/*
 * Finds the per-user folders and the running program's own path, from the environment first and
 * from the system where that gives nothing usable. configHome falls back on homeDirectory, which
 * falls back on the account database. Failure comes back as an empty optional, so callers must
 * test the result before using it.
 */
#include "desktop/UserDirectories.h"

#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#if defined(__APPLE__)
#include <QCoreApplication>
#endif

namespace fernpaste::desktop {
namespace {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // Testing the first character also rejects an empty value, whose first character is the
    // terminator.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

} // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings live in buffer, so pw_dir is copied into a path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> configHome() {
    if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME")) {
        return config;
    }
    if (auto home = homeDirectory()) {
        return *home / ".config";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> runningExecutable() {
#if defined(__APPLE__)
    // Qt can tell the file path only once the application object exists.
    if (QCoreApplication::instance() == nullptr) {
        return std::nullopt;
    }
    const QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(path.toStdString());
#else
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    // The kernel marks a replaced or removed executable; such a path starts nothing at login.
    constexpr std::string_view deleted = " (deleted)";
    const std::string text = path.string();
    // The suffix alone proves nothing: a program really named "tool (deleted)" exists under that
    // path and is kept.
    if (text.ends_with(deleted) && !std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    return path;
#endif
}

} // namespace fernpaste::desktop
