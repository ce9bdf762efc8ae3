// The relay client on its real threads (libcurl's, the conversion worker's) against a scripted
// loopback relay: a conversion in progress holds up neither a new pairing nor the release.

#include "client/RelayClient.h"
#include "client/net/RunLoop.h"
#include "tests/net/ScriptedServer.h"
#include "tests/net/Waiting.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fernpaste::net {
namespace {

using namespace std::chrono_literals;

using test::Connection;
using test::kPatience;
using test::responseHead;
using test::ScriptedServer;

// A relay with one image in every room; each pairing gets the next code.
ScriptedServer::Script relayScript(std::shared_ptr<std::atomic<int>> rooms) {
    return [rooms](Connection& connection) {
        for (;;) {
            const std::string head = connection.readHead();
            if (head.empty()) {
                return;
            }
            int status = 200;
            std::string body;
            if (head.starts_with("POST /api/session ")) {
                status = 201;
                body = R"({"code":")" + std::string(6, static_cast<char>('1' + (*rooms)++)) + "\"}";
            } else if (head.find("/latest?meta=1 ") != std::string::npos) {
                body = R"({"image":{"mime":"image/png","size":2,"at":1}})";
            } else if (head.find("/latest ") != std::string::npos) {
                body = R"({"image":{"mime":"image/png","size":2,"at":1,"data":"aGk="}})";
            } else {
                status = 404;
            }
            const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (!connection.send(responseHead(status, length) + body)) {
                return;
            }
        }
    };
}

// A conversion that holds until the test lets it go; the test's watchdog lets it go after a
// while, so that a client that waits for it cannot hang the test.
struct Gate {
    void enter() {
        std::unique_lock lock(mutex);
        entered = true;
        if (loop != nullptr) {
            loop->post([] {}); // a loop waiting for this must look again
        }
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool isOpen() {
        const std::lock_guard lock(mutex);
        return open;
    }
    bool wasEntered() {
        const std::lock_guard lock(mutex);
        return entered;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    RunLoop* loop = nullptr;
};

TEST(ClientThreads, AConversionHoldsUpNeitherPairingNorRelease) {
    const auto rooms = std::make_shared<std::atomic<int>>(0);
    ScriptedServer relay(relayScript(rooms));
    RunLoop loop;
    const auto gate = std::make_shared<Gate>();
    gate->loop = &loop;
    std::thread watchdog([gate] {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, kPatience, [&gate] { return gate->open; });
        gate->open = true;
        gate->changed.notify_all();
    });

    RelayClient::Configuration configuration = RelayClient::defaultConfiguration(loop);
    // Owns what it touches: it may run on after the client is gone.
    configuration.convert = [gate](std::span<const std::uint8_t> bytes) {
        gate->enter();
        return image::Conversion::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    };
    // The product's road converts while the image arrives: held up the same way.
    configuration.convertArriving = [gate](image::BytePipe& pipe) {
        gate->enter();
        const auto bytes = pipe.readAll();
        return bytes ? image::Conversion::of(*bytes) : image::Conversion::failedThisTime();
    };
    auto client = std::make_unique<RelayClient>("http://127.0.0.1:" + std::to_string(relay.port()),
                                                std::move(configuration),
                                                RelayClient::Options{.eventsEnabled = false});
    std::vector<std::string> codes;
    int images = 0;
    client->onSession = [&codes](const std::string& code) { codes.push_back(code); };
    client->onImage = [&images](const RelayImage&, const std::vector<std::uint8_t>&) {
        ++images;
        return true;
    };

    client->start();
    ASSERT_TRUE(loop.runUntil([&] { return gate->wasEntered(); }, kPatience));
    // The user asks for a new code while the first image is still being converted.
    client->start();
    EXPECT_TRUE(loop.runUntil([&] { return codes.size() == 2; }, kPatience / 2));
    EXPECT_FALSE(gate->isOpen()) << "the new code came only once the conversion ended";

    // Quitting now must not wait for the conversion either.
    client.reset();
    EXPECT_FALSE(gate->isOpen()) << "the release waited for the conversion";
    EXPECT_EQ(images, 0);

    {
        const std::lock_guard lock(gate->mutex);
        gate->loop = nullptr;
    }
    gate->release();
    watchdog.join();
    loop.runFor(50ms); // nothing the abandoned conversion could post reaches the loop
    EXPECT_EQ(images, 0);
}

} // namespace
} // namespace fernpaste::net
