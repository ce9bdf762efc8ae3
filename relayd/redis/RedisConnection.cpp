#include "relayd/redis/RedisConnection.h"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <charconv>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace fernpaste::relayd::redis {

namespace asio = boost::asio;

std::int64_t Reply::number() const {
    if (type == Type::integer) {
        return integer;
    }
    std::int64_t value = 0;
    std::from_chars(str.data(), str.data() + str.size(), value);
    return value;
}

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

// Maps hiredis' hooks onto waits on the connection's socket. hiredis owns the descriptor;
// the watcher only borrows it and lets go before hiredis closes it.
class Connection::Watcher : public std::enable_shared_from_this<Watcher> {
public:
    Watcher(asio::io_context& io, redisAsyncContext* context)
        : context_(context), socket_(io, context->c.fd) {}

    void addRead() {
        wantRead_ = true;
        arm(readArmed_, asio::posix::descriptor_base::wait_read);
    }
    void delRead() { wantRead_ = false; }
    void addWrite() {
        wantWrite_ = true;
        arm(writeArmed_, asio::posix::descriptor_base::wait_write);
    }
    void delWrite() { wantWrite_ = false; }
    void cleanup() {
        context_ = nullptr;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.release();
    }

private:
    void arm(bool& armed, asio::posix::descriptor_base::wait_type type) {
        if (armed || context_ == nullptr) {
            return;
        }
        armed = true;
        socket_.async_wait(type, [self = shared_from_this(), type](boost::system::error_code ec) {
            const bool reading = type == asio::posix::descriptor_base::wait_read;
            (reading ? self->readArmed_ : self->writeArmed_) = false;
            if (ec || self->context_ == nullptr) {
                return;
            }
            if (reading && self->wantRead_) {
                redisAsyncHandleRead(self->context_); // may free the context
                if (self->context_ != nullptr && self->wantRead_) {
                    self->addRead();
                }
            } else if (!reading && self->wantWrite_) {
                redisAsyncHandleWrite(self->context_);
                if (self->context_ != nullptr && self->wantWrite_) {
                    self->addWrite();
                }
            }
        });
    }

    redisAsyncContext* context_;
    asio::posix::stream_descriptor socket_;
    bool wantRead_ = false;
    bool wantWrite_ = false;
    bool readArmed_ = false;
    bool writeArmed_ = false;
};

Connection::Connection(asio::io_context& io, Endpoint endpoint)
    : io_(io), endpoint_(std::move(endpoint)), retry_(io), connectDeadline_(io) {}

Connection::~Connection() {
    close();
}

void Connection::close() {
    stopping_ = true;
    onState_ = {};
    retry_.cancel();
    connectDeadline_.cancel();
    up_ = false;
    if (context_ != nullptr) {
        redisAsyncContext* context = context_;
        context_ = nullptr;
        context->data = nullptr;
        redisAsyncFree(context); // pending answers run with nothing
    }
}

void Connection::start(StateHandler onState) {
    onState_ = std::move(onState);
    connect();
}

void Connection::setUp(bool up) {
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
    redisAsyncContext* context = endpoint_.unixPath.empty()
                                     ? redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port)
                                     : redisAsyncConnectUnix(endpoint_.unixPath.c_str());
    if (context == nullptr) {
        scheduleReconnect();
        return;
    }
    if (context->err != 0) {
        redisAsyncFree(context);
        scheduleReconnect();
        return;
    }
    context_ = context;
    context->data = this;
    watcher_ = std::make_shared<Watcher>(io_, context);
    context->ev.data = watcher_.get();
    context->ev.addRead = [](void* w) { static_cast<Watcher*>(w)->addRead(); };
    context->ev.delRead = [](void* w) { static_cast<Watcher*>(w)->delRead(); };
    context->ev.addWrite = [](void* w) { static_cast<Watcher*>(w)->addWrite(); };
    context->ev.delWrite = [](void* w) { static_cast<Watcher*>(w)->delWrite(); };
    context->ev.cleanup = [](void* w) { static_cast<Watcher*>(w)->cleanup(); };
    redisAsyncSetConnectCallback(context, &Connection::onConnect);
    redisAsyncSetDisconnectCallback(context, &Connection::onDisconnect);
    // hiredis learns that a connect finished from the first write event.
    watcher_->addWrite();
    connectDeadline_.expires_after(connectTimeout);
    connectDeadline_.async_wait([this, context](boost::system::error_code ec) {
        if (ec || context_ != context || up_) {
            return;
        }
        context_ = nullptr;
        context->data = nullptr;
        redisAsyncFree(context);
        lost();
    });
}

void Connection::onConnect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<Connection*>(context->data);
    if (self == nullptr) {
        return;
    }
    self->connectDeadline_.cancel();
    if (status != REDIS_OK) {
        // hiredis frees the context after this call.
        self->context_ = nullptr;
        self->lost();
        return;
    }
    self->backoff_ = std::chrono::milliseconds(50);
    self->setUp(true);
}

void Connection::onDisconnect(const redisAsyncContext* context, int /*status*/) {
    auto* self = static_cast<Connection*>(context->data);
    if (self == nullptr) {
        return;
    }
    self->context_ = nullptr;
    self->lost();
}

void Connection::lost() {
    setUp(false);
    scheduleReconnect();
}

void Connection::scheduleReconnect() {
    if (stopping_) {
        return;
    }
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, backoffLimit);
    retry_.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            connect();
        }
    });
}

void Connection::onReply(redisAsyncContext* context, void* reply, void* privdata) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(privdata));
    if (reply == nullptr) {
        // The link is going: say so before anyone learns of a failed command.
        if (auto* self = static_cast<Connection*>(context->data); self != nullptr) {
            self->setUp(false);
        }
        (*answer)(std::nullopt);
        return;
    }
    (*answer)(copyReply(*static_cast<redisReply*>(reply)));
}

void Connection::onPushReply(redisAsyncContext* context, void* reply, void* /*privdata*/) {
    auto* self = static_cast<Connection*>(context->data);
    if (self == nullptr) {
        return;
    }
    if (reply == nullptr) {
        self->setUp(false);
        return;
    }
    if (self->onPush_) {
        self->onPush_(copyReply(*static_cast<redisReply*>(reply)));
    }
}

namespace {

struct Argv {
    std::vector<const char*> data;
    std::vector<std::size_t> sizes;
    explicit Argv(const std::vector<std::string>& args) {
        for (const auto& arg : args) {
            data.push_back(arg.data());
            sizes.push_back(arg.size());
        }
    }
    int count() const { return static_cast<int>(data.size()); }
};

} // namespace

void Connection::command(const std::vector<std::string>& args, Answer answer) {
    if (context_ == nullptr || !up_) {
        answer(std::nullopt);
        return;
    }
    Argv argv(args);
    auto owned = std::make_unique<Answer>(std::move(answer));
    if (redisAsyncCommandArgv(context_, &Connection::onReply, owned.get(), argv.count(),
                              argv.data.data(), argv.sizes.data()) != REDIS_OK) {
        (*owned)(std::nullopt);
        return;
    }
    owned.release(); // onReply takes it back
}

void Connection::subscribeCommand(const std::vector<std::string>& args) {
    if (context_ == nullptr || !up_) {
        return;
    }
    Argv argv(args);
    redisAsyncCommandArgv(context_, &Connection::onPushReply, nullptr, argv.count(),
                          argv.data.data(), argv.sizes.data());
}

} // namespace fernpaste::relayd::redis
