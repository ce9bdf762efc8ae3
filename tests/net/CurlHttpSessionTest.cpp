// The libcurl session against scripted loopback peers.

#include "client/net/CurlHttpSession.h"

#include "tests/net/ScriptedServer.h"
#include "tests/net/Waiting.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fernpaste::net {
namespace {

using namespace std::chrono_literals;

using test::Connection;
using test::Inbox;
using test::kPatience;
using test::responseHead;
using test::ScriptedServer;

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

std::string contentLength(std::size_t n) {
    return "Content-Length: " + std::to_string(n) + "\r\nConnection: close\r\n";
}

// A script that answers every request with one complete response.
ScriptedServer::Script answer(int status, std::string body, std::string extra = {}) {
    return [=](Connection& connection) {
        if (!connection.readHead().empty()) {
            connection.send(responseHead(status, extra + contentLength(body.size())) + body);
        }
    };
}

ScriptedServer::Script silent() {
    return [](Connection& connection) {
        connection.readHead();
        connection.waitForClose(kPatience);
    };
}

struct Completion {
    HttpResult result;
    std::thread::id thread;
};

// Starts a data task whose completion lands in the returned inbox.
std::shared_ptr<Inbox<Completion>> start(HttpSession& session, HttpRequest request,
                                         std::shared_ptr<HttpTask>* task = nullptr) {
    auto inbox = std::make_shared<Inbox<Completion>>();
    auto started = session.dataTask(std::move(request), [inbox](HttpResult result) {
        inbox->push({std::move(result), std::this_thread::get_id()});
    });
    if (task != nullptr) {
        *task = std::move(started);
    }
    return inbox;
}

HttpResult fetch(HttpSession& session, HttpRequest request) {
    auto completion = start(session, std::move(request))->pop();
    if (!completion) {
        ADD_FAILURE() << "the request never completed";
        return HttpResult{{}, {}, std::string("never completed")};
    }
    return std::move(completion->result);
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Records a stream task's callbacks as text, in arrival order.
struct StreamLog {
    enum class Head { accept, refuse };
    explicit StreamLog(Head head = Head::accept) : accept(head == Head::accept) {}

    StreamHandlers handlers() {
        return {
            [this](const HttpResponse& response) {
                note("response " + std::to_string(response.status));
                heads.push(true);
                return accept;
            },
            [this](std::string_view chunk) { note("data " + std::string(chunk)); },
            [this](std::optional<std::string> error) {
                note(error ? "error" : "end");
                ends.push(std::move(error));
            },
        };
    }
    void note(std::string event) {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mutex);
        return events;
    }

    const bool accept;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    Inbox<bool> heads;
    Inbox<std::optional<std::string>> ends;
};

TEST(CurlDataTask, ReportsStatusHeadersAndBody) {
    struct Case {
        int status;
        std::string body;
    };
    for (const Case& c : {Case{200, "hello"}, Case{201, R"({"code":"012345"})"}, Case{404, "gone"},
                          Case{500, ""}, Case{304, ""}}) {
        SCOPED_TRACE(c.status);
        ScriptedServer server([&c](Connection& connection) {
            connection.readHead();
            std::string extra = "ETag: W/\"1\"\r\nX-Twice: first\r\nx-twice: second\r\n";
            extra += c.status == 304 ? std::string("Connection: close\r\n")
                                     : contentLength(c.body.size());
            connection.send(responseHead(c.status, extra) + c.body);
        });
        const auto session = makeCurlSession({});
        const HttpResult result = fetch(*session, get(server.url("/x")));

        ASSERT_FALSE(result.error) << *result.error;
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->status, c.status);
        EXPECT_EQ(result.response->header("etag"), "W/\"1\"");
        EXPECT_EQ(result.response->header("X-TWICE"), "first");
        EXPECT_EQ(result.response->header("X-Missing"), std::nullopt);
        if (c.body.empty()) {
            EXPECT_FALSE(result.body);
        } else {
            EXPECT_EQ(result.body, c.body);
        }
    }
}

