#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace fernpaste::relayd {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string publicOrigin; // empty: http://HOST:PORT as bound
    std::chrono::milliseconds keepAlive = std::chrono::seconds(15);
    std::optional<std::chrono::milliseconds> archiveDelay; // none: no archive simulation
    bool archiveFails = false;
    std::chrono::milliseconds roomIdle = std::chrono::hours(1);
    unsigned sessionsPerMinute = 60;
    unsigned uploadsPerMinute = 120;
    unsigned missesPerMinute = 120; // requests for rooms that do not exist
    std::size_t maxUploadBytes = 8U << 20U;
    std::size_t maxRooms = 1000;
    std::size_t maxStoredBytes = std::size_t{1} << 30U;
    std::size_t threads = 64;
    bool weakEtag = false;
    bool testControl = false;
    bool exitWithStdin = false;
    // Listen on every interface and give phones the machine's LAN address in their links.
    bool lan = false;
    std::string lanAddress; // set by main for --lan: phones' links use it
};

struct HelpRequested {};

// Options, a request for the usage text, or an error message.
std::variant<Options, HelpRequested, std::string> parseOptions(std::span<const char* const> args);

extern const char* const usageText;

} // namespace fernpaste::relayd
