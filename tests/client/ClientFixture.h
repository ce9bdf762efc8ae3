#pragma once
// A RelayClient on virtual time and fake HTTP, with every callback recorded.

#include "client/RelayClient.h"
#include "tests/support/FakeHttpSession.h"
#include "tests/support/RelayClientProbe.h"
#include "tests/support/VirtualLoop.h"
#include "tests/support/Workers.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fernpaste::testing {

using namespace std::chrono_literals;

inline const std::string kOrigin = "https://relay.test";
inline const std::string kCreating = "正在创建配对码…";
inline const std::string kWaiting = "等待手机发送";
inline const std::string kRetrying = "连接暂时失败，正在重试…";
inline const std::string kRecovered = "连接已恢复，等待新图片";
inline const std::string kUnusable = "收到的图片无法使用，等待新图片";

// Stand-in for the PNG converter: marks what it converted, refuses the bytes "bad" as no
// image, fails on "oom" this time only and throws on "throw".
inline image::Conversion fakeConvert(std::span<const std::uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text == "bad") {
        return image::Conversion::notAnImage();
    }
    if (text == "oom") {
        return image::Conversion::failedThisTime();
    }
    if (text == "throw") {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    const std::string png = "PNG:" + text;
    return image::Conversion::of(std::vector<std::uint8_t>(png.begin(), png.end()));
}

inline std::string imageJson(std::int64_t at, std::optional<std::string> data = std::nullopt,
                             std::optional<std::string> hostedStatus = std::nullopt) {
    std::string json = R"({"mime":"image/jpeg","size":3,"at":)" + std::to_string(at);
    if (data) {
        json += R"(,"data":")" + *data + "\"";
    }
    if (hostedStatus) {
        json += R"(,"hostedStatus":")" + *hostedStatus + "\"";
    }
    return json + "}";
}

inline std::string latestJson(std::int64_t at, std::optional<std::string> data = std::nullopt,
                              std::optional<std::string> hostedStatus = std::nullopt) {
    return R"({"image":)" + imageJson(at, std::move(data), std::move(hostedStatus)) + "}";
}

class ClientTest : public ::testing::Test {
protected:
    struct Delivered {
        RelayImage image;
        std::string png;
    };

    // `adjust` changes the configuration before the client is made (its worker, its roads).
    void make(RelayClient::Options options = {},
              const std::function<void(RelayClient::Configuration&)>& adjust = {}) {
        RelayClient::Configuration configuration;
        configuration.loop = &loop;
        configuration.makeSession = net.factory();
        configuration.makeWorker = &makeInlineWorker;
        configuration.convert = [this](std::span<const std::uint8_t> bytes) {
            ++conversions;
            return fakeConvert(bytes);
        };
        configuration.makeRoomKey = roomKeys;
        if (adjust) {
            adjust(configuration);
        }
        client = std::make_unique<RelayClient>(kOrigin, std::move(configuration), options);
        client->onSession = [this](const std::string& code) { sessions.push_back(code); };
        client->onStatus = [this](const std::string& status) { statuses.push_back(status); };
        client->onMetadata = [this](const RelayImage& image) { metadata.push_back(image); };
        client->onImage = [this](const RelayImage& image, const std::vector<std::uint8_t>& png) {
            images.push_back({image, std::string(png.begin(), png.end())});
            return accept;
        };
    }

    RelayClientProbe probe() const { return RelayClientProbe(*client); }

    // The one data request the client has in flight; fails the test unless there is exactly one.
    FakeCall& inFlight() {
        std::vector<FakeCall*> live;
        for (FakeCall* call : net.openData()) {
            if (!call->cancelled()) {
                live.push_back(call);
            }
        }
        EXPECT_EQ(live.size(), 1u);
        if (live.empty()) {
            throw std::runtime_error("no request in flight");
        }
        EXPECT_EQ(probe().task(), live.back());
        return *live.back();
    }
    bool idle() {
        for (FakeCall* call : net.openData()) {
            if (!call->cancelled()) {
                return false;
            }
        }
        return probe().task() == nullptr;
    }
    FakeCall* stream() { return net.openStreams().empty() ? nullptr : net.openStreams().back(); }

    // Answers the request in flight and lets the main loop take the answer.
    void reply(long status, std::string body = {}, FakeCall::Headers headers = {}) {
        inFlight().respond(status, std::move(body), std::move(headers));
        loop.runPending();
    }
    void replyNoBody(long status, FakeCall::Headers headers = {}) {
        inFlight().respondNoBody(status, std::move(headers));
        loop.runPending();
    }
    void failRequest() {
        inFlight().fail();
        loop.runPending();
    }

    // start and a successful creation; leaves the first poll in flight.
    void pair(const std::string& code = "123456") {
        client->start();
        reply(201, R"({"code":")" + code + "\"}");
    }
    void streamReady() {
        ASSERT_NE(stream(), nullptr);
        stream()->head(200);
        loop.runPending();
    }
    void streamEvent(std::int64_t at = 1) {
        ASSERT_NE(stream(), nullptr);
        stream()->chunk("event: image\ndata: " + imageJson(at) + "\n\n");
        loop.runPending();
    }
    void streamEnd() {
        ASSERT_NE(stream(), nullptr);
        stream()->end();
        loop.runPending();
    }
    // Answers the poll in flight with a newer image and the download with its bytes.
    void deliver(std::int64_t at, const std::string& tag = "\"t\"") {
        reply(200, latestJson(at), {{"ETag", tag}});
        reply(200, latestJson(at, "aGk=")); // "hi"
    }
    std::vector<Seconds> armedDelays() const {
        std::vector<Seconds> out;
        for (const auto& timer : loop.armedTimers()) {
            out.push_back(timer.delay);
        }
        return out;
    }

    FakeNetwork net;
    VirtualLoop loop;
    std::unique_ptr<RelayClient> client;
    std::vector<std::string> sessions;
    std::vector<std::string> statuses;
    std::vector<RelayImage> metadata;
    std::vector<Delivered> images;
    bool accept = true;
    std::atomic<int> conversions{0};
    // Each room's key; empty: OpenSSL's generator, as in the product.
    std::function<std::optional<seal::RoomKey>()> roomKeys;
};

} // namespace fernpaste::testing
