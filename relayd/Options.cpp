#include "relayd/Options.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace fernpaste::relayd {

const char* const usageText =
    R"(usage: relayd [options]
  --host HOST             address to listen on (default 127.0.0.1)
  --port PORT             port, 0 for an ephemeral one (default 8787)
  --public-origin URL     origin phones reach this relay at, used in pairing and hosted
                          links (default http://HOST:PORT)
  --lan                   listen on every interface and give phones this machine's LAN
                          address (plain http: anyone on the network can reach it)
  --keepalive SECONDS     keep-alive comment interval on event streams (default 15)
  --archive-delay SECONDS simulate archiving each image after this delay (default off)
  --archive-fail          the simulated archive fails instead of completing
  --room-idle SECONDS     rooms expire after this idle time (default 3600)
  --session-rate N        room creations per minute per client address (0: no limit; 60)
  --upload-rate N         uploads per minute per client address (0: no limit; 120)
  --miss-rate N           requests for unknown rooms per minute per address (0: no limit; 120)
  --max-upload BYTES      largest accepted image (default 8388608)
  --max-rooms N           rooms held at once (default 1000)
  --max-stored BYTES      memory for stored images (default 1073741824)
  --threads N             connections served at once (default 64)
  --weak-etag             send weak entity tags (W/"...")
  --test-control          enable the /_test/ endpoints that inject faults
  --exit-with-stdin       exit when standard input reaches its end
)";

namespace {

template <typename T> bool parseInteger(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
    double seconds = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    if (ec != std::errc{} || ptr != end || text.empty() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 1e9) {
        return false;
    }
    out = std::chrono::milliseconds(std::llround(seconds * 1000.0));
    return true;
}

} // namespace

std::variant<Options, HelpRequested, std::string> parseOptions(std::span<const char* const> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view name = args[i];
        if (name == "--help" || name == "-h") {
            return HelpRequested{};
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
        if (name == "--lan") {
            options.lan = true;
            continue;
        }
        if (name == "--exit-with-stdin") {
            options.exitWithStdin = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            return "unknown option or missing value: " + std::string(name);
        }
        const std::string_view value = args[++i];
        bool ok = true;
        if (name == "--host") {
            options.host = value;
            ok = !value.empty();
        } else if (name == "--port") {
            ok = parseInteger(value, options.port) && options.port >= 0 && options.port <= 65535;
        } else if (name == "--public-origin") {
            options.publicOrigin = value;
            while (!options.publicOrigin.empty() && options.publicOrigin.back() == '/') {
                options.publicOrigin.pop_back();
            }
        } else if (name == "--keepalive") {
            ok = parseSeconds(value, options.keepAlive) && options.keepAlive.count() > 0;
        } else if (name == "--archive-delay") {
            ok = parseSeconds(value, options.archiveDelay.emplace());
        } else if (name == "--room-idle") {
            ok = parseSeconds(value, options.roomIdle) && options.roomIdle.count() > 0;
        } else if (name == "--session-rate") {
            ok = parseInteger(value, options.sessionsPerMinute);
        } else if (name == "--upload-rate") {
            ok = parseInteger(value, options.uploadsPerMinute);
        } else if (name == "--miss-rate") {
            ok = parseInteger(value, options.missesPerMinute);
        } else if (name == "--max-upload") {
            ok = parseInteger(value, options.maxUploadBytes) && options.maxUploadBytes > 0;
        } else if (name == "--max-rooms") {
            ok = parseInteger(value, options.maxRooms) && options.maxRooms > 0;
        } else if (name == "--max-stored") {
            ok = parseInteger(value, options.maxStoredBytes);
        } else if (name == "--threads") {
            ok = parseInteger(value, options.threads) && options.threads >= 2 &&
                 options.threads <= 4096;
        } else {
            return "unknown option: " + std::string(name);
        }
        if (!ok) {
            return "bad value for " + std::string(name) + ": " + std::string(value);
        }
    }
    return options;
}

} // namespace fernpaste::relayd