// The engine's thread is where libcurl writes to sockets: a peer gone from a kept-alive
// connection must cost an EPIPE there, whether or not the program ignores the signal.
TEST(CurlDataTask, TheEngineThreadBlocksSIGPIPE) {
    ScriptedServer server(answer(200, "ok"));
    const auto session = makeCurlSession({});
    auto inbox = std::make_shared<Inbox<bool>>();
    session->dataTask(get(server.url("/x")), [inbox](HttpResult) {
        sigset_t blocked;
        sigemptyset(&blocked);
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        inbox->push(sigismember(&blocked, SIGPIPE) == 1);
    });
    const auto blocked = inbox->pop();
    ASSERT_TRUE(blocked) << "the request never completed";
    EXPECT_TRUE(*blocked);
}

TEST(CurlDataTask, SendsOnlyWhatItIsAsked) {
    ScriptedServer server(answer(200, "", "Set-Cookie: sid=1; Path=/\r\n"));
    const auto session = makeCurlSession({});

    HttpRequest poll = get(server.url("/api/room/123456/latest?meta=1"));
    poll.headers = {{"If-None-Match", "W/\"abc\""}};
    EXPECT_FALSE(fetch(*session, poll).error);
    HttpRequest create = get(server.url("/api/session"));
    create.method = "POST";
    EXPECT_FALSE(fetch(*session, create).error);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("GET /api/room/123456/latest?meta=1 HTTP/1.1\r\n"));
    EXPECT_NE(requests[0].find("\r\nIf-None-Match: W/\"abc\"\r\n"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("POST /api/session HTTP/1.1\r\n"));
    EXPECT_NE(lower(requests[1]).find("\r\ncontent-length: 0\r\n"), std::string::npos);
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        // The second request would carry the first reply's cookie if a cookie engine ran.
        for (const char* absent :
             {"\r\ncookie:", "\r\nauthorization:", "\r\naccept-encoding:", "\r\ncontent-type:"}) {
            EXPECT_EQ(lower(request).find(absent), std::string::npos) << absent;
        }
    }
}

