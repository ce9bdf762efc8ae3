// Limits, the phone's page and the test controls that let a test produce every outcome.
#include "tests/relayd/RelaydTestSupport.h"

#include <gtest/gtest.h>

namespace fernpaste::relayd::test {
namespace {

TEST(RelaydFaults, StatusAndBodyFaultsApplyForTheirCountThenClear) {
    Relayd relay;
    const std::string code = relay.createRoom();
    struct Case {
        std::string fault;
        std::string path;
        int status;
        std::string body; // "" when only the status matters
    };
    const Case cases[] = {
        // A success status keeps the normal answer: a valid code with the wrong status.
        {"endpoint=session&status=200", "/api/session", 200, ""},
        {"endpoint=session&status=201&body=%7B%22code%22%3A%2212345%22%7D", "/api/session", 201,
         R"({"code":"12345"})"},
        {"endpoint=meta&status=500", metaPath(code), 500, ""},
        {"endpoint=meta&status=204", metaPath(code), 204, ""},
        {"endpoint=meta&status=304", metaPath(code), 304, ""},
        {"endpoint=image&body=%7B%22image%22%3A%7B%7D%7D", imagePath(code), 200, R"({"image":{}})"},
        {"endpoint=events&status=404", eventsPath(code), 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        relay.fault(c.fault + "&count=2");
        for (int i = 0; i < 2; ++i) {
            const HttpReply reply =
                c.path == "/api/session" ? relay.post(c.path) : relay.get(c.path);
            EXPECT_EQ(reply.status, c.status);
            if (!c.body.empty()) {
                EXPECT_EQ(reply.body, c.body);
            }
        }
        if (c.path.ends_with("/events")) {
            continue;
        }
        const bool post = c.path == "/api/session";
        EXPECT_EQ((post ? relay.post(c.path) : relay.get(c.path)).status, post ? 201 : 200);
    }
    relay.fault("endpoint=meta&status=503");
    EXPECT_EQ(relay.get(metaPath(code)).status, 503);
    EXPECT_EQ(relay.get(metaPath(code)).status, 503); // no count: until cleared
    relay.clearFaults();
    EXPECT_EQ(relay.get(metaPath(code)).status, 200);
}

TEST(RelaydFaults, EtagFaultsReplaceOrDropTheHeader) {
    Relayd relay;
    const std::string code = relay.createRoom();
    relay.fault("endpoint=meta&count=1&no_etag=1");
    const HttpReply none = relay.get(metaPath(code));
    EXPECT_EQ(none.status, 200);
    EXPECT_FALSE(none.headers.contains("etag"));
    relay.fault("endpoint=meta&count=1&etag=" + urlEncode("W/\"custom\""));
    EXPECT_EQ(relay.get(metaPath(code)).header("ETag"), "W/\"custom\"");
}

TEST(RelaydFaults, BodiesCanBeSizedExactlyOrCutShort) {
    Relayd relay({"--max-upload", "1000"});
    const std::string code = relay.createRoom();
    simdjson::dom::parser parser;

    // Exactly N decoded bytes, whatever payload the test gives (cut or padded), and past
    // the upload limit, since cap tests need the image one byte over it.
    for (const std::size_t size : {std::size_t{3}, std::size_t{1001}}) {
        relay.setImage(code, size, "image/png", "\x89PNG");
        const HttpReply latest = relay.get(imagePath(code));
        ASSERT_EQ(latest.status, 200);
        const auto image = parseJson(parser, latest.body)["image"];
        const auto bytes = decodeBase64(std::string_view(image["data"]));
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), size);
        EXPECT_EQ(bytes->substr(0, 3), "\x89PN");
        EXPECT_EQ(int64_t(image["size"]), static_cast<int64_t>(size));
    }

    // Oversized bodies stay valid JSON of exactly the asked length.
    relay.setImage(code, 1000);
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        relay.fault("endpoint=image&count=1&oversize_bytes=" + std::to_string(size));
        const HttpReply latest = relay.get(imagePath(code));
        EXPECT_EQ(latest.body.size(), size);
        EXPECT_EQ(parseJson(parser, latest.body)["image"]["size"].get_int64().value(), 1000);
    }

