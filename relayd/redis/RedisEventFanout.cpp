#include "relayd/redis/RedisEventFanout.h"

#include <algorithm>

namespace fernpaste::relayd::redis {

namespace {

// The first byte of a message says what it is: an event for the streams, or the room's end.
constexpr char eventMark = 'e';
constexpr char endMark = 'x';

std::optional<std::string> codeOfChannel(const std::string& channel) {
    const auto open = channel.find('{');
    const auto close = channel.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    return channel.substr(open + 1, close - open - 1);
}

} // namespace

RedisEventFanout::RedisEventFanout(boost::asio::io_context& io, const Endpoint& endpoint,
                                   Connection& publisher)
    : publisher_(publisher), subscriber_(io, endpoint),
      local_({.opened =
                  [this](const std::string& code) {
                      subscriber_.subscribeCommand({"SUBSCRIBE", channelOf(code)});
                  },
              .closed =
                  [this](const std::string& code) {
                      confirmed_.erase(code);
                      subscriber_.subscribeCommand({"UNSUBSCRIBE", channelOf(code)});
                  }}) {
    subscriber_.setPushHandler([this](const Reply& reply) { onPush(reply); });
    subscriber_.start([this](bool up) { onState(up); });
}

RedisEventFanout::~RedisEventFanout() = default;

std::string RedisEventFanout::channelOf(const std::string& code) {
    return "fp:{" + code + "}:events";
}

std::unique_ptr<store::Subscription> RedisEventFanout::subscribe(const std::string& code,
                                                                 store::Subscriber& subscriber) {
    return local_.subscribe(code, subscriber);
}

void RedisEventFanout::publish(const std::string& code, std::string event) {
    event.insert(event.begin(), eventMark);
    publisher_.command({"PUBLISH", channelOf(code), event}, [](std::optional<Reply>) {});
}

void RedisEventFanout::endRoom(const std::string& code) {
    local_.endRoom(code);
    publisher_.command({"PUBLISH", channelOf(code), std::string(1, endMark)},
                       [](std::optional<Reply>) {});
}

void RedisEventFanout::endAll() {
    local_.endAll();
}

void RedisEventFanout::onState(bool up) {
    confirmed_.clear();
    if (!up) {
        // Events published while this node cannot hear them are lost: the streams end so
        // their clients reconnect (and poll) instead of waiting on a silent stream.
        endAll();
        return;
    }
    for (const auto& code : listenedRooms()) {
        subscriber_.subscribeCommand({"SUBSCRIBE", channelOf(code)});
    }
}

void RedisEventFanout::onPush(const Reply& reply) {
    if (reply.type != Reply::Type::array || reply.elements.size() < 3) {
        return;
    }
    const auto kind = reply.elements[0].text();
    const auto channel = reply.elements[1].text();
    if (!kind || !channel) {
        return;
    }
    const auto code = codeOfChannel(*channel);
    if (!code) {
        return;
    }
    if (*kind == "subscribe") {
        if (local_.listened(*code)) {
            confirmed_.insert(*code);
        }
        return;
    }
    if (*kind != "message") {
        return;
    }
    const auto payload = reply.elements[2].text();
    if (!payload || payload->empty()) {
        return;
    }
    if (payload->front() == endMark) {
        local_.endRoom(*code);
        return;
    }
    if (payload->front() == eventMark) {
        local_.publish(*code, payload->substr(1));
    }
}

} // namespace fernpaste::relayd::redis
