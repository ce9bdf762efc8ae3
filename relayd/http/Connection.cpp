/*
 * Runs one client connection from the TLS handshake to the close, one request at a time. run()
 * reads a head, wraps it in an Exchange and passes it through dispatch() to the handler, which may
 * call readBody() and then answers with send(), or with startStream(), writeChunk() and
 * endStream() in that order. Method, headers and body come from the connection's parser, which is
 * replaced for the next request, so an Exchange must not outlive its turn. The flags it leaves
 * behind decide whether the connection is reused, drained or closed.
 */
#include "relayd/http/Connection.h"

#include "relayd/http/ClientAddress.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <deque>
#include <limits>

namespace fernpaste::relayd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t headerLimit = 16U << 10U;
// A refused body this small is read and dropped so the connection can stay open.
constexpr std::uint64_t drainLimit = 64U << 10U;
constexpr auto writeTimeout = std::chrono::seconds(30);
// readBody() restarts this for each read, so there it bounds one silence; when run() drops an
// unasked body, it covers the whole of it.
constexpr auto bodyIdleTimeout = std::chrono::seconds(10);
// The rate check starts after this much time, so a slow start is not cut at once.
constexpr auto rateGrace = std::chrono::seconds(5);
// The body rate is measured over the last this long, so a client that sends fast and then
// stalls is cut as soon as the window holds too little, not once its average falls.
constexpr auto rateWindow = std::chrono::seconds(10);
// How often the window keeps a point of its history: a bound on what it holds.
constexpr auto rateStep = std::chrono::milliseconds(250);

std::string statusLine(int status) {
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) +
           "\r\n";
}

// HTTP gives these statuses no body. If send() wrote one, the client would take its bytes for the
// start of the next reply.
bool bodyless(int status) {
    return status < 200 || status == 204 || status == 304;
}

} // namespace

Connection::Connection(RequestHandler& handler, asio::ip::tcp::socket socket,
                       std::shared_ptr<asio::ssl::context> tls, asio::ip::address peer,
                       std::string client)
    : handler_(handler), stream_(std::move(socket), std::move(tls)), peer_(std::move(peer)),
      client_(std::move(client)) {
    // Paired with closed() in the destructor, under the connection's own key even when its
    // requests count under forwarded ones.
    handler_.opened(*this, client_);
}

Connection::~Connection() {
    handler_.closed(*this, client_);
}

void Connection::closeIfIdle() {
    // The cancel fails the pending head read, and run() then closes without a reply; a request in
    // progress is left to finish.
    if (idle_) {
        stream_.cancel();
    }
}

