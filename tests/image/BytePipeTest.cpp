/*
 * Exercises BytePipe with a writer thread and a reader on the test's own thread, then on one
 * thread where the order of calls matters. The writer hands over pieces and ends with close(true)
 * for a whole stream or close(false) for a broken one. The reader tells three results apart: a
 * count of bytes, zero at a whole end, and no value after a broken one. The tests also fix which
 * calls consume bytes and which leave them in the pipe.
 */
#include "image/BytePipe.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace fernpaste::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte
        // 256 is 1. A block lost or swapped would therefore show.
        bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    }
    return bytes;
}

// Pieces of random sizes on one side, reads of other sizes on the other.
TEST(BytePipe, ReaderGetsEveryByteInOrderWhileTheWriterGoesOn) {
    const Bytes sent = pattern(300'000);
    BytePipe pipe;
    // Declared after pipe, so the thread is joined before the pipe is destroyed, even when an
    // assertion leaves the test early.
    std::jthread writer{[&] {
        std::mt19937 random{5};
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t piece = std::min<std::size_t>(1 + random() % 5000, sent.size() - at);
            pipe.write(std::span(sent).subspan(at, piece));
            at += piece;
        }
        pipe.close(true);
    }};
    // Peeking must not consume: received is compared with the whole of sent below, these ten bytes
    // included.
    const Bytes head = pipe.peek(10);
    EXPECT_EQ(head, Bytes(sent.begin(), sent.begin() + 10));
    Bytes received;
    std::mt19937 random{6};
    Bytes buffer(7000);
    for (;;) {
        // The size is at least 1, so a result of zero can be taken as the end.
        const auto read = pipe.read(std::span(buffer).first(1 + random() % buffer.size()));
        ASSERT_TRUE(read.has_value());
        if (*read == 0) {
            break;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(*read));
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(pipe.waitClosed());
}

TEST(BytePipe, AnEndThatIsNotWholeFailsTheReaderWhateverItHolds) {
    const Bytes sent = pattern(1000);
    BytePipe pipe;
    std::jthread writer{[&] {
        pipe.write(sent);
        pipe.close(false);
    }};
    // A thousand bytes make a hundred full reads of ten, so 200 tries leave room to get past the
    // data and meet the broken end.
    Bytes buffer(10);
    bool failed = false;
    // Bytes read before the end are fine; once the end is known every read fails.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !pipe.read(buffer).has_value();
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(pipe.readAll().has_value());
    EXPECT_FALSE(pipe.waitClosed());
}

TEST(BytePipe, PeekWaitsForWhatItAsksAndReadAllForTheEnd) {
    BytePipe pipe;
    std::jthread writer{[&] {
        const Bytes sent = pattern(6);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Single-byte writes mean that a peek of four has to gather several of them.
            pipe.write(std::span(sent).subspan(i, 1));
        }
        pipe.close(true);
    }};
    EXPECT_EQ(pipe.peek(4), Bytes(pattern(4)));
    EXPECT_EQ(pipe.peek(100), pattern(6)); // the end comes first
    // Still all six bytes, so neither peek took any.
    EXPECT_EQ(pipe.readAll(), pattern(6));
    // A reader that stopped takes no more bytes.
    BytePipe stopped;
    stopped.stopReading();
    stopped.write(pattern(3));
    stopped.close(true);
    Bytes buffer(3);
    // Zero and not a missing value: to the stopped reader this is an ordinary end.
    EXPECT_EQ(stopped.read(buffer), std::optional<std::size_t>{0});
}

TEST(BytePipe, TakesEverythingAtOnceOnlyFromAPipeAlreadyClosedWhole) {
    const Bytes sent = pattern(8);
    BytePipe open;
    open.write(std::span(sent).first(5));
    // Five bytes are held but the end is not known, so the call gives nothing and leaves them
    // there.
    EXPECT_FALSE(open.readAllIfClosedWhole().has_value());
    open.write(std::span(sent).subspan(5));
    open.close(true);
    Bytes first(2);
    EXPECT_EQ(open.read(first), std::optional<std::size_t>{2}); // nothing was taken before
    // Two of the eight bytes were read above, so the remaining six come out here and the next
    // readAll finds none.
    EXPECT_EQ(open.readAllIfClosedWhole(), Bytes(sent.begin() + 2, sent.end()));
    EXPECT_EQ(open.readAll(), Bytes{});

    BytePipe broken;
    broken.write(pattern(5));
    broken.close(false);
    EXPECT_FALSE(broken.readAllIfClosedWhole().has_value());
}

} // namespace
} // namespace fernpaste::image
