#pragma once
// Public face of the relay client; the private state is filled in with the client itself.

#include "relay/net/HttpSession.h"
#include "relay/net/MainLoop.h"
#include "relay/wire/RelayImage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fernpaste {

class RelayClient {
public:
    // What the client runs on: the main loop and the maker of HTTP sessions (the shared
    // one and one per event stream). `convert` turns image bytes into clipboard PNG;
    // the product always leaves it at clipboardPNG.
    struct Configuration {
        net::MainLoop* loop = nullptr;
        net::SessionFactory makeSession;
        std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>
            convert;
    };
    // The real form: libcurl sessions and clipboardPNG on the given loop.
    static Configuration defaultConfiguration(net::MainLoop& loop);

    RelayClient(std::string origin, Configuration configuration, double interval = 2.0,
                bool eventsEnabled = true, double fallbackInterval = 10.0);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void start();
    void stop();
    double nextDelay() const;

    std::function<void(const std::string& code)> onSession;
    std::function<void(const std::string& status)> onStatus;
    std::function<void(const RelayImage&)> onMetadata;
    std::function<bool(const RelayImage&, const std::vector<std::uint8_t>& png)> onImage;

    static std::optional<std::vector<std::uint8_t>> clipboardPNG(std::span<const std::uint8_t> bytes);
};

} // namespace fernpaste
