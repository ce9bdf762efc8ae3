/*
 * Keeps one socket to a Redis server alive and matches replies to commands purely by order.
 * Commands are formatted into an output buffer and queued as waiting entries; read feeds the
 * incoming bytes to the hiredis parser and hands each reply to the oldest entry. Any error or
 * time-out goes through fail, which empties the queue with empty answers and schedules a new
 * attempt with a growing delay. Commands are accepted only after start has led to an answered
 * PING.
 */
#include "relayd/redis/RedisConnection.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <hiredis/hiredis.h>

namespace fernpaste::relayd::redis {

namespace asio = boost::asio;

// Accepts numbers sent as text as well. Parsing stops at the first character that does not fit, so
// "12ab" gives 12, and text without a leading number gives 0.
std::int64_t Reply::number() const {
    if (type == Type::integer) {
        return integer;
    }
    std::int64_t value = 0;
    std::from_chars(str.data(), str.data() + str.size(), value);
    return value;
}

// Makes a deep copy, nested arrays included, because the parser's reply is freed right after.
// Strings are copied by length, so zero bytes inside them survive.
Reply copyReply(const redisReply& reply) {
    Reply out;
    switch (reply.type) {
    case REDIS_REPLY_STRING:
        out.type = Reply::Type::string;
        out.str.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_STATUS:
        out.type = Reply::Type::status;
        out.str.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_ERROR:
        out.type = Reply::Type::error;
        out.str.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = Reply::Type::integer;
        out.integer = reply.integer;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = Reply::Type::array;
        out.elements.reserve(reply.elements);
        for (std::size_t i = 0; i < reply.elements; ++i) {
            out.elements.push_back(copyReply(*reply.element[i]));
        }
        break;
    // Nil and the types not listed keep the default Reply.
    default:
        break;
    }
    return out;
}

std::optional<Endpoint> Endpoint::parse(const std::string& url) {
    Endpoint endpoint;
    if (url.starts_with("unix:")) {
        endpoint.unixPath = url.substr(5);
        if (endpoint.unixPath.starts_with("//")) {
            endpoint.unixPath.erase(0, 2);
        }
        return endpoint.unixPath.empty() ? std::nullopt : std::optional{endpoint};
    }
    if (!url.starts_with("redis://")) {
        return std::nullopt;
    }
    std::string rest = url.substr(8);
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        rest.resize(slash);
    }
    std::string tail;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        tail = rest.substr(close + 1);
        rest = rest.substr(1, close - 1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        tail = rest.substr(colon);
        rest.resize(colon);
    }
    // Without a port the endpoint keeps its default. Otherwise the whole tail must be a colon and
    // a number from 1 to 65535, so "host:" and "[::1]x" are both refused.
    if (!tail.empty()) {
        int value = 0;
        const char* first = tail.data() + 1;
        const char* last = tail.data() + tail.size();
        const auto [end, error] = std::from_chars(first, last, value);
        if (tail.front() != ':' || error != std::errc{} || end != last || value <= 0 ||
            value > 65535) {
            return std::nullopt;
        }
        endpoint.port = value;
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    endpoint.host = rest;
    return endpoint;
}

// Puts the brackets back around an IPv6 host, so its colons can't be confused with the one before
// the port.
std::string Endpoint::name() const {
    if (!unixPath.empty()) {
        return unixPath;
    }
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

namespace {

using Clock = std::chrono::steady_clock;

struct ReaderFree {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
struct ReplyFree {
    void operator()(void* reply) const { freeReplyObject(reply); }
};

// One expected reply. Entries stand in the order their commands were written, the only link
// between a reply and its command.
struct Waiting {
    Connection::Answer answer;
    Clock::time_point sent;
    bool discard = false; // the OK of ASKING
};

// The RESP text of one command.
std::string formatted(const std::vector<std::string>& args) {
    // These point into the arguments without copying. Explicit sizes let an argument hold spaces
    // or zero bytes.
    std::vector<const char*> data;
    std::vector<std::size_t> sizes;
    for (const auto& arg : args) {
        data.push_back(arg.data());
        sizes.push_back(arg.size());
    }
    char* text = nullptr;
    const int length =
        redisFormatCommandArgv(&text, static_cast<int>(data.size()), data.data(), sizes.data());
    if (length < 0 || text == nullptr) {
        return {};
    }
    std::string out(text, static_cast<std::size_t>(length));
    redisFreeCommand(text);
    return out;
}

} // namespace

// One socket's life: when it fails, everything waiting on it fails with it and the next
// attempt starts from a fresh Link, so a late completion of the old one changes nothing.
struct Connection::Link {
    explicit Link(asio::io_context& io) : socket(io), resolver(io), deadline(io), watchdog(io) {}

    asio::generic::stream_protocol::socket socket;
    asio::ip::tcp::resolver resolver;
    asio::steady_timer deadline;
    asio::steady_timer watchdog;
    // Belongs to the link, so half a reply from a lost socket never mixes with the bytes of the
    // next one.
    std::unique_ptr<redisReader, ReaderFree> reader{redisReaderCreate()};
    std::deque<Waiting> waiting;
    // New commands gather in out while writing is being sent, because a buffer must not change
    // during an asynchronous write.
    std::string out;
    std::string writing;
    std::array<char, 64 * 1024> in{};
    // Set once by fail. Completions check it first, as they can still arrive after the socket was
    // closed.
    bool dead = false;
    bool watched = false;
};

Connection::Connection(asio::io_context& io, Endpoint endpoint)
    : io_(io), endpoint_(std::move(endpoint)), retry_(io) {}

Connection::~Connection() {
    close();
}

void Connection::close() {
    // Set before the link fails, so that no reconnect is scheduled. The state handler is dropped
    // as well, so the owner hears no state change during its own shutdown.
    stopping_ = true;
    onState_ = {};
    retry_.cancel();
    if (link_) {
        fail(link_);
    }
}

void Connection::start(StateHandler onState) {
    onState_ = std::move(onState);
    connect();
}

void Connection::setUp(bool up) {
    // Handlers hear only real changes: an attempt that fails before it was ever up reports
    // nothing.
    if (up_ == up) {
        return;
    }
    up_ = up;
    if (onState_) {
        onState_(up);
    }
}

void Connection::connect() {
    if (stopping_) {
        return;
    }
    auto link = std::make_shared<Link>(io_);
    link_ = link;
    // One deadline covers name lookup, connecting and the first PING; only a good answer to that
    // PING cancels it.
    link->deadline.expires_after(connectTimeout);
    link->deadline.async_wait([this, link](boost::system::error_code ec) {
        if (!ec && !link->dead && !up_) {
            fail(link);
        }
    });
    // Shared by both socket kinds. The captured link keeps its socket and buffers alive until the
    // completion has run.
    const auto done = [this, link](boost::system::error_code ec) {
        if (link->dead) {
            return;
        }
        if (ec) {
            fail(link);
            return;
        }
        connected(link);
    };
    if (!endpoint_.unixPath.empty()) {
        link->socket.async_connect(asio::generic::stream_protocol::endpoint(
                                       asio::local::stream_protocol::endpoint(endpoint_.unixPath)),
                                   done);
        return;
    }
    link->resolver.async_resolve(
        endpoint_.host, std::to_string(endpoint_.port),
        [this, link, done](boost::system::error_code ec,
                           const asio::ip::tcp::resolver::results_type& results) {
            if (link->dead) {
                return;
            }
            if (ec || results.empty()) {
                fail(link);
                return;
            }
            link->socket.async_connect(
                asio::generic::stream_protocol::endpoint(results.begin()->endpoint()), done);
        });
}

void Connection::connected(const std::shared_ptr<Link>& link) {
    // Small commands should leave without delay on TCP; a Unix socket has no such option.
    if (endpoint_.unixPath.empty()) {
        boost::system::error_code ignored;
        link->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    read(link);
    // Up only once the server answers: an accepting socket alone says nothing.
    link->out += formatted({"PING"});
    // Queued by hand because command refuses everything until the connection is up.
    link->waiting.push_back({[this, link](std::optional<Reply> reply) {
                                 // When the link fails, this entry is answered too, after the link
                                 // is marked dead, and has nothing left to do.
                                 if (link->dead || link_ != link) {
                                     return;
                                 }
                                 if (!reply || reply->isError()) {
                                     fail(link);
                                     return;
                                 }
                                 link->deadline.cancel();
                                 // Reset only after a real answer, so a server that accepts and
                                 // then drops connections still meets growing delays.
                                 backoff_ = std::chrono::milliseconds(50);
                                 setUp(true);
                             },
                             Clock::now(), false});
    flush(link);
}

void Connection::read(const std::shared_ptr<Link>& link) {
    link->socket.async_read_some(
        asio::buffer(link->in), [this, link](boost::system::error_code ec, std::size_t size) {
            if (link->dead) {
                return;
            }
            if (ec || redisReaderFeed(link->reader.get(), link->in.data(), size) != REDIS_OK) {
                fail(link);
                return;
            }
            // One read can bring several replies or only part of one. The loop takes out all
            // complete ones; a null reply means more bytes are needed.
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(link->reader.get(), &raw) != REDIS_OK) {
                    fail(link);
                    return;
                }
                if (raw == nullptr) {
                    break;
                }
                const std::unique_ptr<void, ReplyFree> owned(raw);
                Reply reply = copyReply(*static_cast<redisReply*>(raw));
                if (!link->waiting.empty()) {
                    Waiting next = std::move(link->waiting.front());
                    // Removed before the answer runs, since the answer may send another command
                    // and add to the queue.
                    link->waiting.pop_front();
                    if (!next.discard) {
                        next.answer(std::move(reply));
                    }
                } else if (onPush_) {
                    onPush_(reply);
                }
                if (link->dead) {
                    return; // an answer closed the connection
                }
            }
            read(link);
        });
}

void Connection::flush(const std::shared_ptr<Link>& link) {
    // Only one write runs at a time. If three commands arrive during a write, they leave together
    // in the next one.
    if (!link->writing.empty() || link->out.empty() || link->dead) {
        return;
    }
    link->writing.swap(link->out);
    asio::async_write(link->socket, asio::buffer(link->writing),
                      [this, link](boost::system::error_code ec, std::size_t /*size*/) {
                          if (link->dead) {
                              return;
                          }
                          if (ec) {
                              fail(link);
                              return;
                          }
                          link->writing.clear();
                          flush(link);
                      });
}

// A server that stops answering keeps its socket open: only a deadline finds it out.
void Connection::watch(const std::shared_ptr<Link>& link) {
    if (link->watched || link->waiting.empty()) {
        return;
    }
    link->watched = true;
    // One timer follows the oldest entry. With a 3 s limit, A sent at 0 s and answered, and B sent
    // at 2 s, it fires at 3 s, finds B only 1 s old and is set again for 5 s.
    link->watchdog.expires_at(link->waiting.front().sent + commandTimeout);
    link->watchdog.async_wait([this, link](boost::system::error_code ec) {
        link->watched = false;
        if (ec || link->dead || link->waiting.empty()) {
            return;
        }
        if (Clock::now() - link->waiting.front().sent >= commandTimeout) {
            fail(link);
            return;
        }
        watch(link);
    });
}

// The single way a link ends, and harmless to call twice. The link is marked dead before anything
// is cancelled, so late completions return early.
void Connection::fail(const std::shared_ptr<Link>& link) {
    if (link->dead) {
        return;
    }
    link->dead = true;
    boost::system::error_code ignored;
    link->resolver.cancel();
    link->deadline.cancel();
    link->watchdog.cancel();
    link->socket.close(ignored);
    // Taken out first, because the handlers below may call back into this connection.
    auto waiting = std::move(link->waiting);
    link->waiting.clear();
    // Only the current link may change the state or schedule a reconnect.
    if (link_ == link) {
        link_.reset();
        // The state changes before anyone learns of a failed command.
        setUp(false);
        scheduleReconnect();
    }
    for (auto& each : waiting) {
        if (!each.discard) {
            each.answer(std::nullopt);
        }
    }
}

void Connection::scheduleReconnect() {
    if (stopping_) {
        return;
    }
    retry_.expires_after(backoff_);
    // After a connection that was up, the waits run 50, 100, 200 ms and so on up to the limit.
    backoff_ = std::min(backoff_ * 2, backoffLimit);
    retry_.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            connect();
        }
    });
}

