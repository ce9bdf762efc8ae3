#include "desktop/wayland/PipeWriters.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fernpaste::wayland {

namespace {

using Clock = std::chrono::steady_clock;
// A reader that takes nothing for this long has given up without closing its end.
constexpr auto kIdleLimit = std::chrono::seconds(10);
constexpr int kPollSliceMs = 100;
constexpr std::size_t kChunk = 64 * 1024;

void writeAll(const std::stop_token& stop, int fd, const std::vector<std::uint8_t>& bytes) {
    // A closed reader must cost an EPIPE, not the process: the signal stays blocked here.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t offset = 0;
    auto lastProgress = Clock::now();
    while (offset < bytes.size() && !stop.stop_requested()) {
        const ssize_t written =
            ::write(fd, bytes.data() + offset, std::min(kChunk, bytes.size() - offset));
        if (written > 0) {
            offset += static_cast<std::size_t>(written);
            lastProgress = Clock::now();
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (Clock::now() - lastProgress > kIdleLimit)
            break;
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, kPollSliceMs);
    }
    ::close(fd);
}

} // namespace

PipeWriters::~PipeWriters() {
    for (Writer& writer : writers_)
        writer.thread.request_stop();
    // jthread joins as the vector goes.
}

bool PipeWriters::start(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes) noexcept {
    reap();
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Room first: once the thread runs, the descriptor is its to close.
        writers_.reserve(writers_.size() + 1);
        std::jthread thread([fd, bytes = std::move(bytes), done](const std::stop_token& stop) {
            writeAll(stop, fd, *bytes);
            done->store(true);
        });
        writers_.push_back({std::move(done), std::move(thread)});
        return true;
    } catch (...) {
        ::close(fd);
        return false;
    }
}

std::size_t PipeWriters::active() {
    reap();
    return writers_.size();
}

bool PipeWriters::finish(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    // Writers end on their own (done, reader gone, reader idle); a short nap between looks is
    // enough at quit.
    while (active() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return active() == 0;
}

void PipeWriters::reap() {
    std::erase_if(writers_, [](const Writer& writer) { return writer.done->load(); });
}

} // namespace fernpaste::wayland
