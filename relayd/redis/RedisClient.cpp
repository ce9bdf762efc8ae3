/*
 * Sends each command to the Redis node that should hold its key and brings back one answer, empty
 * if no node could give it. The seed connection settles the mode first; on a cluster, slots_ maps
 * every slot to an index in nodes_, and route sends, follows redirects and retries through that
 * map. Faults and a timer lead to refresh, whose reply apply turns into a new map. Until start has
 * been called and the mode is known, commands are answered empty. Nothing is locked, so calls and
 * completions have to share the loop's thread.
 */
#include "relayd/redis/RedisClient.h"

#include "relayd/redis/RedisSlot.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>

namespace fernpaste::relayd::redis {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed for one command before it counts as failed.
constexpr int maxHops = 5;
// The slot map is read again at most this often after a fault, and this often anyway.
constexpr auto refreshGap = std::chrono::milliseconds(250);
constexpr auto refreshEvery = std::chrono::seconds(5);
constexpr auto tryAgainPause = std::chrono::milliseconds(50);

std::string upper(std::string_view text) {
    // The cast to unsigned char matters: toupper is undefined for negative char values.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return out;
}

// "MOVED 3999 127.0.0.1:6381" -> slot, host, port.
struct Redirect {
    bool ask = false;
    std::uint16_t slot = 0;
    std::string host;
    int port = 0;
};

// Splits at the first space and the last colon, so an IPv6 host without brackets survives: "ASK 12
// ::1:7001" gives slot 12, host "::1" and port 7001. Any other error text gives nothing and is
// treated as an ordinary error.
std::optional<Redirect> redirectOf(const std::string& error) {
    Redirect out;
    std::string_view rest;
    if (error.starts_with("MOVED ")) {
        rest = std::string_view(error).substr(6);
    } else if (error.starts_with("ASK ")) {
        out.ask = true;
        rest = std::string_view(error).substr(4);
    } else {
        return std::nullopt;
    }
    const auto space = rest.find(' ');
    const auto colon = rest.rfind(':');
    if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) {
        return std::nullopt;
    }
    // Clamped because the slot is used directly as an index into the map.
    out.slot = static_cast<std::uint16_t>(std::clamp<long>(
        std::strtol(std::string(rest.substr(0, space)).c_str(), nullptr, 10), 0, slotCount - 1));
    out.host = std::string(rest.substr(space + 1, colon - space - 1));
    out.port =
        static_cast<int>(std::strtol(std::string(rest.substr(colon + 1)).c_str(), nullptr, 10));
    // Hosts are compared as plain text in nodeNamed, so the brackets have to go.
    if (out.host.starts_with('[') && out.host.ends_with(']')) {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    return out;
}

} // namespace

Client::Client(asio::io_context& io, Endpoint seed, std::chrono::milliseconds timeout)
    : io_(io), seed_(std::move(seed)), timeout_(timeout), seedConnection_(io, seed_),
      refreshTimer_(io), periodic_(io) {
    seedConnection_.commandTimeout = timeout_;
}

Client::~Client() {
    close();
}

void Client::close() {
    // Set before the connections close: closing them runs pending answers, and those must see the
    // flag so that they neither retry nor ask for a refresh.
    closing_ = true;
    onTopology_ = {};
    refreshTimer_.cancel();
    periodic_.cancel();
    seedConnection_.close();
    for (auto& node : nodes_) {
        node.connection->close();
    }
}

std::unique_ptr<Connection> Client::connectionTo(const Endpoint& endpoint) {
    auto connection = std::make_unique<Connection>(io_, endpoint);
    connection->commandTimeout = timeout_;
    return connection;
}

void Client::start() {
    // Only a seed that comes up while the mode is unknown starts detection. Once the mode is
    // settled it stays, and a reconnecting seed changes nothing.
    seedConnection_.start([this](bool up) {
        if (up && mode_ == Mode::unknown) {
            detect();
        } else if (!up && mode_ == Mode::cluster) {
            refreshSoon();
        }
    });
}

void Client::detect() {
    if (detecting_) {
        return;
    }
    detecting_ = true;
    seedConnection_.command({"CLUSTER", "SLOTS"}, [this](std::optional<Reply> reply) {
        detecting_ = false;
        if (closing_ || !reply) {
            return; // the seed went again: detect on its next connection
        }
        if (reply->type != Reply::Type::array) {
            mode_ = Mode::single; // "cluster support disabled"
            return;
        }
        mode_ = Mode::cluster;
        apply(*reply, seed_.host);
        // The first periodic read is armed here; after that refresh arms the next one itself.
        periodic_.expires_after(refreshEvery);
        periodic_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                refresh();
            }
        });
    });
}

