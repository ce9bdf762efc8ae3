#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"

#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fernpaste::app {
namespace {

TEST(SingleInstance, ALaterLaunchAsksTheFirstToReopenAndStepsBack) {
    const QTemporaryDir dir;
    const QString path = dir.filePath("fernpaste.socket");
    const auto first = SingleInstance::claim(path);
    ASSERT_NE(first, nullptr);
    int reopened = 0;
    first->onReopen = [&] { ++reopened; };

    // The kernel queues the second launch's connection until this thread's loop serves it.
    EXPECT_EQ(SingleInstance::claim(path), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 1; }, 5000));
    EXPECT_EQ(SingleInstance::claim(path), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 2; }, 5000));
}

TEST(SingleInstance, ASocketLeftByADeadProgramIsTakenOver) {
    const QTemporaryDir dir;
    const QString path = dir.filePath("fernpaste.socket");
    // A bound socket file that nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = path.toLocal8Bit();
    ASSERT_LT(static_cast<std::size_t>(native.size()), sizeof address.sun_path);
    std::copy(native.begin(), native.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    const auto instance = SingleInstance::claim(path);
    ASSERT_NE(instance, nullptr);
    int reopened = 0;
    instance->onReopen = [&] { ++reopened; };
    EXPECT_EQ(SingleInstance::claim(path), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 1; }, 5000));
}

TEST(TerminationSignals, TermAndIntBecomeACallOnTheLoop) {
    int calls = 0;
    {
        const TerminationSignals signalsSeen([&] { ++calls; });
        ASSERT_EQ(::raise(SIGTERM), 0); // would end the test binary without the handler
        EXPECT_EQ(calls, 0);            // nothing runs inside the handler itself
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 5000));
    }
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL); // handed back when it goes
}

} // namespace
} // namespace fernpaste::app