TEST(CurlDataTask, RefusesMalformedRequestsAndOtherSchemesWithoutSendingAnything) {
    ScriptedServer server(answer(200, "ok"));
    const auto port = std::to_string(server.port());
    struct Case {
        const char* what;
        std::string url;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"header value with a line break", server.url("/"), "GET", {{"X-A", "1\r\nX-B: 2"}}},
        {"header name with a space", server.url("/"), "GET", {{"X A", "1"}}},
        {"method with a space", server.url("/"), "GE T", {}},
        {"ftp", "ftp://127.0.0.1:" + port + "/", "GET", {}},
        {"file", "file:///etc/hostname", "GET", {}},
        {"user name in the URL", "http://user:secret@127.0.0.1:" + port + "/", "GET", {}},
    };
    const auto session = makeCurlSession({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = get(c.url);
        request.method = c.method;
        request.headers = c.headers;
        const HttpResult result = fetch(*session, request);
        EXPECT_TRUE(result.error);
        EXPECT_FALSE(result.response);
        EXPECT_FALSE(result.body);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(CurlDataTask, AbandonsABodyAsSoonAsItPassesTheCap) {
    struct Case {
        std::size_t size;
        bool chunked;
    };
    constexpr std::size_t cap = 1000;
    for (const Case& c :
         {Case{cap, false}, Case{cap + 1, false}, Case{cap, true}, Case{cap + 1, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
        // After the body the peer keeps the connection open: a client that waited for the
        // whole body would sit there until its idle limit instead of failing at once.
        ScriptedServer server([&c](Connection& connection) {
            connection.readHead();
            if (!c.chunked) {
                connection.send(
                    responseHead(200, "Content-Length: " + std::to_string(c.size) + "\r\n") +
                    std::string(c.size, 'x'));
            } else {
                const std::size_t first = 600;
                const std::size_t second = c.size - first;
                connection.send(responseHead(200, "Transfer-Encoding: chunked\r\n") + "258\r\n" +
                                std::string(first, 'x') + "\r\n");
                connection.pause(20ms);
                std::ostringstream size;
                size << std::hex << second;
                connection.send(size.str() + "\r\n" + std::string(second, 'x') + "\r\n");
                if (c.size <= cap) {
                    connection.send("0\r\n\r\n");
                }
            }
            connection.waitForClose(kPatience);
        });
        const auto session = makeCurlSession({});
        HttpRequest request = get(server.url("/latest"));
        request.maxBody = cap;
        request.idleTimeout = kPatience;
        const HttpResult result = fetch(*session, request);

        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->status, 200);
        if (c.size <= cap) {
            EXPECT_FALSE(result.error) << *result.error;
            ASSERT_EQ(result.body, std::string(c.size, 'x'));
            EXPECT_GE(result.body->capacity(), c.size + kBodyPadding);
        } else {
            ASSERT_TRUE(result.error);
            EXPECT_NE(result.error->find("over"), std::string::npos) << *result.error;
            EXPECT_FALSE(result.body);
        }
    }
}

TEST(CurlDataTask, HoldsTheRealCapExactly) {
    for (const std::size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
        SCOPED_TRACE(size);
        ScriptedServer server(answer(200, std::string(size, 'b')));
        const auto session = makeCurlSession({});
        const HttpResult result = fetch(*session, get(server.url("/latest")));
        if (size == kMaxBodyBytes) {
            ASSERT_FALSE(result.error) << *result.error;
            ASSERT_TRUE(result.body);
            EXPECT_EQ(result.body->size(), size);
            // Reserved once from the Content-Length, with room for the JSON parser's padding:
            // a body grown by appending would have a capacity of its own.
            EXPECT_EQ(result.body->capacity(), size + kBodyPadding);
        } else {
            EXPECT_TRUE(result.error);
            EXPECT_FALSE(result.body);
        }
    }
}

TEST(CurlDataTask, IdleLimitFiresOnSilenceAndIsReArmedByEveryChunk) {
    struct Case {
        const char* what;
        ScriptedServer::Script script;
        bool sessionDefault; // the limit comes from the session instead of the request
        bool succeeds;
        bool hasResponse;
    };
    const auto trickle = [](Connection& connection) {
        connection.readHead();
        connection.send(responseHead(200, contentLength(10)));
        for (int i = 0; i < 10; ++i) {
            connection.pause(100ms);
            connection.send(std::to_string(i));
        }
    };
    const auto headThenSilence = [](Connection& connection) {
        connection.readHead();
        connection.send(responseHead(200, contentLength(10)));
        connection.waitForClose(kPatience);
    };
    const std::vector<Case> cases = {
        {"silent peer", silent(), false, false, false},
        {"silent peer, session default", silent(), true, false, false},
        {"silence after the head", headThenSilence, false, false, true},
        {"a byte every 0.1 s for 1 s, twice the limit", trickle, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        SessionOptions options;
        options.idleTimeout = c.sessionDefault ? 500ms : kPatience;
        const auto session = makeCurlSession(options);
        HttpRequest request = get(server.url("/"));
        if (!c.sessionDefault) {
            request.idleTimeout = 500ms;
        }
        const HttpResult result = fetch(*session, request);

        EXPECT_EQ(result.response.has_value(), c.hasResponse);
        if (c.succeeds) {
            EXPECT_FALSE(result.error) << *result.error;
            EXPECT_EQ(result.body, "0123456789");
        } else {
            ASSERT_TRUE(result.error);
            EXPECT_NE(result.error->find("idle"), std::string::npos) << *result.error;
            EXPECT_FALSE(result.body);
        }
    }
}

// A reply of `bytes` "x" declared whole, sent one byte every 0.1 s.
std::function<void(Connection&)> trickleOf(int bytes) {
    return [bytes](Connection& connection) {
        connection.readHead();
        connection.send(responseHead(200, contentLength(static_cast<std::size_t>(bytes))));
        for (int i = 0; i < bytes && connection.pause(100ms); ++i) {
            if (!connection.send("x")) {
                return;
            }
        }
    };
}

TEST(CurlDataTask, TotalLimitEndsABusyTransfer) {
    ScriptedServer server(trickleOf(40));
    SessionOptions options;
    options.idleTimeout = kPatience;
    options.totalTimeout = 500ms;
    const auto session = makeCurlSession(options);
    const HttpResult result = fetch(*session, get(server.url("/")));

    EXPECT_TRUE(result.error);
    EXPECT_TRUE(result.response);
    EXPECT_FALSE(result.body);
}

// A large reply on a slow link: the request lifts the session's total limit; its rate floor,
// not the total, is what ends a transfer that barely moves.
TEST(CurlDataTask, RequestWithoutTotalLimitOutlastsTheSessionsAndItsRateFloorEndsATrickle) {
    ScriptedServer server(trickleOf(12));
    SessionOptions options;
    options.idleTimeout = kPatience;
    options.totalTimeout = 500ms;
    const auto session = makeCurlSession(options);

    HttpRequest slow = get(server.url("/"));
    slow.totalTimeout = Seconds::zero();
    slow.rateFloor = RateFloor{5.0, Seconds{0.5}}; // ~10 bytes a second arrive
    const HttpResult delivered = fetch(*session, slow);
    ASSERT_FALSE(delivered.error) << *delivered.error;
    EXPECT_EQ(delivered.body, std::string(12, 'x'));

    HttpRequest demanding = slow;
    demanding.rateFloor = RateFloor{1000.0, Seconds{0.3}};
    const HttpResult cut = fetch(*session, demanding);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(*cut.error, "transfer too slow");
    EXPECT_FALSE(cut.body);
}

TEST(CurlStreamTask, JudgesTheHeadBeforeAnyBodyThenStreamsAndEndsOnce) {
    StreamLog log;
    std::atomic<bool> bodyWaitedForHead{false};
    ScriptedServer server([&](Connection& connection) {
        connection.readHead();
        connection.send(responseHead(200, "Content-Type: text/event-stream\r\n"
                                          "Connection: close\r\n"));
        // The body only follows once the client has judged the head.
        bodyWaitedForHead = log.heads.pop().has_value();
        connection.send("a");
        connection.pause(50ms);
        connection.send("b");
    });
    const auto session = makeCurlSession({});
    session->streamTask(get(server.url("/events")), log.handlers());

    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << **end;
    EXPECT_TRUE(bodyWaitedForHead);

    const auto events = log.snapshot();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "response 200");
    EXPECT_EQ(events.back(), "end");
    std::string body;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(events[i].starts_with("data ")) << events[i];
        body += events[i].substr(5);
    }
    EXPECT_EQ(body, "ab");
    const auto threads = log.threads;
    EXPECT_TRUE(std::ranges::all_of(threads, [&](auto id) { return id == threads.front(); }));
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(CurlStreamTask, RefusedHeadAbortsBeforeTheBody) {
    Inbox<bool> closedByClient;
    ScriptedServer server([&](Connection& connection) {
        connection.readHead();
        // Head and body in one piece: the body must still never reach onData.
        connection.send(responseHead(404, "Content-Length: 5\r\n") + "nope!");
        closedByClient.push(connection.waitForClose(kPatience));
    });
    StreamLog log(StreamLog::Head::refuse);
    auto session = makeCurlSession({});
    session->streamTask(get(server.url("/events")), log.handlers());

    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_EQ(closedByClient.pop(), true);
    session.reset(); // joins the network thread: every callback has run
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"response 404", "error"}));
}

