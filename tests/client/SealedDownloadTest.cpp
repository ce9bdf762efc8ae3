// Sealed images through the client: the room key in the pairing link, a sealed payload opened
// and converted, and every payload that does not open settled as unusable, never converted,
// never delivered, never fetched again.

#include "client/seal/RoomKey.h"
#include "client/seal/Seal.h"
#include "tests/client/ClientFixture.h"

#include <openssl/evp.h>

namespace fernpaste::testing {
namespace {

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, so the
// buffer gets one place more than the text: 40 bytes need 4 * 14 + 1 = 57 places and the call
// returns 56.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Byte i is seed + i, so keys of different seeds differ in every byte: seed 1 starts 1, 2, 3 and
// seed 9 starts 9, 10, 11.
seal::RoomKey fixedKey(std::uint8_t seed) {
    seal::RoomKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed + i);
    }
    return key;
}

// 40 bytes in records of 16: header 52, metadata 80, then 32, 32 and 24 bytes.
std::vector<std::uint8_t>
sealed(const seal::RoomKey& key, const std::string& code = "123456",
       const std::string& text = "a picture of forty bytes, give or take..") {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    seal::Salt salt{};
    salt.fill(0x5A);
    // Each record is 16 bytes longer than its plaintext, which is cut 16 + 16 + 8; with header and
    // metadata the default text seals to 52 + 80 + 88 = 220 bytes. The tests below aim at parts of
    // the payload by these offsets, so another text or chunk size moves them.
    return seal::sealImage({.bytes = bytes,
                            .mediaType = "image/webp",
                            .code = code,
                            .salt = salt,
                            .chunkBytes = 16},
                           key)
        .value();
}

class SealedClientTest : public ClientTest {
protected:
    // The key source must be in place before make() builds the client. The lambda holds its own
    // copy of the key and hands out the same one for each room, so a test can seal for a room in
    // advance.
    void makeWithKey(const seal::RoomKey& key) {
        roomKeys = [key] { return std::optional<seal::RoomKey>(key); };
        make();
    }
    // Pairs, announces an image at `at` and answers its download with `payload`.
    void offer(const std::vector<std::uint8_t>& payload, std::int64_t at = 6) {
        // The client must already be in a room when this is called. The first reply answers the
        // poll with a record, the second the download it sets off, so the order is fixed; both
        // carry the same `at`.
        reply(200, latestJson(at), {{"ETag", "\"e\""}});
        reply(200, latestJson(at, base64(payload)));
    }
};

TEST_F(SealedClientTest, EveryRoomGetsAFreshKeyInItsLinkFragment) {
    make(); // the real generator
    // A relay that names no link: no link at all, so no key in a fragment of nothing.
    pair();
    EXPECT_EQ(client->pairUrl(), "");
    std::vector<std::string> links;
    for (const char* pairUrl :
         {"https://phone.test/p/123456", "https://phone.test/p/123456#s=upload"}) {
        client->start();
        reply(201, std::string(R"({"code":"123456","pairUrl":")") + pairUrl + "\"}");
        links.push_back(client->pairUrl());
    }
    ASSERT_TRUE(links[0].starts_with("https://phone.test/p/123456#k=")) << links[0];
    EXPECT_EQ(links[0].size(), std::string("https://phone.test/p/123456#k=").size() + 43);
    // A fragment the relay already put in the link is kept, and the key is joined on with &.
    ASSERT_TRUE(links[1].starts_with("https://phone.test/p/123456#s=upload&k=")) << links[1];
    // The key text is the last 43 characters in both forms of the link, so the tails can be
    // compared whatever stands before them.
    EXPECT_NE(links[0].substr(links[0].size() - 43), links[1].substr(links[1].size() - 43))
        << "a new room, a new key";
}

TEST_F(SealedClientTest, NoKeyNoRoom) {
    // The relay's answer below is a good one; only the missing key keeps the room from being
    // announced, and the client goes to retrying instead.
    roomKeys = [] { return std::optional<seal::RoomKey>(); };
    make();
    client->start();
    reply(201, R"({"code":"123456"})");
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(statuses.back(), kRetrying);
    EXPECT_TRUE(client->pairUrl().empty());
}

TEST_F(SealedClientTest, ASealedImageOpensAndIsDeliveredAsWhatItWas) {
    const seal::RoomKey key = fixedKey(1);
    makeWithKey(key);
    client->start();
    reply(201, R"({"code":"123456","pairUrl":"https://phone.test/p/123456"})");
    EXPECT_EQ(client->pairUrl(), "https://phone.test/p/123456#k=" + seal::keyText(key));
    offer(sealed(key));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].png, "PNG:a picture of forty bytes, give or take..");
    EXPECT_EQ(images[0].image.mime, "image/webp");
    EXPECT_EQ(images[0].image.size, 40);
    EXPECT_EQ(probe().lastImageAt(), 6);
}