    // A cut body promises more than it sends: a transport error, not a short success.
    relay.fault("endpoint=image&count=1&truncate_bytes=10");
    EXPECT_EQ(relay.get(imagePath(code)).status, 0);
    EXPECT_EQ(relay.get(imagePath(code)).status, 200);
}

TEST(RelaydFaults, StreamsCanBeSilentOrCloseEarly) {
    Relayd relay({"--keepalive", "0.1"});
    const std::string code = relay.createRoom();
    {
        relay.fault("endpoint=events&count=1&silent=1&close_after_ms=600");
        StreamReader silent(relay.origin(), eventsPath(code));
        ASSERT_EQ(silent.status(), 200);
        ASSERT_EQ(relay.upload(code, pngBytes("x")).status, 201);
        EXPECT_TRUE(silent.waitEnd());
        EXPECT_EQ(silent.body(), ""); // not an event, not a keep-alive
    }
    {
        relay.fault("endpoint=events&count=1&close_after_ms=50");
        StreamReader closing(relay.origin(), eventsPath(code));
        ASSERT_EQ(closing.status(), 200);
        EXPECT_TRUE(closing.waitEnd());
    }
    {
        StreamReader normal(relay.origin(), eventsPath(code));
        ASSERT_EQ(normal.status(), 200);
        EXPECT_TRUE(normal.waitFor(": ping"));
        relay.closeStreams();
        EXPECT_TRUE(normal.waitEnd());
    }
    EXPECT_EQ(relay.stat("events"), 3U);
}

TEST(RelaydFaults, PauseAnswers503UntilResumed) {
    Relayd relay;
    const std::string code = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(code));
    ASSERT_EQ(stream.status(), 200);
    relay.pause();
    EXPECT_TRUE(stream.waitEnd());
    EXPECT_EQ(relay.get(metaPath(code)).status, 503);
    EXPECT_EQ(relay.post("/api/session").status, 503);
    EXPECT_EQ(relay.get(eventsPath(code)).status, 503);
    relay.resume();
    EXPECT_EQ(relay.get(metaPath(code)).status, 200);
    EXPECT_EQ(relay.stat("refusedWhilePaused"), 3U);
}

TEST(RelaydFaults, BadControlRequestsAreRefused) {
    Relayd relay;
    for (const std::string query : {"", "endpoint=nowhere", "endpoint=meta&status=abc",
                                    "endpoint=meta&count=0", "endpoint=meta&colour=red"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(relay.post("/_test/fault?" + query).status, 400);
    }
    // Without --test-control the controls do not exist.
    Relayd plain({}, false);
    EXPECT_EQ(plain.get("/_test/stats").status, 404);
    EXPECT_EQ(plain.post("/_test/fault?endpoint=meta&status=500").status, 404);
}

TEST(RelaydLimits, SessionCreationIsRateLimitedPerAddress) {
    Relayd relay({"--session-rate", "3"});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(relay.post("/api/session").status, 201);
    }
    const HttpReply limited = relay.post("/api/session");
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.header("Retry-After").empty());
}

TEST(RelaydLimits, GuessingCodesLocksTheAddressOutOfEveryRoom) {
    Relayd relay({"--miss-rate", "2"});
    const std::string code = relay.createRoom();
    EXPECT_EQ(relay.get(metaPath("000001")).status, 404);
    EXPECT_EQ(relay.get(imagePath("000002")).status, 404);
    // Now even a right guess gives nothing away.
    EXPECT_EQ(relay.get(metaPath(code)).status, 429);
    EXPECT_EQ(relay.get(eventsPath(code)).status, 429);
}

TEST(RelaydLimits, IdleRoomsExpireButAListenedRoomStays) {
    Relayd relay({"--room-idle", "0.3", "--keepalive", "0.1"});
    const std::string idle = relay.createRoom();
    const std::string listened = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(listened));
    ASSERT_EQ(stream.status(), 200);
    // Asking for the idle room would keep it alive, so watch the room count instead.
    for (int i = 0; i < 500 && relay.stat("rooms") != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(relay.stat("rooms"), 1U);
    EXPECT_EQ(relay.get(metaPath(idle)).status, 404);
    EXPECT_EQ(relay.get(metaPath(listened)).status, 200);
}