TEST(CurlStreamTask, SilentStreamEndsAtItsIdleLimit) {
    ScriptedServer server([](Connection& connection) {
        connection.readHead();
        connection.send(responseHead(200, "Connection: close\r\n") + ": keep-alive\n\n");
        connection.waitForClose(kPatience);
    });
    StreamLog log;
    SessionOptions options;
    options.totalTimeout = 0s; // as for the event stream: only the idle limit ends it
    const auto session = makeCurlSession(options);
    HttpRequest request = get(server.url("/events"));
    request.idleTimeout = 500ms;
    session->streamTask(request, log.handlers());

    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    ASSERT_TRUE(*end);
    EXPECT_NE((*end)->find("idle"), std::string::npos) << **end;
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{"response 200", "data : keep-alive\n\n", "error"}));
}

TEST(CurlStreamTask, UnreachablePeerEndsWithAnErrorAndNoHead) {
    StreamLog log;
    const auto session = makeCurlSession({});
    session->streamTask(get("http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort())),
                        log.handlers());
    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"error"});
}

TEST(CurlCancel, FromAnotherThreadEndsStreamAndDataTaskOnce) {
    Inbox<bool> closedByClient;
    ScriptedServer server([&](Connection& connection) {
        const auto head = connection.readHead();
        if (head.starts_with("GET /events")) {
            connection.send(responseHead(200, "Connection: close\r\n"));
        }
        closedByClient.push(connection.waitForClose(kPatience));
    });
    StreamLog log;
    auto session = makeCurlSession({});
    const auto stream = session->streamTask(get(server.url("/events")), log.handlers());
    std::shared_ptr<HttpTask> data;
    const auto completions = start(*session, get(server.url("/data")), &data);
    ASSERT_TRUE(log.heads.pop());
    ASSERT_TRUE(server.waitForRequests(2, kPatience));

    std::thread([&] {
        stream->cancel();
        data->cancel();
    }).join();

    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    const auto completion = completions->pop();
    ASSERT_TRUE(completion);
    EXPECT_TRUE(completion->result.error);
    EXPECT_EQ(closedByClient.pop(), true);
    EXPECT_EQ(closedByClient.pop(), true);

    session.reset();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"response 200", "error"}));
    EXPECT_EQ(completions->size(), 0u);
}

