/*
 * Turns the command line into an Options value, a help or version request, or an error text.
 * parseOptions goes through the arguments once from left to right: switches that stand alone are
 * matched first, and the other names take the argument after them as their value. parseInteger and
 * parseSeconds accept a value only as a whole, and the branch for an option adds its own range.
 * The first problem, or a help or version request, ends the parse at once, so later arguments are
 * not looked at. A rule that spans several options waits until the loop is over.
 */
#include "relayd/Options.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace fernpaste::relayd {

// A raw string, printed with the line breaks and spaces it has here. The defaults it quotes are
// written by hand and must be changed together with the initializers in Options: 8388608 for
// --max-upload, for instance, is 8U << 20U there.
const char* const usageText =
    R"(usage: relayd [options]
  --host HOST             address to listen on (default 127.0.0.1)
  --port PORT             port, 0 for an ephemeral one (default 8787)
  --public-origin URL     origin phones reach this relay at, used in pairing and hosted
                          links (default http://HOST:PORT, https:// with --tls-cert)
  --tls-cert PATH         serve HTTPS only, with this PEM certificate chain (needs
                          --tls-key; both are read again on SIGHUP)
  --tls-key PATH          the PEM private key of --tls-cert
  --lan                   listen on every interface and give phones this machine's LAN
                          address (plain http: anyone on the network can reach it)
  --keepalive SECONDS     keep-alive comment interval on event streams (default 15)
  --archive-delay SECONDS simulate archiving each image after this delay (default off)
  --archive-fail          the simulated archive fails instead of completing
  --room-idle SECONDS     rooms expire after this idle time (default 3600)
  --session-rate N        room creations per minute per client address (0: no limit; 60)
  --upload-rate N         uploads per minute per client address (0: no limit; 120)
  --miss-rate N           requests for unknown rooms per minute per address (0: no limit; 120)
  --relay-miss-rate N     unknown-room lookups per minute for the whole relay; past it
                          each waits a second (0: no limit; 6000)
  --max-upload BYTES      largest accepted image (default 8388608)
  --max-rooms N           rooms held at once (default 1000)
  --max-stored BYTES      memory for stored images (default 1073741824)
  --max-connections N     open connections at once (default 20000)
  --max-streams N         open event streams at once (default 15000)
  --client-connections N  open connections per client address (0: no limit; 256)
  --client-streams N      open event streams per client address (0: no limit; 64)
  --client-rooms N        live rooms per client address (0: no limit; 100)
  --client-stored BYTES   stored image bytes per client address (0: no limit; 67108864)
  --backlog N             listen backlog (default 4096, capped by the kernel)
  --head-timeout SECONDS  deadline for a whole request head (default 10)
  --idle-timeout SECONDS  idle keep-alive connections close after this (default 5)
  --min-body-rate BYTES   slowest accepted request body, bytes per second over any 10 s
                          (default 4096)
  --client-body-bytes BYTES  request body bytes held at once per client address, charged
                          before a body is read (0: no limit; default 8 x --max-upload)
  --max-body-bytes BYTES  request body bytes held at once by the whole relay (0: no
                          limit; default 64 x --max-upload)
  --fetched-grace SECONDS an image's bytes go this long after the room's keyed receiver
                          took it whole; its record stays (default 60)
  --stop-timeout SECONDS  on SIGTERM, requests under way get this long (default 5)
  --code-rest SECONDS     a code is not handed out again this soon (default 86400)
  --redis URL             keep rooms, limits and events on Redis (redis://HOST:PORT or
                          unix:/PATH), shared with every relayd on the same Redis; on
                          a Redis Cluster, any one of its nodes
  --redis-timeout SECONDS a Redis command unanswered this long answers 503 (default 3)
  --threads N             ignored; the relay serves every connection from one event loop
  --trust-proxy CIDR...   peers whose X-Forwarded-For names the client (repeatable,
                          comma-separated or several blocks after the option)
  --join-window SECONDS   a room takes uploads by its code alone this long after its
                          creation, later only with its upload key (default 600)
  --require-keys          reads of a room need its read key even before it locked
  --weak-etag             send weak entity tags (W/"...")
  --test-control          enable the /_test/ endpoints that inject faults
  --exit-with-stdin       exit when standard input reaches its end
  --version               print the version and exit
)";