TEST(RelaydLimits, UploadsAreCheckedForSizeTypeAndRate) {
    Relayd relay({"--max-upload", "10", "--upload-rate", "4"});
    const std::string code = relay.createRoom();
    EXPECT_EQ(relay.upload(code, pngBytes("xx")).status, 201);
    EXPECT_EQ(relay.upload(code, pngBytes("xxx")).status, 413);
    EXPECT_EQ(relay.upload(code, "").status, 400);
    EXPECT_EQ(relay.upload(code, "GIF89", "image/gif").status, 415); // a signature cut short
    EXPECT_EQ(relay.upload(code, "x").status, 429);
    EXPECT_EQ(relay.upload(code, "x").status, 429);
}

// The read key locks a room to its receiver; the upload key, or the code alone within the
// join window, opens it to the phone.
TEST(RelaydLimits, KeysLockARoomAndTheJoinWindowClosesUploadsByCode) {
    for (const bool requireKeys : {false, true}) {
        SCOPED_TRACE(requireKeys ? "--require-keys" : "keys optional");
        std::vector<std::string> args{"--join-window", "0.6"};
        if (requireKeys) {
            args.emplace_back("--require-keys");
        }
        Relayd relay(args);
        struct Room {
            std::string code, readKey, uploadKey;
        };
        const auto session = [&] {
            simdjson::dom::parser parser;
            const auto created = parseJson(parser, relay.post("/api/session").body);
            const std::string pairUrl{std::string_view(created["pairUrl"])};
            return Room{std::string(std::string_view(created["code"])),
                        std::string(std::string_view(created["readKey"])),
                        pairUrl.substr(pairUrl.find("#s=") + 3)};
        };
        const auto bearer = [](const std::string& key) {
            return key.empty() ? std::vector<std::pair<std::string, std::string>>{}
                               : std::vector<std::pair<std::string, std::string>>{
                                     {"Authorization", "Bearer " + key}};
        };
        httplib::Client client(relay.origin());
        const auto upload = [&](const Room& room, const std::string& key) {
            httplib::Headers headers;
            if (!key.empty()) {
                headers.emplace("Authorization", "Bearer " + key);
            }
            const auto reply = client.Post("/api/room/" + room.code + "/upload", headers,
                                           pngBytes("x"), "image/png");
            return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(0, "");
        };
        const int open = requireKeys ? 404 : 200;
        const Room room = session();
        StreamReader stranger(relay.origin(), eventsPath(room.code));
        EXPECT_EQ(stranger.status(), open);
        struct Read {
            std::string path;
            std::string key;
            int status;
        };
        const std::vector<Read> beforeLock = {
            {metaPath(room.code), "", open},
            {imagePath(room.code), "", open},
            {metaPath(room.code), "not-the-key", 404},
            {metaPath(room.code), room.uploadKey, 404}, // the upload key reads nothing
            {eventsPath(room.code), "not-the-key", 404},
        };
        for (const auto& read : beforeLock) {
            EXPECT_EQ(relay.get(read.path, bearer(read.key)).status, read.status)
                << read.path << " key " << read.key;
        }
        EXPECT_EQ(upload(room, room.readKey).first, 404); // the read key uploads nothing
        EXPECT_EQ(upload(room, "not-the-key").first, 404);
        EXPECT_EQ(upload(room, "").first, 201); // the code alone, within the join window
        EXPECT_EQ(upload(room, room.uploadKey).first, 201);

        // The first keyed read locks the room and ends the streams opened before it.
        EXPECT_EQ(relay.get(metaPath(room.code), bearer(room.readKey)).status, 200);
        if (!requireKeys) {
            EXPECT_TRUE(stranger.waitEnd());
        }
        const std::vector<Read> afterLock = {
            {metaPath(room.code), "", 404},
            {imagePath(room.code), "", 404},
            {eventsPath(room.code), "", 404},
            {metaPath(room.code), "not-the-key", 404},
            {imagePath(room.code), room.readKey, 200},
        };
        for (const auto& read : afterLock) {
            EXPECT_EQ(relay.get(read.path, bearer(read.key)).status, read.status)
                << read.path << " key " << read.key;
        }

        // In a locked room only the keyed receiver counts as presence.
        const Room quiet = session();
        EXPECT_EQ(relay.get(imagePath(quiet.code), bearer(quiet.readKey)).status, 200);
        EXPECT_EQ(relay.get(metaPath(quiet.code)).status, 404);
        EXPECT_EQ(relay.get("/api/room/" + quiet.code + "/status").body,
                  R"({"listening":false,"fetchedAt":0})");

        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto late = upload(room, "");
        EXPECT_EQ(late.first, 403);
        EXPECT_EQ(late.second, R"({"error":"rescan"})");
        EXPECT_EQ(upload(room, room.uploadKey).first, 201);
        const httplib::MultipartFormDataItems form = {
            {"code", room.code, "", ""}, {"file", pngBytes("x"), "x.png", "image/png"}};
        const auto posted = client.Post("/upload", form);
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 403);
        EXPECT_NE(posted->body.find("请重新扫描"), std::string::npos);
        // The page's script may put the key from its link into the form.
        const httplib::MultipartFormDataItems keyed = {
            {"code", room.code, "", ""},
            {"key", room.uploadKey, "", ""},
            {"file", pngBytes("x"), "x.png", "image/png"}};
        const auto withKey = client.Post("/upload", keyed);
        ASSERT_TRUE(withKey);
        EXPECT_EQ(withKey->status, 200);
    }
}

