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

class RedisEventFanout::Handle final : public store::Subscription {
public:
    Handle(RedisEventFanout& fanout, std::string code, store::Subscriber& subscriber)
        : fanout_(fanout), code_(std::move(code)), subscriber_(&subscriber) {}
    ~Handle() override { fanout_.remove(code_, subscriber_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    RedisEventFanout& fanout_;
    const std::string code_;
    store::Subscriber* const subscriber_;
};

RedisEventFanout::RedisEventFanout(boost::asio::io_context& io, const Endpoint& endpoint,
                                   Connection& publisher)
    : publisher_(publisher), subscriber_(io, endpoint) {
    subscriber_.setPushHandler([this](const Reply& reply) { onPush(reply); });
    subscriber_.start([this](bool up) { onState(up); });
}

RedisEventFanout::~RedisEventFanout() = default;

std::string RedisEventFanout::channelOf(const std::string& code) {
    return "fp:{" + code + "}:events";
}

std::unique_ptr<store::Subscription> RedisEventFanout::subscribe(const std::string& code,
                                                                 store::Subscriber& subscriber) {
    auto& entries = rooms_[code];
    if (entries.empty()) {
        subscriber_.subscribeCommand({"SUBSCRIBE", channelOf(code)});
    }
    entries.push_back({&subscriber});
    ++count_;
    return std::make_unique<Handle>(*this, code, subscriber);
}

void RedisEventFanout::remove(const std::string& code, store::Subscriber* subscriber) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    count_ -= std::erase_if(
        it->second, [subscriber](const Entry& entry) { return entry.subscriber == subscriber; });
    if (it->second.empty()) {
        rooms_.erase(it);
        confirmed_.erase(code);
        subscriber_.subscribeCommand({"UNSUBSCRIBE", channelOf(code)});
    }
}

void RedisEventFanout::publish(const std::string& code, std::string event) {
    event.insert(event.begin(), eventMark);
    publisher_.command({"PUBLISH", channelOf(code), event}, [](std::optional<Reply>) {});
}

void RedisEventFanout::endRoom(const std::string& code) {
    endLocal(code);
    publisher_.command({"PUBLISH", channelOf(code), std::string(1, endMark)},
                       [](std::optional<Reply>) {});
}

void RedisEventFanout::endLocal(const std::string& code) {
    const auto it = rooms_.find(code);
    if (it == rooms_.end()) {
        return;
    }
    // Marked first, then told: a stream may unsubscribe while it ends.
    std::vector<store::Subscriber*> ending;
    for (auto& entry : it->second) {
        if (!entry.ended) {
            entry.ended = true;
            ending.push_back(entry.subscriber);
        }
    }
    for (store::Subscriber* subscriber : ending) {
        subscriber->end();
    }
}

void RedisEventFanout::endAll() {
    for (const auto& code : listenedRooms()) {
        endLocal(code);
    }
}

std::vector<std::string> RedisEventFanout::listenedRooms() const {
    std::vector<std::string> codes;
    codes.reserve(rooms_.size());
    for (const auto& [code, entries] : rooms_) {
        codes.push_back(code);
    }
    return codes;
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
        if (rooms_.contains(*code)) {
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
        endLocal(*code);
        return;
    }
    const auto it = rooms_.find(*code);
    if (it == rooms_.end() || payload->front() != eventMark) {
        return;
    }
    const auto event = std::make_shared<const std::string>(payload->substr(1));
    // A copy: a stream may go away while it is handed the event.
    std::vector<store::Subscriber*> targets;
    for (const auto& entry : it->second) {
        if (!entry.ended) {
            targets.push_back(entry.subscriber);
        }
    }
    for (store::Subscriber* subscriber : targets) {
        subscriber->deliver(event);
    }
}

} // namespace fernpaste::relayd::redis
