/*
 * Builds an AppDelegate whose calls to the outside end up in fields of the test fixture.
 * makeController() packs the doubles and a few lambdas into AppServices, launched() also runs the
 * launch step, and pair() answers the session request which that step opened, so it has to come
 * after launched(). The doubles and lambdas refer back to the fixture, which therefore has to
 * outlive the controller.
 */
#pragma once
// A controller on test doubles: a relay client on virtual time and a fake network, a
// pasteboard and a notifier that record, and counters for the other seams.

#include "app/AppDelegate.h"
#include "tests/support/FakeHttpSession.h"
#include "tests/support/VirtualLoop.h"
#include "tests/support/Workers.h"

#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace fernpaste::app::testing {

// Kept apart from the pasteboard because the controller takes ownership of that object; the test
// can still read the log and switch results here, even after the controller is gone.
struct PasteboardLog {
    std::vector<std::string> operations; // "clear", "png:<bytes>", "text:<text>"
    bool pngWriteSucceeds = true;
    bool textWriteSucceeds = true;
    std::function<void()> onHandOver; // what the quit hand-over's nested loop might serve
};

// Logs each write before returning the configured result, so a failed write is recorded as well.
class RecordingPasteboard final : public Pasteboard {
public:
    explicit RecordingPasteboard(PasteboardLog& log) : log_(log) {}
    void clear() override { log_.operations.push_back("clear"); }
    bool writePNG(std::span<const std::uint8_t> png) override {
        log_.operations.push_back("png:" + std::string(png.begin(), png.end()));
        return log_.pngWriteSucceeds;
    }
    bool writeText(const std::string& text) override {
        log_.operations.push_back("text:" + text);
        return log_.textWriteSucceeds;
    }
    void handOver() override {
        // Logged before the hook runs, so whatever the hook causes appears after "hand over".
        log_.operations.push_back("hand over");
        if (log_.onHandOver)
            log_.onHandOver();
    }

private:
    PasteboardLog& log_;
};

struct Notification {
    std::string identifier, title, body;
};

struct NotifierLog {
    std::function<void()> onRequest; // lets a test see what had happened by then
    // Answers wait here until a test calls them, which lets it grant or refuse at a chosen moment,
    // even after the controller's end.
    std::vector<std::function<void(bool)>> pendingAnswers;
    std::vector<Notification> posted;
};

class RecordingNotifier final : public desktop::Notifier {
public:
    explicit RecordingNotifier(NotifierLog& log) : log_(log) {}
    void requestPermission(std::function<void(bool)> answer) override {
        // Runs before the answer is stored, so the hook sees the state at the moment of asking.
        if (log_.onRequest)
            log_.onRequest();
        log_.pendingAnswers.push_back(std::move(answer));
    }
    void post(const std::string& identifier, const std::string& title,
              const std::string& body) override {
        log_.posted.push_back({identifier, title, body});
    }

private:
    NotifierLog& log_;
};

class ControllerTest : public ::testing::Test {
protected:
    static constexpr const char* kOrigin = "https://relay.example";

    std::shared_ptr<AppDelegate> makeController() {
        AppServices services{
            std::make_unique<RecordingPasteboard>(pasteboard),
            std::make_unique<RecordingNotifier>(notifier),
            [this] {
                ++launchAgentWrites;
                // Captured at the moment of the write, because the final count couldn't tell which
                // came first.
                requestsAtLaunchAgentWrite = network.count();
            },
            [this](const std::string& origin) {
                receiverOrigins.push_back(origin);
                RelayClient::Configuration configuration;
                configuration.loop = &loop;
                configuration.makeSession = network.factory();
                // Passes the bytes through unchanged, so tests need no real image data.
                configuration.convert = [](std::span<const std::uint8_t> bytes) {
                    return image::Conversion::of(std::vector(bytes.begin(), bytes.end()));
                };
                configuration.makeWorker = &::fernpaste::testing::makeInlineWorker;
                return std::make_unique<RelayClient>(origin, std::move(configuration));
            },
            [this](QWidget& window) {
                ++presentations;
                window.show();
            },
            [this] { ++terminations; },
        };
        return std::make_shared<AppDelegate>(kOrigin, std::move(services));
    }

    // A launched controller whose pairing request is still unanswered.
    std::shared_ptr<AppDelegate> launched() {
        auto controller = makeController();
        controller->applicationDidFinishLaunching();
        return controller;
    }

    // Answers the open session request with a code.
    void pair(const std::string& code) {
        // Expects the latest data request to be the session request. The code is pasted into the
        // JSON without escaping, so plain digits are fine but a quote would break the reply.
        network.lastData()->respond(201, R"({"code":")" + code + R"("})");
        // Lets the reply reach the controller before pair() returns, so tests can check the code
        // and window at once.
        loop.runPending();
    }

    // Only the fields that tests vary are parameters; an omitted status or link stays absent,
    // which differs from an empty string.
    static RelayImage image(std::int64_t size, std::optional<std::string> status = std::nullopt,
                            std::optional<std::string> url = std::nullopt) {
        RelayImage image;
        image.mime = "image/jpeg";
        image.size = size;
        image.at = 1;
        image.hostedStatus = std::move(status);
        image.hostedUrl = std::move(url);
        return image;
    }

    static std::vector<std::uint8_t> png(const std::string& bytes) {
        return {bytes.begin(), bytes.end()};
    }

    fernpaste::testing::VirtualLoop loop;
    fernpaste::testing::FakeNetwork network;
    PasteboardLog pasteboard;
    NotifierLog notifier;
    std::vector<std::string> receiverOrigins;
    int launchAgentWrites = 0;
    std::size_t requestsAtLaunchAgentWrite = 0;
    int presentations = 0;
    int terminations = 0;
};

} // namespace fernpaste::app::testing
