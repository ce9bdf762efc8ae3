#pragma once

#include "relayd/testing/ImageBytes.h"
#include "relayd/testing/RelaydProcess.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <simdjson.h>
#include <string>
#include <thread>

namespace fernpaste::relayd::test {

inline std::string metaPath(const std::string& code) {
    return "/api/room/" + code + "/latest?meta=1";
}
inline std::string imagePath(const std::string& code) {
    return "/api/room/" + code + "/latest";
}
inline std::string eventsPath(const std::string& code) {
    return "/api/room/" + code + "/events";
}

// A relay whose clean exit is part of the test: a sanitizer report in the child makes it
// exit with an error status, which fails the test that ran it.
class Relayd : public RelaydProcess {
public:
    using RelaydProcess::RelaydProcess;
    ~Relayd() {
        if (running()) {
            EXPECT_EQ(stop(), 0) << "relayd did not exit cleanly";
        }
    }
    Relayd(const Relayd&) = delete;
    Relayd& operator=(const Relayd&) = delete;
};

// A decoder written apart from the relay's encoder, so the two check each other.
std::optional<std::string> decodeBase64(std::string_view text);

// Parses a reply body; fails the calling test on invalid JSON.
simdjson::dom::element parseJson(simdjson::dom::parser& parser, const std::string& body);

// Reads one event stream on a thread of its own.
class StreamReader {
public:
    StreamReader(const std::string& origin, const std::string& path,
                 const httplib::Headers& headers = {});
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Waits until the response head arrived; its status, or 0 on a transport error.
    int status(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the body holds `text`; true if it does.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the stream ended; true if it did.
    bool waitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string body();

private:
    template <typename Predicate> bool waitUntil(std::chrono::milliseconds timeout, Predicate p);

    httplib::Client client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string body_;
    int status_ = -1;
    bool ended_ = false;
    std::thread thread_;
};

} // namespace fernpaste::relayd::test