TEST(CurlInvalidate, CancelsEverythingInFlightAndRefusesNewTasks) {
    ScriptedServer server(silent());
    auto session = makeCurlSession({});
    std::vector<std::shared_ptr<Inbox<Completion>>> inboxes;
    for (int i = 0; i < 3; ++i) {
        inboxes.push_back(start(*session, get(server.url("/data"))));
    }
    StreamLog log;
    session->streamTask(get(server.url("/events")), log.handlers());
    ASSERT_TRUE(server.waitForRequests(4, kPatience));

    session->invalidateAndCancel();
    std::vector<std::thread::id> threads;
    for (const auto& inbox : inboxes) {
        const auto completion = inbox->pop();
        ASSERT_TRUE(completion);
        EXPECT_TRUE(completion->result.error);
        threads.push_back(completion->thread);
    }
    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);

    const auto late = start(*session, get(server.url("/late")))->pop();
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->result.error);
    EXPECT_EQ(late->thread, threads.front()); // still on the network thread
    EXPECT_NE(late->thread, std::this_thread::get_id());
    session.reset();
    EXPECT_EQ(server.connections(), 4);
    for (const auto& inbox : inboxes) {
        EXPECT_EQ(inbox->size(), 0u); // exactly once
    }
}

TEST(CurlLifetime, DestructionCompletesWhatIsInFlightBeforeReturning) {
    ScriptedServer server(silent());
    auto session = makeCurlSession({});
    const auto first = start(*session, get(server.url("/1")));
    const auto second = start(*session, get(server.url("/2")));
    ASSERT_TRUE(server.waitForRequests(2, kPatience));
    session.reset();
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(second->size(), 1u);
    EXPECT_TRUE(first->pop(0s)->result.error);
}