bool Client::up() const {
    switch (mode_) {
    case Mode::unknown:
        return false;
    case Mode::single:
        return seedConnection_.up();
    case Mode::cluster:
        return !slots_.empty() && std::any_of(nodes_.begin(), nodes_.end(), [](const Node& node) {
            return node.connection->up();
        });
    }
    return false;
}

// Stricter than up: one slot without a node, or one slot owner that is not connected, makes it
// false.
bool Client::ready() const {
    if (mode_ != Mode::cluster) {
        return up();
    }
    if (slots_.empty()) {
        return false;
    }
    return std::all_of(slots_.begin(), slots_.end(), [this](std::uint16_t index) {
        return index != noNode && nodes_[index].connection->up();
    });
}

void Client::finish(const Answer& answer, std::optional<Reply> reply) {
    if (!reply || reply->isError()) {
        // Raised until the caller's own continuation has run: the store's answer reaches it
        // through one post of the loop, this lowering through two.
        ++*failing_;
        // Only the counter and the loop: the client may be gone when these run.
        asio::post(io_,
                   [&io = io_, failing = failing_] { asio::post(io, [failing] { --*failing; }); });
    }
    // The counter is already raised at this point, so a caller that checks healthy inside its
    // answer sees the failure.
    answer(std::move(reply));
}

void Client::command(const std::vector<std::string>& args, Answer answer) {
    if (mode_ == Mode::single) {
        seedConnection_.command(args,
                                [this, answer = std::move(answer)](std::optional<Reply> reply) {
                                    finish(answer, std::move(reply));
                                });
        return;
    }
    // The answer runs inside this call, before command returns, so callers must be ready for that.
    if (mode_ == Mode::unknown || slots_.empty() || closing_) {
        finish(answer, std::nullopt);
        return;
    }
    // The arguments are shared because a redirect or a pause may send them again long after the
    // caller's vector is gone.
    route(std::make_shared<const std::vector<std::string>>(args), std::move(answer), 0, noNode);
}

// Finds the node by the command's first key. Script calls carry a key count in front of their
// keys: in EVAL, script, 1, room, the key is room, at index 3. Other commands are taken to have
// their key right after the name. Without a key, the first connected node will do. The result is
// noNode if the key's slot has no known owner.
std::uint16_t Client::nodeFor(const std::vector<std::string>& args) const {
    if (args.empty() || slots_.empty()) {
        return noNode;
    }
    const std::string name = upper(args[0]);
    std::optional<std::string_view> key;
    if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "FCALL") {
        if (args.size() > 3 && args[2] != "0") {
            key = args[3];
        }
    } else if (args.size() > 1) {
        key = args[1];
    }
    if (!key) {
        for (std::uint16_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].connection->up()) {
                return i;
            }
        }
        return noNode;
    }
    return slots_[slotOf(*key)];
}

void Client::route(std::shared_ptr<const std::vector<std::string>> args, Answer answer, int hops,
                   std::uint16_t askNode) {
    // An ASK target overrides the map for this one attempt only.
    const std::uint16_t index = askNode != noNode ? askNode : nodeFor(*args);
    if (index == noNode) {
        refreshSoon();
        finish(answer, std::nullopt);
        return;
    }
    Connection& connection = *nodes_[index].connection;
    auto onReply = [this, args, answer, hops](std::optional<Reply> reply) mutable {
        if (closing_) {
            answer(std::nullopt);
            return;
        }
        if (reply && reply->isError()) {
            // The first attempt has hops 0, so five redirects or pauses together are allowed, six
            // sends at most. After that the error itself goes to the caller.
            if (const auto redirect = redirectOf(reply->str); redirect && hops < maxHops) {
                const auto target = nodeNamed(redirect->host, redirect->port);
                // ASK concerns this command alone while the slot is still moving, so the map stays
                // as it is.
                if (redirect->ask) {
                    route(args, std::move(answer), hops + 1, target);
                    return;
                }
                // The slot moved for good: this command follows it, the rest of the map is
                // read again.
                if (slots_[redirect->slot] != target) {
                    slots_[redirect->slot] = target;
                    if (onTopology_) {
                        onTopology_(); // subscriptions follow at once
                    }
                }
                refreshSoon();
                route(args, std::move(answer), hops + 1, noNode);
                return;
            }
            if (reply->str.starts_with("TRYAGAIN") && hops < maxHops) {
                // A room caught halfway through a slot's move: its keys are on two nodes
                // for a moment.
                auto pause = std::make_shared<asio::steady_timer>(io_, tryAgainPause);
                // The handler holds the timer's shared pointer, which keeps it alive until it
                // fires. The retry then looks the node up again, as the map may have changed
                // during the pause.
                pause->async_wait([this, pause, args, answer = std::move(answer),
                                   hops](boost::system::error_code ec) mutable {
                    if (ec || closing_) {
                        answer(std::nullopt);
                        return;
                    }
                    route(args, std::move(answer), hops + 1, noNode);
                });
                return;
            }
            // The caller still gets this error; the new map only helps later commands.
            if (reply->str.starts_with("CLUSTERDOWN")) {
                refreshSoon();
            }
        } else if (!reply) {
            refreshSoon();
        }
        finish(answer, std::move(reply));
    };
    if (askNode != noNode) {
        connection.askingCommand(*args, std::move(onReply));
    } else {
        connection.command(*args, std::move(onReply));
    }
}

