#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"

#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Whether the process ignores SIGPIPE, from the kernel's own record of it.
bool ignoresBrokenPipes(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:")) {
            const qulonglong mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            return ((mask >> (SIGPIPE - 1)) & 1U) != 0;
        }
    }
    return false;
}

// Starts the program with its own home and runtime directory and no session bus, SIGPIPE at
// its default whatever this test process does with it. Qt's platform comes from the
// environment unless the arguments name one.
pid_t startProgram(const QTemporaryDir& dir, const std::vector<std::string>& args) {
    const std::string home = dir.path().toStdString();
    std::vector<std::string> settings = {
        "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home + "/config",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/fernpaste-test-bus"};
    if (std::find(args.begin(), args.end(), "-platform") == args.end())
        settings.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> environment;
    for (std::string& setting : settings)
        environment.push_back(setting.data());
    environment.push_back(nullptr);
    std::vector<std::string> argv{FP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arguments;
    for (std::string& arg : argv)
        arguments.push_back(arg.data());
    arguments.push_back(nullptr);

    posix_spawnattr_t attributes;
    EXPECT_EQ(posix_spawnattr_init(&attributes), 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), nullptr, &attributes, arguments.data(),
                                    environment.data());
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
}

TEST(Program, IgnoresBrokenPipesFromTheStart) {
    const QTemporaryDir dir;
    const pid_t pid = startProgram(dir, {});
    ASSERT_GT(pid, 0);

    const bool ignored = QTest::qWaitFor([pid] { return ignoresBrokenPipes(pid); }, 5000);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(ignored);
}

// A session manager restarts programs with -session, a user may pick a platform: such
// arguments are Qt's. Without a display, only Qt taking -platform lets the program run.
TEST(Program, HandsQtItsOwnArguments) {
    const QTemporaryDir dir;
    const pid_t pid = startProgram(dir, {"-platform", "offscreen", "-session", "1a2b3c"});
    ASSERT_GT(pid, 0);
    int status = 0;
    QTest::qWait(1500);
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, 0) << "ended early with status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace fernpaste::app