TEST_F(SealedClientTest, APayloadThatDoesNotOpenIsSettledNeverConvertedNorFetchedAgain) {
    const seal::RoomKey key = fixedKey(1);
    // at() throws on an offset past the end, so a row that no longer fits the payload cannot pass
    // unnoticed.
    const auto flip = [](std::size_t at) {
        return [at](std::vector<std::uint8_t>& b) { b.at(at) ^= 0x04; };
    };
    // Byte ranges of the payload: header 0 to 51, metadata 52 to 131, records 132 to 163, 164 to
    // 195 and 196 to 219. So 168 lies in the middle record, 198 in the last, a resize to 196 cuts
    // the last one off, and the swap exchanges the first two.
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::string room = "123456";
        seal::RoomKey sealedWith;
    } rows[] = {
        {"a flipped bit in the header", flip(30), "123456", key},
        {"a flipped bit in the metadata", flip(52 + 9), "123456", key},
        {"a flipped bit in a middle record", flip(52 + 80 + 32 + 4), "123456", key},
        {"a flipped bit in the last record", flip(52 + 80 + 64 + 2), "123456", key},
        {"the last record dropped", [](auto& b) { b.resize(52 + 80 + 64); }, "123456", key},
        {"two records swapped",
         [](auto& b) { std::swap_ranges(b.begin() + 132, b.begin() + 164, b.begin() + 164); },
         "123456", key},
        {"sealed for room 654321", [](auto&) {}, "654321", key},
        {"sealed with a key this client never made", [](auto&) {}, "123456", fixedKey(9)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        images.clear();
        statuses.clear();
        conversions = 0;
        makeWithKey(key);
        pair();
        auto payload = sealed(row.sealedWith, row.room);
        row.change(payload);
        offer(payload);
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(conversions, 0) << "nothing unauthenticated reaches the decoder";
        EXPECT_EQ(statuses.back(), kUnusable);
        // The next poll announces the same image: it is not fetched again.
        loop.advance(client->nextDelay());
        reply(200, latestJson(6), {{"ETag", "\"e\""}});
        EXPECT_TRUE(idle()) << "no second download";
        // A newer, good image still arrives.
        loop.advance(client->nextDelay());
        offer(sealed(key), 7);
        EXPECT_EQ(images.size(), 1u);
        client.reset();
    }
}

// While the image arrives, a sealed payload is opened record by record and the decoder reads
// each record's plaintext once it authenticated; what was decoded counts only when the whole
// payload opened, and is delivered as what it was sealed as, or settled when it does not open.
TEST_F(SealedClientTest, ASealedImageArrivingIsOpenedRecordByRecord) {
    const seal::RoomKey key = fixedKey(1);
    const std::string genuine = "a picture of forty bytes, give or take..";
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        seal::RoomKey sealedWith;
        bool opens;
    } rows[] = {
        {"whole", [](auto&) {}, key, true},
        {"a flipped bit in a middle record", [](auto& b) { b.at(52 + 80 + 32 + 4) ^= 0x04; }, key,
         false},
        {"the last record dropped", [](auto& b) { b.resize(52 + 80 + 64); }, key, false},
        {"a byte after the last record", [](auto& b) { b.push_back(0); }, key, false},
        {"another room's key", [](auto&) {}, fixedKey(2), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Jobs wait until runNext(), so the conversion starts only after the whole body has come
        // in and the test needs no second thread.
        HeldJobs held;
        images.clear();
        statuses.clear();
        std::string decoded;
        bool ended = false;
        roomKeys = [key] { return std::optional<seal::RoomKey>(key); };
        make({.eventsEnabled = false}, [&](RelayClient::Configuration& configuration) {
            configuration.makeWorker = held.factory();
            configuration.convertArriving = [&decoded, &ended](image::BytePipe& pipe) {
                // Seven bytes is less than a 16 byte record and does not divide it, so the decoder
                // takes several reads per record.
                std::array<std::uint8_t, 7> buffer{};
                // A read has three outcomes: a count above zero is data, zero is the proper end,
                // and no value means that the payload did not open, which leaves the loop without
                // an image.
                while (const std::optional<std::size_t> read = pipe.read(buffer)) {
                    if (*read == 0) {
                        ended = true;
                        return image::Conversion::of(
                            std::vector<std::uint8_t>(decoded.begin(), decoded.end()));
                    }
                    decoded.append(buffer.begin(), buffer.begin() + static_cast<long>(*read));
                }
                return image::Conversion::notAnImage();
            };
        });
        pair();
        reply(200, latestJson(6), {{"ETag", "\"e\""}});
        FakeCall* download = net.lastStream();
        ASSERT_NE(download, nullptr);
        auto payload = sealed(row.sealedWith);
        row.change(payload);
        const std::string body = latestJson(6, base64(payload));
        ASSERT_TRUE(download->head(200));
        // Five characters at a time cuts across the groups of four in the base64 text, so groups
        // have to be joined again between chunks.
        for (std::size_t at = 0; at < body.size(); at += 5) {
            download->chunk(std::string_view(body).substr(at, 5));
        }
        download->end();
        // The job runs here, and its result comes back to the client through the loop, hence
        // runPending() before the checks.
        held.runNext();
        loop.runPending();
        // Only authenticated records reach the decoder: what it read is the image's start.
        EXPECT_EQ(genuine.compare(0, decoded.size(), decoded), 0) << decoded;
        EXPECT_EQ(ended, row.opens) << "the decoder sees the end only of a payload that opened";
        if (row.opens) {
            ASSERT_EQ(images.size(), 1u);
            EXPECT_EQ(images[0].png, genuine);
            EXPECT_EQ(images[0].image.mime, "image/webp");
            EXPECT_EQ(images[0].image.size, 40);
        } else {
            EXPECT_TRUE(images.empty());
            EXPECT_EQ(statuses.back(), kUnusable);
        }
    }
}

} // namespace
} // namespace fernpaste::testing
