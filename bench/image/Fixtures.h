#pragma once
// Benchmark inputs made on the spot with libvips: photo-like noise, a screenshot, damage.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fernpaste::image::bench {

struct Fixture {
    std::string name;
    std::filesystem::path file;
    // Slow peers get one run on these (bombs, damage).
    bool hostile = false;
};

// Writes every fixture into `directory`; HEIC only when libvips can encode it.
std::vector<Fixture> makeFixtures(const std::filesystem::path& directory);

} // namespace fernpaste::image::bench
