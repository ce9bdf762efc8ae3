#pragma once
// A RelayClient on libcurl and a RunLoop against relayd on loopback. The loop runs on the test
// thread, so the test reads the client's state between runs like the main thread does.

#include "client/RelayClient.h"
#include "client/net/RunLoop.h"
#include "client/wire/PairingCode.h"
#include "relayd/testing/ImageBytes.h"
#include "relayd/testing/RelaydProcess.h"
#include "tests/support/RelayClientProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace fernpaste::testing {

using namespace std::chrono_literals;

inline const std::string kCreating = "正在创建配对码…";
inline const std::string kWaiting = "等待手机发送";
inline const std::string kRetrying = "连接暂时失败，正在重试…";
inline const std::string kRecovered = "连接已恢复，等待新图片";

class LiveRelay : public ::testing::Test {
protected:
    struct Options {
        Seconds interval{2.0};
        bool eventsEnabled = true;
        Seconds fallbackInterval{10.0};
        Seconds streamIdleTimeout{60.0};
        bool realConversion = false;
        // Converts while the image downloads, as the product does.
        bool arriving = true;
    };

    LiveRelay() : relay({"--session-rate", "0", "--upload-rate", "0", "--miss-rate", "0"}) {}

    void make(const Options& options) {
        RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
        configuration.streamIdleTimeout = options.streamIdleTimeout;
        if (!options.realConversion) {
            // Outside the image library (not instrumented for ThreadSanitizer): the bytes as
            // they arrived, counted so the test sees the converter ran off the main thread.
            configuration.convert = [](std::span<const std::uint8_t> bytes) {
                return image::Conversion::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            };
            // Read as they arrive, on the worker, while the download goes on.
            configuration.convertArriving = [](image::BytePipe& pipe) {
                std::vector<std::uint8_t> bytes(4096);
                std::vector<std::uint8_t> all;
                while (const auto read = pipe.read(bytes)) {
                    if (*read == 0) {
                        return image::Conversion::of(std::move(all));
                    }
                    all.insert(all.end(), bytes.begin(), bytes.begin() + static_cast<long>(*read));
                }
                return image::Conversion::notAnImage();
            };
        }
        if (!options.arriving) {
            configuration.convertArriving = nullptr;
        }
        client = std::make_unique<RelayClient>(relay.origin(), std::move(configuration),
                                               RelayClient::Options{
                                                   .interval = options.interval,
                                                   .eventsEnabled = options.eventsEnabled,
                                                   .fallbackInterval = options.fallbackInterval,
                                               });
        client->onSession = [this](const std::string& code) { sessions.push_back(code); };
        client->onStatus = [this](const std::string& status) { statuses.push_back(status); };
        client->onMetadata = [this](const RelayImage& image) { metadata.push_back(image); };
        client->onImage = [this](const RelayImage& image, const std::vector<std::uint8_t>& png) {
            images.push_back(
                {image, std::string(png.begin(), png.end()), std::chrono::steady_clock::now()});
            return true;
        };
    }

    bool waitFor(const std::function<bool()>& done, Seconds patience = Seconds{10.0}) {
        return loop.runUntil(done, patience);
    }
    // start and wait for the code.
    std::string pair() {
        client->start();
        EXPECT_TRUE(waitFor([&] { return !sessions.empty(); }));
        return sessions.empty() ? std::string() : sessions.back();
    }
    RelayClientProbe probe() const { return RelayClientProbe(*client); }
    bool connected() const { return probe().sseConnected(); }
    std::size_t count(const std::string& status) const {
        return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
    }

    struct Delivered {
        RelayImage image;
        std::string png;
        std::chrono::steady_clock::time_point when;
    };

    relayd::RelaydProcess relay;
    net::RunLoop loop;
    std::unique_ptr<RelayClient> client;
    std::vector<std::string> sessions;
    std::vector<std::string> statuses;
    std::vector<RelayImage> metadata;
    std::vector<Delivered> images;
};

} // namespace fernpaste::testing