asio::awaitable<void> Connection::run() {
    bool first = true;
    bool tidy = false; // we close after a reply: TLS says so with close_notify
    beast::error_code ec;
    // The handshake and the first request head share one deadline, so a client that
    // opens a socket and never finishes the handshake is cut like a slow head.
    stream_.expires_after(handler_.connectionLimits().headTimeout);
    if (stream_.secure()) {
        ec = co_await stream_.handshake();
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                handler_.refuse(ec == beast::error::timeout ? "slow_head" : "tls_handshake");
            }
            stream_.close();
            co_return;
        }
    }
    while (!handler_.stopping()) {
        // A parser serves one message. The buffer stays, as it may already hold the start of the
        // next request.
        parser_.emplace();
        parser_->header_limit(headerLimit);
        // The body's own limit is set per route, once its limits have been checked.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        idle_ = true;
        // The whole head must arrive within the deadline, however slowly it trickles.
        if (!first) {
            // On a kept connection one deadline covers both the idle wait and the next head; the
            // first head runs on the time the handshake left.
            stream_.expires_after(handler_.connectionLimits().keepAliveIdle);
        }
        ec = co_await readHead();
        idle_ = false;
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                handler_.refuse("header_too_large");
                tidy = co_await write(
                    statusLine(431) + "Content-Length: 0\r\nConnection: close\r\n\r\n", {}, 0);
            } else if (ec == beast::error::timeout) {
                handler_.refuse("slow_head");
            } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
                       ec != bhttp::error::end_of_stream) {
                // Only parser errors are answered with 400; an end of stream, a reset or a cancel
                // closes without a reply.
                handler_.refuse("bad_request");
                tidy = co_await write(
                    statusLine(400) + "Content-Length: 0\r\nConnection: close\r\n\r\n", {}, 0);
            }
            break;
        }
        // No deadline runs while the handler works; body reads and writes set their own.
        stream_.expires_never();
        const auto& req = parser_->get();
        const std::string_view target(req.target().data(), req.target().size());
        const std::size_t q = target.find('?');
        Exchange ex(*this, http::urlDecode(target.substr(0, q), false),
                    q == std::string_view::npos ? http::Params{}
                                                : http::parseQuery(target.substr(q + 1)),
                    requestClient());
        co_await dispatch(ex);
        if (!ex.replied()) {
            co_await ex.send(Reply{500});
        }
        if (ex.closing() || !req.keep_alive()) {
            // After a cut-off body neither linger() nor the TLS shutdown runs, as both would wait
            // on a client that has already stalled or broken off.
            unreadBody_ = !cutOff_ && !parser_->is_done();
            tidy = !cutOff_;
            break;
        }
        if (!parser_->is_done()) {
            // A body nobody asked for: small ones are read and dropped, larger ones end
            // the connection.
            const auto length = parser_->content_length();
            // Bytes left unread would be parsed as the next request, so the connection is reused
            // only after the body is gone. A declared 10 KiB is read and dropped; a chunked body,
            // whose size is unknown, ends the connection.
            if (parser_->chunked() || !length || *length > drainLimit) {
                unreadBody_ = true;
                break;
            }
            parser_->body_limit(drainLimit);
            stream_.expires_after(bodyIdleTimeout);
            co_await bhttp::async_read(stream_, buffer_, *parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                break;
            }
        }
        first = false;
    }
    if (unreadBody_) {
        co_await linger();
    } else if (tidy) {
        co_await stream_.shutdown();
    }
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.close();
}

std::string Connection::requestClient() const {
    const auto& trusted = handler_.connectionLimits().trustProxy;
    // Without trusted proxies the header is ignored. With them the key is worked out per request,
    // since a proxy can carry several clients over one connection.
    if (trusted.empty()) {
        return client_;
    }
    const auto forwarded = parser_->get()["X-Forwarded-For"];
    return http::clientKey(http::forwardedClient(
        peer_, std::string_view(forwarded.data(), forwarded.size()), trusted));
}

// Feeds the parser by hand, so that bytes can be changed before they are parsed. It starts with
// what the buffer already holds and reads more only when the head is still incomplete.
asio::awaitable<beast::error_code> Connection::readHead() {
    beast::error_code ec;
    for (;;) {
        if (buffer_.size() > 0) {
            auto* bytes = static_cast<unsigned char*>(buffer_.data().data());
            const std::size_t size = buffer_.size();
            for (std::size_t i = 0; i < size; ++i) {
                // Stops at the blank line that ends the head, so body bytes that came with it keep
                // their values.
                if (i + 3 < size && bytes[i] == '\r' && bytes[i + 1] == '\n' &&
                    bytes[i + 2] == '\r' && bytes[i + 3] == '\n') {
                    break;
                }
                const unsigned char c = bytes[i];
                // Tab, CR and LF are kept because a head may use them; NUL or DEL, for example,
                // reaches the parser as 0xFF.
                if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
                    bytes[i] = 0xFF;
                }
            }
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == bhttp::error::need_more) {
                // Not a failure: the head is incomplete, and bytes the parser did not use stay in
                // the buffer for the next round.
                ec = {};
            } else if (ec) {
                co_return ec;
            }
            if (parser_->is_header_done()) {
                co_return ec;
            }
        }
        const std::size_t n = co_await stream_.async_read_some(
            buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A close with nothing buffered becomes end_of_stream, which run() takes as an
            // ordinary goodbye.
            co_return ec == asio::error::eof&& buffer_.size() == 0
                ? beast::error_code(bhttp::error::end_of_stream)
                : ec;
        }
        buffer_.commit(n);
    }
}