// Finds a node or adds it and starts connecting. Nodes are never removed, so the indexes kept in
// slots_ stay valid, and each connection lives on the heap, so it stays in place when the vector
// grows.
std::uint16_t Client::nodeNamed(const std::string& host, int port) {
    for (std::uint16_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].endpoint.host == host && nodes_[i].endpoint.port == port) {
            return i;
        }
    }
    Endpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    nodes_.push_back({endpoint, connectionTo(endpoint)});
    nodes_.back().connection->start([this](bool up) {
        if (!up) {
            refreshSoon();
        }
    });
    return static_cast<std::uint16_t>(nodes_.size() - 1);
}

Endpoint Client::nodeOf(std::string_view key) const {
    if (mode_ != Mode::cluster || slots_.empty()) {
        return seed_;
    }
    const auto index = slots_[slotOf(key)];
    return index == noNode ? seed_ : nodes_[index].endpoint;
}

Connection* Client::anyUp() {
    if (seedConnection_.up()) {
        return &seedConnection_;
    }
    for (auto& node : nodes_) {
        if (node.connection->up()) {
            return node.connection.get();
        }
    }
    return nullptr;
}

// Gathers a burst of faults into one read of the map. If the last read began 100 ms ago, the timer
// fires in 150 ms; if it began more than 250 ms ago, it fires at once.
void Client::refreshSoon() {
    if (mode_ != Mode::cluster || closing_ || refreshPending_) {
        return;
    }
    refreshPending_ = true;
    refreshTimer_.expires_at(std::max(Clock::now(), lastRefresh_ + refreshGap));
    refreshTimer_.async_wait([this](boost::system::error_code ec) {
        refreshPending_ = false;
        if (!ec) {
            refresh();
        }
    });
}

void Client::refresh() {
    if (closing_ || refreshing_) {
        return;
    }
    Connection* asker = anyUp();
    if (asker == nullptr) {
        refreshSoon();
        return;
    }
    refreshing_ = true;
    lastRefresh_ = Clock::now();
    // Kept for the reply, where a node may leave out its own address.
    const std::string host = asker->endpoint().host;
    asker->command({"CLUSTER", "SLOTS"}, [this, host](std::optional<Reply> reply) {
        refreshing_ = false;
        if (closing_) {
            return;
        }
        if (reply && reply->type == Reply::Type::array) {
            apply(*reply, host);
        } else {
            refreshSoon();
        }
    });
    // Setting a new expiry cancels the wait already pending, which then ends with an error, so
    // only one periodic wait is live.
    periodic_.expires_after(refreshEvery);
    periodic_.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            refresh();
        }
    });
}

// Builds a whole new map from the reply, so slots that no range covers become noNode. Each range
// holds first slot, last slot and the primary, with replicas after it that are ignored: 0, 5460,
// primary fills 5461 entries, as both ends count. Malformed ranges are skipped.
void Client::apply(const Reply& map, const std::string& askedHost) {
    std::vector<std::uint16_t> slots(slotCount, noNode);
    for (const auto& range : map.elements) {
        if (range.type != Reply::Type::array || range.elements.size() < 3 ||
            range.elements[2].type != Reply::Type::array || range.elements[2].elements.size() < 2) {
            continue;
        }
        const auto first = std::clamp<std::int64_t>(range.elements[0].number(), 0, slotCount - 1);
        const auto last = std::clamp<std::int64_t>(range.elements[1].number(), 0, slotCount - 1);
        const auto& primary = range.elements[2].elements;
        std::string host = primary[0].str;
        if (host.empty() || host == "?") {
            host = askedHost; // the node does not know its own address: the one we asked
        }
        const auto index = nodeNamed(host, static_cast<int>(primary[1].number()));
        std::fill(slots.begin() + first, slots.begin() + last + 1, index);
    }
    // The periodic read mostly brings the same map, and the listener hears only of changes.
    if (slots == slots_) {
        return;
    }
    // Stored before the listener runs, so that nodeOf already gives the new owners.
    slots_ = std::move(slots);
    if (onTopology_) {
        onTopology_();
    }
}

} // namespace fernpaste::relayd::redis