namespace {

// Reads the whole text as a decimal number. from_chars skips no spaces and takes no plus sign, and
// it reports a number too large for T; the test of ptr refuses "80x", where it stops early. With
// an unsigned T a minus sign is refused too, so those options need no check for negatives. out may
// already be changed when this returns false.
template <typename T> bool parseInteger(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// Takes fractions and rounds to whole milliseconds: "0.25" gives 250, and "0.0004" gives 0.
// Callers that need a positive time therefore test the rounded result, not the text. Zero itself
// is accepted here.
bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
    double seconds = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    // from_chars also reads "inf" and "nan", and a NaN would pass both range comparisons, hence
    // isfinite. The upper bound of 1e9 seconds keeps the product at 1e12 milliseconds, well within
    // what llround can return.
    if (ec != std::errc{} || ptr != end || text.empty() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 1e9) {
        return false;
    }
    out = std::chrono::milliseconds(std::llround(seconds * 1000.0));
    return true;
}

} // namespace

// args starts with the first real argument, without the program's name, since args[0] is already
// matched as an option. Where an option with a single value is repeated, the last one wins;
// --trust-proxy adds to its list instead.
std::variant<Options, HelpRequested, VersionRequested, std::string>
parseOptions(std::span<const char* const> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view name = args[i];
        if (name == "--help" || name == "-h") {
            return HelpRequested{};
        }
        if (name == "--version") {
            return VersionRequested{};
        }
        if (name == "--archive-fail") {
            options.archiveFails = true;
            continue;
        }
        if (name == "--weak-etag") {
            options.weakEtag = true;
            continue;
        }
        if (name == "--test-control") {
            options.testControl = true;
            continue;
        }
        if (name == "--require-keys") {
            options.requireKeys = true;
            continue;
        }
        if (name == "--lan") {
            options.lan = true;
            continue;
        }
        if (name == "--exit-with-stdin") {
            options.exitWithStdin = true;
            continue;
        }
        // Past this point a name needs a value. A last argument without one may be a known option
        // or a misspelt one, and the names have not been compared yet, so the message covers both.
        if (i + 1 >= args.size()) {
            return "unknown option or missing value: " + std::string(name);
        }
        // Moves i onto the value, so the loop's own step then goes to the next name. The value is
        // taken as it stands, even if it begins with dashes.
        const std::string_view value = args[++i];
        // Branches that have nothing to check leave this true; the others put their verdict here
        // for the shared test after the chain.
        bool ok = true;
        if (name == "--host") {
            options.host = value;
            ok = !value.empty();
        } else if (name == "--port") {
            // The port is an int, so -1 and 70000 both parse and are then refused by the range. 0
            // stays allowed, as it asks for an ephemeral port.
            ok = parseInteger(value, options.port) && options.port >= 0 && options.port <= 65535;
        } else if (name == "--public-origin") {
            options.publicOrigin = value;
            // Strips every trailing slash, not just one. A value of slashes alone ends up empty,
            // which means the same as not giving the option.
            while (!options.publicOrigin.empty() && options.publicOrigin.back() == '/') {
                options.publicOrigin.pop_back();
            }
        } else if (name == "--keepalive") {
            ok = parseSeconds(value, options.keepAlive) && options.keepAlive.count() > 0;
        } else if (name == "--archive-delay") {
            // emplace sets the optional before the text is parsed, so a delay of 0 is still a
            // delay and differs from leaving the option out, which turns the simulation off.
            ok = parseSeconds(value, options.archiveDelay.emplace());
        } else if (name == "--room-idle") {
            ok = parseSeconds(value, options.roomIdle) && options.roomIdle.count() > 0;
        } else if (name == "--session-rate") {
            // Zero passes here and in the other rate options, where it means no limit. Limits for
            // which zero has no use, such as --max-upload, test for it in their own branch.
            ok = parseInteger(value, options.sessionsPerMinute);
        } else if (name == "--upload-rate") {
            ok = parseInteger(value, options.uploadsPerMinute);
        } else if (name == "--miss-rate") {
            ok = parseInteger(value, options.missesPerMinute);
        } else if (name == "--relay-miss-rate") {
            ok = parseInteger(value, options.relayMissesPerMinute);
        } else if (name == "--max-upload") {
            ok = parseInteger(value, options.maxUploadBytes) && options.maxUploadBytes > 0;
        } else if (name == "--max-rooms") {
            ok = parseInteger(value, options.maxRooms) && options.maxRooms > 0;
        } else if (name == "--max-stored") {
            ok = parseInteger(value, options.maxStoredBytes);
        } else if (name == "--trust-proxy") {
            // Blocks follow until the next option.
            std::string_view list = value;
            // The outer loop goes through arguments and the inner one through the commas within
            // each. "--trust-proxy A,B C --lan" adds A, B and C and leaves --lan to the main loop.
            for (;;) {
                while (!list.empty()) {
                    const std::size_t comma = list.find(',');
                    const auto cidr = http::Cidr::parse(list.substr(0, comma));
                    if (!cidr) {
                        return "bad value for --trust-proxy: " + std::string(value);
                    }
                    options.trustProxy.push_back(*cidr);
                    // Without a further comma the list becomes empty, which ends the inner loop. A
                    // comma at the very end does the same, since nothing follows it.
                    list = comma == std::string_view::npos ? std::string_view{}
                                                           : list.substr(comma + 1);
                }
                // Looks at the next argument without moving i, so that an option found there is
                // still handled as one.
                if (i + 1 >= args.size() || std::string_view(args[i + 1]).starts_with("--")) {
                    break;
                }
                list = args[++i];
            }
        } else if (name == "--threads") {
            // The number has no effect on the relay, but text that is not a number is still an
            // error.
            ok = parseInteger(value, options.threads);
        } else if (name == "--max-connections") {
            ok = parseInteger(value, options.maxConnections) && options.maxConnections > 0;
        } else if (name == "--max-streams") {
            ok = parseInteger(value, options.maxStreams);
        } else if (name == "--client-connections") {
            ok = parseInteger(value, options.maxConnectionsPerClient);
        } else if (name == "--client-streams") {
            ok = parseInteger(value, options.maxStreamsPerClient);
        } else if (name == "--client-rooms") {
            ok = parseInteger(value, options.maxRoomsPerClient);
        } else if (name == "--client-stored") {
            ok = parseInteger(value, options.maxStoredPerClient);
        } else if (name == "--backlog") {
            // The backlog is a signed int, so this test also turns away negative numbers, which
            // parseInteger lets through.
            ok = parseInteger(value, options.listenBacklog) && options.listenBacklog > 0;
        } else if (name == "--head-timeout") {
            ok = parseSeconds(value, options.headTimeout) && options.headTimeout.count() > 0;
        } else if (name == "--idle-timeout") {
            ok = parseSeconds(value, options.keepAliveIdle) && options.keepAliveIdle.count() > 0;
        } else if (name == "--min-body-rate") {
            ok = parseInteger(value, options.minBodyRate);
        } else if (name == "--client-body-bytes") {
            // Stays unset when the option is absent, which differs from a given 0, meaning no
            // limit. The default depends on --max-upload, which may come later on the command
            // line, so it is not worked out here.
            ok = parseInteger(value, options.clientBodyBytes.emplace());
        } else if (name == "--max-body-bytes") {
            ok = parseInteger(value, options.maxBodyBytes.emplace());
        } else if (name == "--fetched-grace") {
            ok = parseSeconds(value, options.fetchedGrace);
        } else if (name == "--stop-timeout") {
            ok = parseSeconds(value, options.stopTimeout);
        } else if (name == "--join-window") {
            ok = parseSeconds(value, options.joinWindow);
        } else if (name == "--code-rest") {
            ok = parseSeconds(value, options.codeRest);
        } else if (name == "--tls-cert") {
            // Only the path is kept; parsing opens no file.
            options.tlsCert = value;
            ok = !value.empty();
        } else if (name == "--tls-key") {
            options.tlsKey = value;
            ok = !value.empty();
        } else if (name == "--redis-timeout") {
            ok = parseSeconds(value, options.redisTimeout) && options.redisTimeout.count() > 0;
        } else if (name == "--redis") {
            options.redis = std::string(value);
            ok = !options.redis.empty();
        } else {
            return "unknown option: " + std::string(name);
        }
        // Options may be partly overwritten by now, but the caller gets the message in their
        // place.
        if (!ok) {
            return "bad value for " + std::string(name) + ": " + std::string(value);
        }
    }
    // The controls let anyone drop rooms and store images: never on a public address.
    if (options.testControl &&
        (options.lan ||
         (options.host != "127.0.0.1" && options.host != "::1" && options.host != "localhost"))) {
        return std::string("--test-control needs a loopback --host");
    }
    return options;
}

} // namespace fernpaste::relayd