// The receiver with the read key took the image whole: after the grace its bytes go, while
// its polls see the same record and tag. Its stream alone keeps the locked room alive.
TEST(RelaydLimits, TheKeyedReceiversDownloadDropsTheBytesAfterItsGrace) {
    Relayd relay({"--fetched-grace", "0.3", "--room-idle", "0.5", "--keepalive", "0.1"});
    simdjson::dom::parser parser;
    const auto created = parseJson(parser, relay.post("/api/session").body);
    const std::string code{std::string_view(created["code"])};
    const std::vector<std::pair<std::string, std::string>> keyed = {
        {"Authorization", "Bearer " + std::string(std::string_view(created["readKey"]))}};
    const std::string image = pngBytes("taken once");
    ASSERT_EQ(relay.upload(code, image).status, 201);

    // A download without the key, in a room that never locked, drops nothing.
    ASSERT_EQ(relay.get(imagePath(code)).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    StreamReader stream(relay.origin(), eventsPath(code), {keyed.begin(), keyed.end()});
    ASSERT_EQ(stream.status(), 200);
    const HttpReply meta = relay.get(metaPath(code), keyed);
    const HttpReply first = relay.get(imagePath(code), keyed);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(decodeBase64(std::string_view(parseJson(parser, first.body)["image"]["data"])),
              image);
    const std::int64_t at = parseJson(parser, first.body)["image"]["at"];

    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // past the grace and idle time
    EXPECT_EQ(
        relay.get(metaPath(code), {{keyed[0], {"If-None-Match", meta.header("ETag")}}}).status,
        304);
    const HttpReply again = relay.get(imagePath(code), keyed);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.header("ETag"), meta.header("ETag"));
    const auto record = parseJson(parser, again.body)["image"];
    EXPECT_EQ(int64_t(record["at"]), at);
    EXPECT_EQ(int64_t(record["size"]), static_cast<int64_t>(image.size()));
    EXPECT_EQ(std::string_view(record["data"]), "");
    EXPECT_EQ(relay.stat("storedBytes"), 0U);
    EXPECT_EQ(relay.get(imagePath(code)).status, 404); // locked: nothing for the keyless
}

