/*
 * Decodes base64, parses JSON replies and follows a streamed HTTP response for the relay's tests.
 * The stream reader runs one GET on its own thread, whose callbacks record status and body under a
 * mutex and then wake the waiting methods. Those methods test the same state under the same mutex,
 * each with a time limit.
 */
#include "tests/relayd/RelaydTestSupport.h"

#include <gtest/gtest.h>

namespace fernpaste::relayd::test {

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int quad[4] = {};
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding is accepted only in the last two places of the final group; anywhere else
            // `=` falls through to `value`, which rejects it.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                continue;
            }
            if (pad > 0 || (quad[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits. For "TQ==" they are 19, 16, 0 and 0, giving 0x4D0000,
        // and two pads leave the single byte "M".
        const int v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) {
            out += static_cast<char>((v >> 8) & 0xFF);
        }
        if (pad < 1) {
            out += static_cast<char>(v & 0xFF);
        }
    }
    return out;
}

simdjson::dom::element parseJson(simdjson::dom::parser& parser, const std::string& body) {
    // The element refers to memory owned by `parser`, so it is valid only until that parser is
    // reused or destroyed.
    simdjson::dom::element element;
    const auto error = parser.parse(body).get(element);
    EXPECT_EQ(error, simdjson::SUCCESS) << body.substr(0, 200);
    return element;
}

StreamReader::StreamReader(const std::string& origin, const std::string& path,
                           const httplib::Headers& headers)
    : client_(origin) {
    client_.set_read_timeout(30);
    // Path and headers are captured by value because the thread can outlive the constructor's
    // arguments.
    thread_ = std::thread([this, path, headers] {
        const auto result = client_.Get(
            path, headers,
            [this](const httplib::Response& response) {
                {
                    const std::scoped_lock lock(mutex_);
                    status_ = response.status;
                }
                changed_.notify_all();
                return true;
            },
            [this](const char* data, std::size_t length) {
                {
                    const std::scoped_lock lock(mutex_);
                    body_.append(data, length);
                }
                changed_.notify_all();
                return true;
            });
        {
            const std::scoped_lock lock(mutex_);
            // Still negative means no response head arrived; setting 0 on an error lets `status`
            // stop waiting.
            if (status_ < 0) {
                status_ = result ? result->status : 0;
            }
            ended_ = true;
        }
        changed_.notify_all();
    });
}

StreamReader::~StreamReader() {
    // Stopping first breaks off an open request, so the join does not have to wait for the stream
    // to end.
    client_.stop();
    thread_.join();
}

template <typename Predicate>
bool StreamReader::waitUntil(std::chrono::milliseconds timeout, Predicate p) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, p);
}

int StreamReader::status(std::chrono::milliseconds timeout) {
    waitUntil(timeout, [&] { return status_ >= 0; });
    // `waitUntil` has released the mutex by now, so it is taken again. After a timeout the result
    // is still -1.
    const std::scoped_lock lock(mutex_);
    return status_;
}

bool StreamReader::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    // The whole body is searched each time, so text split across chunks, or received before the
    // call, is found.
    return waitUntil(timeout, [&] { return body_.find(text) != std::string::npos; });
}

bool StreamReader::waitEnd(std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return ended_; });
}

std::string StreamReader::body() {
    const std::scoped_lock lock(mutex_);
    return body_;
}

} // namespace fernpaste::relayd::test