// Closing a socket with unread data can make TCP reset the connection, and the client may then
// lose the reply. So the sending side is closed first, and incoming bytes are dropped until the
// client closes, two seconds have passed in all or 1 MiB is reached.
asio::awaitable<void> Connection::linger() {
    beast::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    std::array<char, 4096> sink{};
    std::size_t dropped = 0;
    while (!ec && dropped < (1U << 20U)) {
        dropped += co_await stream_.async_read_some(asio::buffer(sink),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> Connection::dispatch(Exchange& ex) {
    const auto& req = parser_->get();
    const auto encoding = req[bhttp::field::content_encoding];
    if (!encoding.empty() &&
        !http::equalsIgnoreCase(std::string_view(encoding.data(), encoding.size()), "identity")) {
        // Inflating is the client's work; a compressed body would slip past every size cap.
        handler_.refuse("content_encoding");
        co_await ex.send(Reply{415}.text("{\"error\":\"compressed bodies are not accepted\"}",
                                         "application/json"));
        co_return;
    }
    co_await handler_.handle(ex);
}

// Sends the head and the first bodyBytes of the body without copying the body. The head is taken
// by value so that it lives in the coroutine until the write is done; the body is a reference the
// caller must keep alive that long. The deadline is cleared at the end, so a caller that reads
// next has to set its own.
asio::awaitable<bool> Connection::write(std::string head, const Body& body, std::size_t bodyBytes) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(body.size() + 1);
    buffers.emplace_back(head.data(), head.size());
    std::size_t left = bodyBytes;
    for (const auto& part : body) {
        if (left == 0) {
            break;
        }
        const std::size_t n = std::min(left, part->size());
        buffers.emplace_back(part->data(), n);
        left -= n;
    }
    beast::error_code ec;
    // A large reply gets time in proportion to its size at the minimum rate.
    const auto rate = std::max<std::size_t>(handler_.connectionLimits().minBodyRate, 1);
    // At a minimum rate of 50,000, a body of 1,000,000 bytes gets 30 + 20 = 50 seconds. A rate of
    // 0 counts as 1, which avoids a division by zero.
    stream_.expires_after(writeTimeout + std::chrono::seconds(bodyBytes / rate));
    co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    co_return !ec;
}

std::string_view Exchange::method() const {
    const auto text = connection_.parser_->get().method_string();
    return {text.data(), text.size()};
}

std::string_view Exchange::header(std::string_view name) const {
    const auto value = connection_.parser_->get()[beast::string_view(name.data(), name.size())];
    return {value.data(), value.size()};
}

// Tells an absent header from an empty one, which header() returns alike.
bool Exchange::hasHeader(std::string_view name) const {
    const auto& req = connection_.parser_->get();
    return req.find(beast::string_view(name.data(), name.size())) != req.end();
}

bool Exchange::localPeer() const {
    const auto& peer = connection_.peer_;
    const bool loopback =
        peer.is_loopback() ||
        (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback());
    return loopback && !hasHeader("X-Forwarded-For") && !hasHeader("Forwarded");
}

// None means chunked, with the size unknown; a request with neither chunks nor a length declares
// 0.
std::optional<std::uint64_t> Exchange::declaredLength() const {
    const auto& parser = *connection_.parser_;
    if (parser.chunked()) {
        return std::nullopt;
    }
    return parser.content_length().value_or(0);
}

// Works in a fixed order: size cap, budget, 100 Continue, then the bytes. None means there is no
// body to use: a refused or slow one has been answered here, while a second call, a failed 100
// Continue or a broken body has not.
asio::awaitable<std::optional<std::string>> Exchange::readBody(std::size_t limit,
                                                               BodyRefusal refusal) {
    auto& parser = *connection_.parser_;
    auto& stream = connection_.stream_;
    auto& handler = connection_.handler_;
    if (bodyRead_) {
        co_return std::nullopt;
    }
    bodyRead_ = true;
    if (parser.is_done()) {
        co_return std::move(parser.get().body());
    }
    // Answers a refusal; the body is left unread and the connection closes after.
    const auto refuse = [&](int status, std::string_view reason) -> asio::awaitable<void> {
        handler.refuse(reason);
        stream.expires_never();
        closeAfter();
        Reply reply = refusal ? refusal(status)
                              : Reply{status}.text(status == 413 ? "{\"error\":\"image too large\"}"
                                                                 : "{\"error\":\"relay busy\"}",
                                                   "application/json");
        reply.status = status;
        // 429 and 503 can pass once other bodies finish, so they invite a retry; a body over the
        // cap will not fit later either.
        if (status != 413) {
            reply.header("Retry-After", "5");
        }
        co_await send(std::move(reply));
    };
    // A charge the budget did not take: why, and how to answer; none when it fits.
    const auto refused =
        [](http::BodyBudget::Verdict verdict) -> std::optional<std::pair<int, std::string_view>> {
        switch (verdict) {
        case http::BodyBudget::Verdict::fits:
            return std::nullopt;
        case http::BodyBudget::Verdict::clientFull:
            return std::pair{429, std::string_view("client_bodies")};
        case http::BodyBudget::Verdict::relayFull:
            return std::pair{503, std::string_view("relay_bodies")};
        case http::BodyBudget::Verdict::tooLarge:
            break;
        }
        return std::pair{413, std::string_view("body_too_large")};
    };
    const auto declared = declaredLength();
    if (declared && *declared > limit) {
        co_await refuse(413, "body_too_large");
        co_return std::nullopt;
    }
    // The hold belongs to the exchange, not to this call, so the bytes stay charged while the
    // handler works with the returned body.
    bodyHold_.emplace(handler.bodyBudget(), client_);
    if (declared) {
        // The whole declared length, before a byte of it is read.
        if (const auto no = refused(bodyHold_->growTo(*declared))) {
            co_await refuse(no->first, no->second);
            co_return std::nullopt;
        }
    }
    // Comes after the checks on the declared length, so a client that waits for it never sends a
    // body they refuse.
    if (http::equalsIgnoreCase(header("Expect"), "100-continue")) {
        if (!co_await connection_.write("HTTP/1.1 100 Continue\r\n\r\n", {}, 0)) {
            closeAfter();
            co_return std::nullopt;
        }
    }
    // Replaces the open limit set in run(). A declared length has passed this cap already; for a
    // chunked body this is what enforces it.
    parser.body_limit(limit);
    beast::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    const double minRate = static_cast<double>(handler.connectionLimits().minBodyRate);
    std::uint64_t received = 0;
    // Points of (time, bytes received by then), one per step at most; the first is at or
    // before the start of the window.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> history{{start, 0}};
    while (!parser.is_done()) {
        stream.expires_after(bodyIdleTimeout);
        received += co_await bhttp::async_read_some(stream, connection_.buffer_, parser,
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
            // Chunked past the cap: refused without holding more than the cap.
            co_await refuse(413, "body_too_large");
            co_return std::nullopt;
        }
        if (!declared && !ec) {
            // Chunked: charged as it arrives.
            if (const auto no = refused(bodyHold_->growTo(parser.get().body().size()))) {
                co_await refuse(no->first, no->second);
                co_return std::nullopt;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - history.back().first >= rateStep) {
            history.emplace_back(now, received);
        }
        // The first point goes only when the second is old enough to take its place. With points
        // at 0, 9 and 11 seconds and now at 20, the one at 0 is dropped and the one at 9 stays.
        while (history.size() > 1 && history[1].first <= now - rateWindow) {
            history.pop_front();
        }
        // Early on, the window is as long as the body has run. Later the front may be a little
        // older than ten seconds, yet its bytes are held against ten, which errs in the client's
        // favour.
        const double window =
            std::chrono::duration<double>(std::min<std::chrono::steady_clock::duration>(
                                              now - history.front().first, rateWindow))
                .count();
        // At a minimum rate of 1,000, a full window needs 10,000 bytes; a rate of 0 turns the
        // check off. It runs only after a read returns, so complete silence is ended by the read
        // deadline instead.
        const bool tooSlow =
            now - start > rateGrace &&
            static_cast<double>(received - history.front().second) < window * minRate;
        if (ec || tooSlow) {
            handler.refuse(tooSlow || ec == beast::error::timeout ? "slow_body" : "broken_body");
            stream.expires_never();
            closeAfter();
            connection_.cutOff_ = true;
            if (tooSlow || ec == beast::error::timeout) {
                co_await send(Reply{408});
            }
            co_return std::nullopt;
        }
    }
    stream.expires_never();
    co_return std::move(parser.get().body());
}

asio::awaitable<bool> Exchange::send(Reply reply) {
    // Set before the write, so that a failed one does not make run() send a 500 after it.
    replied_ = true;
    std::size_t size = 0;
    for (const auto& part : reply.body) {
        size += part->size();
    }
    if (bodyless(reply.status)) {
        size = 0;
    }
    std::string head = statusLine(reply.status);
    if (!bodyless(reply.status)) {
        if (size > 0 && !reply.contentType.empty()) {
            head += "Content-Type: " + reply.contentType + "\r\n";
        }
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (connection_.stream_.secure()) {
        // Once a browser met the relay over TLS, it never goes back to plain http for it.
        head += "Strict-Transport-Security: max-age=31536000\r\n";
    }
    // Settled before the head is finished, because the Connection header goes out with it; run()
    // goes by the same decision afterwards.
    if (reply.truncate || connection_.handler_.stopping()) {
        close_ = true;
    }
    if (close_) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    // A truncated reply still announces its full length: with 100 bytes and truncate at 40, the
    // head says 100, 40 follow, and the close shows the client that the rest is missing.
    const std::size_t sent = reply.truncate ? std::min(*reply.truncate, size) : size;
    if (!co_await connection_.write(std::move(head), reply.body, sent)) {
        close_ = true;
        co_return false;
    }
    co_return sent == size;
}

// The size is unknown when a stream starts, so chunk framing marks its end in place of a
// Content-Length. A body set in head is not sent.
asio::awaitable<bool> Exchange::startStream(Reply head) {
    replied_ = true;
    std::string text = statusLine(head.status);
    text += "Content-Type: " + head.contentType + "\r\nTransfer-Encoding: chunked\r\n";
    if (connection_.stream_.secure()) {
        text += "Strict-Transport-Security: max-age=31536000\r\n";
    }
    for (const auto& [name, value] : head.headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    const bool ok = co_await connection_.write(std::move(text), {}, 0);
    if (!ok) {
        close_ = true;
    }
    // An idle stream holds no read buffer.
    connection_.buffer_.shrink_to_fit();
    co_return ok;
}

// Joins the parts into one chunk and one write: 26 bytes in all go out as 1a, a line break, the
// bytes and a line break. At least one part must hold a byte, since a chunk of size 0 ends the
// stream.
asio::awaitable<bool> Exchange::writeChunk(std::string_view a, std::string_view b,
                                           std::string_view c) {
    const std::size_t size = a.size() + b.size() + c.size();
    std::array<char, 20> hex{};
    // A 64-bit size needs at most 16 hex digits and 18 places are offered, so the conversion
    // cannot fail.
    const auto [end, error] = std::to_chars(hex.data(), hex.data() + hex.size() - 2, size, 16);
    static_cast<void>(error);
    std::string frame(hex.data(), end);
    frame += "\r\n";
    frame.append(a).append(b).append(c).append("\r\n");
    const bool ok = co_await connection_.write(std::move(frame), {}, 0);
    if (!ok) {
        close_ = true;
    }
    co_return ok;
}

asio::awaitable<void> Exchange::endStream() {
    // After a failed write the end marker is left out, so a stream that was cut short does not
    // look complete.
    if (!close_) {
        co_await connection_.write("0\r\n\r\n", {}, 0);
    }
}

} // namespace fernpaste::relayd
