#pragma once

#include "relayd/http/ClientAddress.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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
    // Unknown-room lookups of the whole relay per minute; past it every such lookup waits.
    unsigned relayMissesPerMinute = 6000;
    std::size_t maxUploadBytes = 8U << 20U;
    std::size_t maxRooms = 1000;
    std::size_t maxStoredBytes = std::size_t{1} << 30U;
    std::size_t threads = 0; // accepted for old command lines; the relay runs one event loop
    // Admission: refused at once (503, or 429 for one client's share), never queued.
    std::size_t maxConnections = 20000;
    std::size_t maxStreams = 15000;
    std::size_t maxConnectionsPerClient = 256;
    std::size_t maxStreamsPerClient = 64;
    std::size_t maxRoomsPerClient = 100;
    std::size_t maxStoredPerClient = 64U << 20U;
    int listenBacklog = 4096;
    // Slow clients: the whole request head, the wait for the next request on a kept-alive
    // connection, and the lowest body rate in bytes per second.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds keepAliveIdle = std::chrono::seconds(5);
    std::size_t minBodyRate = 4096;
    // Request body bytes in memory at once, per client address and for the whole relay,
    // charged before a body is read; none: 8 and 64 times --max-upload.
    std::optional<std::size_t> clientBodyBytes;
    std::optional<std::size_t> maxBodyBytes;
    // How long an image's bytes stay after its room's keyed receiver took it whole, for a
    // retry; the record stays.
    std::chrono::milliseconds fetchedGrace = std::chrono::seconds(60);
    std::chrono::milliseconds stopTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds codeRest = std::chrono::hours(24);
    // A room takes uploads by its code alone this long after its creation; later only with
    // its upload key.
    std::chrono::milliseconds joinWindow = std::chrono::minutes(10);
    // Reads of a room that never locked to its read key are refused as well.
    bool requireKeys = false;
    // Peers whose X-Forwarded-For names the client (reverse proxies).
    std::vector<http::Cidr> trustProxy;
    // Rooms, limits and events on Redis ("redis://host:port" or "unix:/path"), shared by
    // every relayd that names the same Redis; empty: in this process only. A Redis Cluster
    // is found out by itself: the URL then names any one of its nodes.
    std::string redis;
    // A Redis command unanswered this long fails (503) and takes its connection down.
    std::chrono::milliseconds redisTimeout = std::chrono::seconds(3);
    // PEM certificate chain and private key: with both, the port speaks HTTPS only. Read
    // again on SIGHUP.
    std::string tlsCert;
    std::string tlsKey;
    bool weakEtag = false;
    bool testControl = false;
    bool exitWithStdin = false;
    // Listen on every interface and give phones the machine's LAN address in their links.
    bool lan = false;
    std::string lanAddress; // set by main for --lan: phones' links use it
};

struct HelpRequested {};
struct VersionRequested {};

// Options, a request for the usage text, or an error message.
std::variant<Options, HelpRequested, VersionRequested, std::string>
parseOptions(std::span<const char* const> args);

extern const char* const usageText;

} // namespace fernpaste::relayd
