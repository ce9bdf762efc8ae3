/*
 * Small file helpers for the desktop tests: a scratch folder tied to an object's lifetime, and
 * functions that read, write and list files by path. A test keeps the folder object alive while it
 * uses path(), since the destructor deletes the tree. A folder that could not be made leaves
 * path() empty.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace fernpaste::desktop::test {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fp-desktop-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so pattern has to be a
        // writable string and holds the real path afterwards.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // Two copies would both delete the same folder, so there is one owner.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            // Read-only folders left by a test must not stop the clean-up.
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(path_, ignored)) {
                // The iterator yields a folder before it descends into it, so the rights added
                // here are in place when it goes in.
                if (entry.is_directory(ignored)) {
                    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                                 std::filesystem::perm_options::add, ignored);
                }
            }
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::string out;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    if (std::FILE* const f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            out.append(buffer, n);
        }
        std::fclose(f);
    }
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    // Lists one level, not subfolders; a missing folder gives an empty set.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace fernpaste::desktop::test