TEST(CurlLifetime, LastOwnerMayLetGoFromWithinACallback) {
    ScriptedServer quick(answer(200, "ok"));
    ScriptedServer stalled(silent());
    auto owner = std::make_shared<std::unique_ptr<HttpSession>>(makeCurlSession({}));
    auto events = std::make_shared<Inbox<std::string>>();
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> sentinelGone = sentinel;

    (*owner)->dataTask(get(stalled.url("/")), [events, sentinel](HttpResult result) {
        events->push(result.error ? "stalled: error" : "stalled: ok");
    });
    sentinel.reset();
    ASSERT_TRUE(stalled.waitForRequests(1, kPatience));
    (*owner)->dataTask(get(quick.url("/")), [events, owner](HttpResult result) {
        owner->reset(); // destroys the session on its own network thread
        events->push(result.error ? "quick: error" : "quick: ok");
    });
    owner.reset();

    EXPECT_EQ(events->pop(), "quick: ok");
    EXPECT_EQ(events->pop(), "stalled: error");
    // The network thread winds down by itself and drops the callbacks it held.
    for (int i = 0; i < 1000 && !sentinelGone.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sentinelGone.expired());
}

TEST(CurlRedirect, HttpStaysOnItsHostAndPortHttpsOnHttps) {
    ScriptedServer target(answer(200, "elsewhere"));
    const auto targetHost = "127.0.0.1:" + std::to_string(target.port());
    struct Case {
        std::string location; // {port}: the origin's own port
        bool followed;
    };
    const std::vector<Case> cases = {
        {"/final", true},
        {"final", true},
        {"http://127.0.0.1:{port}/final", true},
        {"http://" + targetHost + "/final", false}, // same host, another port
        {"http://localhost:{port}/final", false},   // another host name
        {"//" + targetHost + "/final", false},      // scheme-relative, another port
        {"https://127.0.0.1:{port}/final", false},
        {"ftp://" + targetHost + "/final", false},
        {"file:///etc/hostname", false},
        {"/start", false}, // to itself, again and again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const int targetBefore = target.connections();
        std::atomic<std::uint16_t> port{0};
        ScriptedServer server([&](Connection& connection) {
            for (std::string head = connection.readHead(); !head.empty();
                 head = connection.readHead()) {
                if (head.starts_with("GET /final ")) {
                    connection.send(responseHead(200, "Content-Length: 5\r\n") + "final");
                    continue;
                }
                std::string location = c.location;
                if (const auto at = location.find("{port}"); at != std::string::npos) {
                    location.replace(at, 6, std::to_string(port.load()));
                }
                connection.send(responseHead(302, "Location: " + location +
                                                      "\r\nX-Hop: 1\r\nContent-Length: 4\r\n") +
                                "move");
            }
        });
        port = server.port();
        const auto session = makeCurlSession({});
        const HttpResult result = fetch(*session, get(server.url("/start")));
        if (c.followed) {
            EXPECT_FALSE(result.error) << *result.error;
            ASSERT_TRUE(result.response);
            EXPECT_EQ(result.response->status, 200);
            EXPECT_EQ(result.response->header("X-Hop"), std::nullopt); // the final head only
            EXPECT_EQ(result.body, "final");
        } else {
            EXPECT_TRUE(result.error);
            EXPECT_FALSE(result.response);
        }
        EXPECT_EQ(target.connections(), targetBefore);
    }

    // An https request may be redirected to another https host; the rule for its scheme is
    // libcurl's protocol list.
    EXPECT_EQ(redirectProtocolsFor("https://relay.example"), "https");
    EXPECT_EQ(redirectProtocolsFor("HTTPS://relay.example"), "https");
    EXPECT_EQ(redirectProtocolsFor("http://127.0.0.1:8787"), "http");
    EXPECT_TRUE(redirectAllowed("https://relay.example/a", "https://cdn.example/b"));

    // A stream sees only the final head as well.
    ScriptedServer origin([](Connection& connection) {
        for (std::string head = connection.readHead(); !head.empty();
             head = connection.readHead()) {
            connection.send(head.starts_with("GET /final ")
                                ? responseHead(200, "Content-Length: 5\r\n") + "final"
                                : responseHead(302, "Location: /final\r\nContent-Length: 0\r\n"));
        }
    });
    StreamLog log;
    const auto session = makeCurlSession({});
    session->streamTask(get(origin.url("/events")), log.handlers());
    const auto end = log.ends.pop();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"response 200", "data final", "end"}));
}

} // namespace
} // namespace fernpaste::net
