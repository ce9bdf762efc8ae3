// The data-control clipboard against a real compositor (headless sway, started by
// sway_session.py), read back by wl-clipboard's tools as any other program would.

#include "desktop/wayland/DataControlClipboard.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the children our
// environment, and with it the WAYLAND_DISPLAY they need to reach the same compositor.
extern char** environ;

namespace fernpaste::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kPNG{"image/png"};
const std::vector<std::string> kText{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"};

struct Finished {
    int status = -1; // exit status, or -1 when killed for taking too long
    std::string output;
};

struct Child {
    pid_t pid = 0;
    int out = -1; // its standard output
};

// Starts argv[0], looked up on PATH, with its standard output on a new pipe. The caller owns both
// results: the pid has to be reaped and the read end closed, and finish does both.
Child spawn(const std::vector<std::string>& argv) {
    int out[2];
    // Close-on-exec keeps both ends out of the children. The dup2 below clears the flag on the
    // child's standard output, so that copy of the write end is the one the child keeps.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's own write end goes right after this. While it stayed open, read in finish would
    // never return 0, even with the child gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    EXPECT_EQ(spawned, 0) << argv[0];
    return {pid, out[0]};
}

// Collects a child's output while the clipboard, when given, keeps serving its own connection
// (the reader asks us for the bytes while it runs); killed after the time-out, as wl-paste may
// wait forever.
Finished finish(DataControlClipboard* clipboard, const Child& child,
                std::chrono::milliseconds timeout = 10s) {
    const int out = child.out;
    const pid_t pid = child.pid;
    Finished result;
    const auto deadline = Clock::now() + timeout;
    bool open = true;
    while (open && Clock::now() < deadline) {
        if (clipboard)
            clipboard->flush();
        // poll skips an entry whose descriptor is negative and leaves its revents at 0, so without
        // a clipboard the dispatch below is not reached. The 50 ms limit brings the loop back to
        // the deadline when nothing arrives.
        pollfd fds[2]{{out, POLLIN, 0}, {clipboard ? clipboard->fd() : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (fds[1].revents & POLLIN)
            clipboard->dispatch();
        // A child that exits with its pipe drained raises POLLHUP without POLLIN. The read then
        // returns 0, which is what ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[65536];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, static_cast<std::size_t>(n));
            else
                open = false;
        }
    }
    ::close(out);
    // Still open here means the deadline passed. Without the kill, waitpid below could block on a
    // reader that waits forever.
    if (open)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The output's end decides first: -1 for a time-out whatever waitpid reports, else the exit
    // code, or 128 for a child that a signal ended.
    result.status = !open ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128) : -1;
    return result;
}

Finished run(DataControlClipboard& clipboard, const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = 10s) {
    return finish(&clipboard, spawn(argv), timeout);
}

// The iterator holds a descriptor of its own while it counts. It is in the result each time, so it
// cancels out when two counts are compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

// Serves the connection until the condition holds or the time is up.
template <class Condition>
bool pumpUntil(DataControlClipboard& clipboard, Condition condition,
               std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition() && Clock::now() < deadline) {
        clipboard.flush();
        pollfd ready{clipboard.fd(), POLLIN, 0};
        // The 20 ms limit lets a condition that changes without an event on this connection, such
        // as a writer ending, be noticed too.
        if (::poll(&ready, 1, 20) > 0)
            clipboard.dispatch();
    }
    return condition();
}

// The fixed seed gives the same bytes on each run. The size must be at least 8, because the PNG
// signature is copied over the start; what follows it is not a real image.
Bytes noise(std::size_t size) {
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(signature.begin(), signature.end(), bytes.begin());
    return bytes;
}

class DataControlClipboardTest : public ::testing::Test {
protected:
    // GoogleTest does not run the body after a skip or a fatal failure in SetUp, so the tests may
    // use the clipboard pointer without checking it.
    void SetUp() override {
        if (!std::getenv("WAYLAND_DISPLAY"))
            GTEST_SKIP() << "needs a compositor; run through sway_session.py";
        clipboard = DataControlClipboard::connect();
        ASSERT_TRUE(clipboard) << "no data-control global on this compositor";
    }