TEST(RelaydPage, ThePageUploadsIntoARoomByCode) {
    Relayd relay;
    const HttpReply page = relay.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(method="post" action="/upload" enctype="multipart/form-data")"),
              std::string::npos);
    EXPECT_EQ(page.body.find("http"), std::string::npos); // nothing loaded from elsewhere

    const std::string code = relay.createRoom();
    httplib::Client client(relay.origin());
    const httplib::MultipartFormDataItems form = {{"code", code, "", ""},
                                                  {"file", "GIF89a-bytes", "cat.gif", "image/gif"}};
    const auto sent = client.Post("/upload", form);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    // Nobody follows the room: the page says so rather than "sent".
    EXPECT_NE(sent->body.find("电脑现在没有连接"), std::string::npos);
    EXPECT_EQ(sent->get_header_value("Content-Security-Policy").find("default-src 'none'"), 0u);

    simdjson::dom::parser parser;
    const auto image = parseJson(parser, relay.get(imagePath(code)).body)["image"];
    EXPECT_EQ(std::string_view(image["mime"]), "image/gif");
    EXPECT_EQ(decodeBase64(std::string_view(image["data"])), "GIF89a-bytes");

    const httplib::MultipartFormDataItems wrong = {{"code", "999999", "", ""},
                                                   {"file", "x", "x.png", "image/png"}};
    const auto refused = client.Post("/upload", wrong);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_NE(refused->body.find("配对码错误或已过期"), std::string::npos);
}

// "Sent" only while a receiver follows the room; the page paces a burst by what the
// receiver has taken whole.
TEST(RelaydPage, UploadsSayWhetherAReceiverListensAndWhatItFetched) {
    Relayd relay;
    const HttpReply session = relay.post("/api/session");
    simdjson::dom::parser parser;
    const auto created = parseJson(parser, session.body);
    const std::string code{std::string_view(created["code"])};
    EXPECT_TRUE(
        std::string_view(created["pairUrl"]).starts_with(relay.origin() + "/p/" + code + "#s="));

    const auto listening = [&](const HttpReply& reply) {
        return bool(parseJson(parser, reply.body)["listening"]);
    };
    EXPECT_FALSE(listening(relay.upload(code, pngBytes("one"))));
    EXPECT_EQ(relay.get("/api/room/" + code + "/status").body,
              R"({"listening":false,"fetchedAt":0})");
    ASSERT_EQ(relay.get(metaPath(code)).status, 200); // a receiver polls
    const HttpReply second = relay.upload(code, pngBytes("two"));
    EXPECT_TRUE(listening(second));
    const std::int64_t at = parseJson(parser, second.body)["at"];
    ASSERT_EQ(relay.get(imagePath(code)).status, 200); // and takes the image whole
    // The relay marks it once its last byte went out, which may be just after the client
    // read it.
    const std::string fetched = R"({"listening":true,"fetchedAt":)" + std::to_string(at) + "}";
    std::string status;
    for (int i = 0; i < 100 && status != fetched; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        status = relay.get("/api/room/" + code + "/status").body;
    }
    EXPECT_EQ(status, fetched);
    EXPECT_EQ(relay.get("/api/room/999999/status").status, code == "999999" ? 200 : 404);

    // An open event stream counts as listening too.
    const std::string other = relay.createRoom();
    StreamReader stream(relay.origin(), eventsPath(other));
    ASSERT_EQ(stream.status(), 200);
    EXPECT_TRUE(listening(relay.upload(other, pngBytes("three"))));
}