void Connection::send(const std::vector<std::string>& args, Answer answer, bool discard) {
    const auto link = link_;
    link->out += formatted(args);
    // Queued in the same call that appends the bytes, so both keep the same order.
    link->waiting.push_back({std::move(answer), Clock::now(), discard});
    flush(link);
    watch(link);
}

void Connection::command(const std::vector<std::string>& args, Answer answer) {
    // Fails inside the call instead of queueing for a later connection.
    if (!link_ || !up_) {
        answer(std::nullopt);
        return;
    }
    send(args, std::move(answer), false);
}

void Connection::askingCommand(const std::vector<std::string>& args, Answer answer) {
    if (!link_ || !up_) {
        answer(std::nullopt);
        return;
    }
    // ASKING holds only for the next command on the same connection. Both are appended without
    // returning to the loop, so no other command gets between them, and its own reply is taken off
    // the queue unseen.
    send({"ASKING"}, {}, true);
    send(args, std::move(answer), false);
}

void Connection::subscribeCommand(const std::vector<std::string>& args) {
    if (!link_ || !up_) {
        return;
    }
    // No entry is queued, so the confirmations reach onPush_. While another command waits on this
    // connection, they would be taken for its answer.
    link_->out += formatted(args);
    flush(link_);
}

} // namespace fernpaste::relayd::redis