    Finished paste(const std::vector<std::string>& options) {
        std::vector<std::string> argv{"wl-paste"};
        argv.insert(argv.end(), options.begin(), options.end());
        return run(*clipboard, argv);
    }

    std::unique_ptr<DataControlClipboard> clipboard;
};

TEST_F(DataControlClipboardTest, SeveralMegabytesOfPNGReadBackByteExactAsTheOnlyType) {
    // That is 5,242,897 bytes: far more than a pipe holds, so the transfer takes many writes, and
    // no round block size, so the last piece is a short one.
    const Bytes png = noise(5 * 1024 * 1024 + 17);
    const auto start = Clock::now();
    ASSERT_TRUE(clipboard->write(kPNG, png, 1000ms));
    const auto confirmed = std::chrono::duration<double, std::milli>(Clock::now() - start);
    std::printf("protocol %s, offer confirmed in %.1f ms\n",
                clipboard->protocol() == DataControlClipboard::Protocol::Ext ? "ext" : "wlr",
                confirmed.count());
    EXPECT_EQ(clipboard->selection(), DataControlClipboard::Selection::Ours);

    EXPECT_EQ(paste({"--list-types"}).output, "image/png\n");
    const Finished read = paste({"--type", "image/png"});
    EXPECT_EQ(read.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of
    // binary.
    EXPECT_TRUE(read.output == std::string(png.begin(), png.end()))
        << "read " << read.output.size() << " bytes of " << png.size();

    // A second reader gets the same bytes: the copy is kept until the offer is cancelled.
    EXPECT_EQ(paste({"--type", "image/png"}).output.size(), png.size());
}

TEST_F(DataControlClipboardTest, TextReadsBackUnderEachTextType) {
    const std::string link = "https://img.example/a/图片-1.png?x=1&y=2";
    ASSERT_TRUE(clipboard->write(kText, Bytes(link.begin(), link.end()), 1000ms));
    // wl-paste adds a newline to text by default, which would spoil the exact comparison.
    for (const std::string& type : kText)
        EXPECT_EQ(paste({"--no-newline", "--type", type}).output, link) << type;
}

TEST_F(DataControlClipboardTest, ANewWriteReplacesTheOldOneAndReleasesItsCopy) {
    ASSERT_TRUE(clipboard->write(kPNG, noise(1000), 1000ms));
    const std::string text = "second";
    ASSERT_TRUE(clipboard->write(kText, Bytes(text.begin(), text.end()), 1000ms));
    // The old copy stays until its cancellation is read from the connection, which may be after
    // write has returned; hence a wait and not a direct check.
    EXPECT_TRUE(pumpUntil(*clipboard, [&] { return clipboard->heldOffers() == 1; }));
    EXPECT_EQ(paste({"--no-newline"}).output, text);
}

TEST_F(DataControlClipboardTest, TakenOverLaterIsReportedAsReplacedNotFailed) {
    ASSERT_TRUE(clipboard->write(kPNG, noise(4096), 1000ms));

    pid_t copier = 0;
    // In the foreground wl-copy does not fork away, so the pid we get is the process that holds
    // the selection and the one to end later.
    const char* argv[] = {"wl-copy", "--foreground", "taken over", nullptr};
    ASSERT_EQ(posix_spawnp(&copier, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    const bool replaced = pumpUntil(*clipboard, [&] {
        return clipboard->selection() == DataControlClipboard::Selection::Replaced;
    });
    // Read before wl-copy is ended, since it serves these bytes itself.
    const Finished read = paste({"--no-newline"});
    ::kill(copier, SIGTERM);
    ::waitpid(copier, nullptr, 0);

    EXPECT_TRUE(replaced);
    EXPECT_EQ(clipboard->heldOffers(), 0u) << "the cancelled offer's copy should be released";
    EXPECT_EQ(read.output, "taken over");
}

TEST_F(DataControlClipboardTest, AReaderThatLeavesMidTransferCostsNothing) {
    // 8 MiB is far more than the pipes in between can hold, so the transfer is still unfinished
    // when head exits.
    const Bytes png = noise(8 * 1024 * 1024);
    ASSERT_TRUE(clipboard->write(kPNG, png, 1000ms));
    // head takes a little and leaves; wl-paste and then our writer find the pipe closed.
    const Finished partial =
        run(*clipboard, {"sh", "-c", "wl-paste --type image/png | head -c 1000 | wc -c"});
    EXPECT_EQ(partial.output, "1000\n");
    EXPECT_TRUE(pumpUntil(*clipboard, [&] { return clipboard->activeWriters() == 0; }));
    EXPECT_EQ(paste({"--type", "image/png"}).output.size(), png.size());
}

TEST_F(DataControlClipboardTest, ClearEmptiesTheSelectionAtTheNextFlush) {
    ASSERT_TRUE(clipboard->write(kPNG, noise(100), 1000ms));
    // The test flushes nothing itself: the request goes out with the flush in pumpUntil or the one
    // in finish.
    clipboard->clear();
    EXPECT_TRUE(pumpUntil(*clipboard, [&] { return clipboard->heldOffers() == 0; }));
    const Finished read = paste({"--list-types"});
    EXPECT_NE(read.status, 0);
    EXPECT_EQ(read.output, "");
}

TEST_F(DataControlClipboardTest, AtQuitAReaderStillReadingGetsAllOfIt) {
    const Bytes png = noise(8 * 1024 * 1024);
    ASSERT_TRUE(clipboard->write(kPNG, png, 1000ms));
    // A reader busy elsewhere for a moment, as a clipboard manager may be: the pipe fills and
    // our writer waits on it while the program quits.
    const Child reader = spawn({"sh", "-c", "wl-paste --type image/png | { sleep 1; wc -c; }"});
    // Pumping lets the reader's request arrive. Quitting before a writer exists would leave
    // finishWriters nothing to wait for.
    ASSERT_TRUE(pumpUntil(*clipboard, [&] { return clipboard->activeWriters() == 1; }));
    const auto start = Clock::now();
    clipboard->finishWriters(5000ms);
    clipboard.reset();
    // The reader sleeps for about one second, so staying under the full 5000 ms shows that the
    // wait ends with the writer and not with its limit.
    EXPECT_LT(Clock::now() - start, 5000ms);
    // No clipboard is left to serve, so finish only drains the pipe. The expected count is
    // 8388608.
    EXPECT_EQ(finish(nullptr, reader).output, std::to_string(png.size()) + "\n");
}

TEST_F(DataControlClipboardTest, AWriterThatCannotStartCostsThatReadOnly) {
    const Bytes png = noise(4096);
    ASSERT_TRUE(clipboard->write(kPNG, png, 1000ms));
    const std::size_t descriptors = openDescriptors();
    // Started before the limit drops, because creating this process would be refused as well.
    const Child reader = spawn({"wl-paste", "--type", "image/png"});
    // No new thread for this process while the reader asks: its writer cannot start.
    rlimit threads{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &threads), 0);
    // Only the soft limit goes to 0. The hard one is kept, so the process may raise the soft limit
    // again afterwards.
    const rlimit none{0, threads.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
    const Finished read = finish(clipboard.get(), reader);
    // Restored before the last paste, which needs a new process and a new writer.
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &threads), 0);

    EXPECT_EQ(read.output, "") << "the reader's pipe is closed at once";
    EXPECT_EQ(openDescriptors(), descriptors) << "the pipe's end we were given is closed";
    EXPECT_EQ(clipboard->selection(), DataControlClipboard::Selection::Ours);
    EXPECT_EQ(paste({"--type", "image/png"}).output.size(), png.size());
}

// Needs no compositor, so it stays outside the fixture, which would skip it where WAYLAND_DISPLAY
// is unset.
TEST(DataControlClipboardConnect, NoCompositorMeansNoClipboard) {
    EXPECT_FALSE(DataControlClipboard::connect("fernpaste-no-such-display"));
}

} // namespace
} // namespace fernpaste::wayland

int main(int argc, char** argv) {
    // As in the program: a reader that closes its pipe early must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