// On every road into a room the bytes decide, whatever was declared: whether an upload is
// taken, and the type it is stored, announced and served again under.
TEST(RelaydPage, UploadsAreJudgedByTheirBytesOnEveryRoad) {
    Relayd relay({"--archive-delay", "0", "--upload-rate", "0"});
    const std::string code = relay.createRoom();
    httplib::Client client(relay.origin());
    const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0 a jpeg", 18);
    const std::string page = "<script>alert(1)</script>";
    // Sealed by the page: a header and records the relay cannot read.
    const std::string sealed = std::string("\x89"
                                           "FPSEAL\n\x01\0\x01\0\0",
                                           13) +
                               page;
    struct Case {
        std::string bytes;
        std::string declared;
        std::optional<std::string> stored; // nothing: refused with 415
    };
    const std::string sealedType = "application/vnd.fernpaste.sealed";
    const Case cases[] = {
        {pngBytes(page), "text/html", "image/png"},
        {jpeg, "image/png", "image/jpeg"},
        {jpeg, "application/octet-stream", "image/jpeg"},
        {"just some notes", "application/octet-stream", std::nullopt},
        {page, "image/png", std::nullopt},
        {std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14), "image/bmp", std::nullopt},
        {sealed, sealedType, sealedType},
        {sealed, "image/jpeg", sealedType},
        {sealed.substr(1), sealedType, std::nullopt},
    };
    // Each road answers in its own way; the status of the one image is what counts.
    const auto send = [&](std::string_view road, const Case& c) -> int {
        if (road == "raw") {
            return relay.upload(code, c.bytes, c.declared).status;
        }
        const std::string part = road == "share" ? "images" : "file";
        const httplib::MultipartFormDataItems form = {{"code", code, "", ""},
                                                      {part, c.bytes, "picture", c.declared}};
        const std::string path =
            road == "api form" ? "/api/room/" + code + "/upload" : "/" + std::string(road);
        const auto reply = client.Post(path, form);
        return reply ? (reply->status == 200 ? 201 : reply->status) : 0;
    };
    simdjson::dom::parser parser;
    for (const std::string road : {"raw", "api form", "upload", "share"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(road + ": " + c.declared + " " + testing::PrintToString(c.bytes));
            const auto before = relay.get(metaPath(code)).body;
            ASSERT_EQ(send(road, c), c.stored ? 201 : 415);
            if (!c.stored) {
                EXPECT_EQ(relay.get(metaPath(code)).body, before) << "nothing stored";
                continue;
            }
            const auto image = parseJson(parser, relay.get(imagePath(code)).body)["image"];
            EXPECT_EQ(std::string_view(image["mime"]), *c.stored);
            EXPECT_EQ(decodeBase64(std::string_view(image["data"])), c.bytes);
            if (*c.stored == sealedType) {
                // Nothing to archive: an image host could not show it.
                const auto meta = parseJson(parser, relay.get(metaPath(code)).body)["image"];
                EXPECT_TRUE(meta["hostedStatus"].is_null());
                continue;
            }
            // The archived copy goes out under the same type, never under the declared one.
            std::string url;
            for (int i = 0; i < 100 && url.empty(); ++i) {
                const auto meta = parseJson(parser, relay.get(metaPath(code)).body)["image"];
                if (meta["hostedUrl"].is_string()) {
                    url = std::string(std::string_view(meta["hostedUrl"]));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            ASSERT_FALSE(url.empty());
            const HttpReply hosted = relay.get(url.substr(relay.origin().size()));
            EXPECT_EQ(hosted.status, 200);
            EXPECT_EQ(hosted.header("Content-Type"), *c.stored);
            EXPECT_EQ(hosted.body, c.bytes);
        }
    }
}

// A share post as the page's service worker would pass it on: parts named "images" and the
// room's code; every image gets its line on relayd's own page. A cookie names no room.
TEST(RelaydPage, TheShareTargetSendsEveryImageToTheNamedRoom) {
    Relayd relay;
    const std::string code = relay.createRoom();
    httplib::Client client(relay.origin());
    const httplib::MultipartFormDataItems shared = {
        {"images", "GIF89a-first", "a.gif", "image/gif"},
        {"images", "not an image", "b.txt", "text/plain"},
        {"images", "GIF89a-last", "c.gif", "image/gif"}};
    auto named = shared;
    named.push_back({"code", code, "", ""});
    const auto sent = client.Post("/share", named);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 415) << "the first refusal names the status";
    EXPECT_NE(sent->body.find("这不是图片"), std::string::npos);
    simdjson::dom::parser parser;
    const auto image = parseJson(parser, relay.get(imagePath(code)).body)["image"];
    EXPECT_EQ(decodeBase64(std::string_view(image["data"])), "GIF89a-last");

    const auto noRoom = client.Post("/share", {{"Cookie", "fp_room=" + code}}, shared);
    ASSERT_TRUE(noRoom);
    EXPECT_EQ(noRoom->status, 404);
    EXPECT_NE(noRoom->body.find("配对码错误或已过期"), std::string::npos);
}

} // namespace
} // namespace fernpaste::relayd::test
