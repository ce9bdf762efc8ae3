/*
 * Runs the notifier against a private message bus and a Python notification server that logs the
 * calls it gets, one JSON object per line. A Desk starts the bus, and the server if asked, and
 * lends its connection to makeDBusNotifier; the test then posts or asks for permission and reads
 * the log back as records. Calls and answers are asynchronous, so the waiting helpers keep the Qt
 * event loop turning up to a deadline instead of sleeping. A Desk must outlive the notifier using
 * its connection, which is why tests declare it first.
 */
#include "desktop/DBusNotifier.h"

#include "tests/desktop/TempDir.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace fernpaste::desktop {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
const std::string serviceScript = FP_NOTIFICATION_SERVICE;
const std::string readyBody = "通知已开启，收到图片后会自动提示";
const std::string imageBody = "已接收图片并写入剪贴板 · 500 KB";

// Runs the event loop until `done` holds; false once the deadline passes (a hung bus or service
// fails the test instead of hanging it).
bool spinUntil(const std::function<bool()>& done) {
    // The condition is tested before the deadline, so one that already holds succeeds without the
    // loop running at all.
    const QDeadlineTimer deadline(15000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // A short nested loop lets replies and queued callbacks be delivered on this thread; a
        // plain sleep would hold them back and the condition might never change.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Returns the next full line of the process's output without its line end. An empty string means
// that the process ended or the deadline passed before a full line came.
std::string lineFrom(QProcess& process) {
    const QDeadlineTimer deadline(15000);
    while (!process.canReadLine()) {
        // A failed wait may only mean that this 100 ms slice went by without output, so the loop
        // gives up only if the deadline has passed or the process has ended.
        if (deadline.hasExpired() || !process.waitForReadyRead(100)) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
                return {};
            }
        }
    }
    return process.readLine().trimmed().toStdString();
}

// A private bus of the test's own, with no standard service folders, so that no notification
// server installed on the machine can be activated behind the test's back; optionally with the
// test's notification server running on it or activatable.
class Desk {
public:
    // With none, nothing can own the notification name. With running, the server is started
    // directly and has reported ready before the constructor returns. With activatable, only a
    // service file exists and the bus starts the server when the name is first needed.
    enum class Server { none, running, activatable };

    // The order matters: the service file and the configuration must exist before the daemon
    // starts, and the daemon must have printed its address before a server or this process can
    // connect to it.
    explicit Desk(Server server, const std::string& capabilities = "body,sound") {
        const std::filesystem::path services = tmp_.path() / "services";
        std::filesystem::create_directories(services);
        // This form is for the bus to start, which passes its address to its children through the
        // environment; the directly started server gets --address instead. The paths go in
        // unquoted, so they must hold no spaces.
        const std::string serverCommand = "/usr/bin/python3 " + serviceScript + " --log " +
                                          log_.string() + " --capabilities " + capabilities;
        if (server == Server::activatable) {
            writeFile(services / "org.freedesktop.Notifications.service",
                      "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + serverCommand +
                          "\n");
        }
        const std::filesystem::path config = tmp_.path() / "bus.conf";
        // The policy has to allow owning names and sending to any destination: a bus configuration
        // without such rules refuses both, and the server could not claim its name.
        writeFile(config, "<busconfig>\n<type>session</type>\n<listen>unix:path=" +
                              (tmp_.path() / "bus").string() +
                              "</listen>\n<auth>EXTERNAL</auth>\n<servicedir>" + services.string() +
                              "</servicedir>\n<policy context=\"default\">\n"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "<allow eavesdrop=\"true\"/>\n<allow own=\"*\"/>\n"
                              "</policy>\n</busconfig>\n");
        // Staying in the foreground keeps the daemon a child of this QProcess, so the destructor
        // can stop it. The address goes to standard output, where lineFrom picks it up.
        daemon_.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config.string()),
                                      "--nofork", "--print-address=1"});
        address_ = QString::fromStdString(lineFrom(daemon_));
        if (address_.isEmpty()) {
            ADD_FAILURE() << "dbus-daemon gave no address";
            return;
        }
        if (server == Server::running) {
            server_.start("/usr/bin/python3",
                          {QString::fromStdString(serviceScript), "--address", address_, "--log",
                           QString::fromStdString(log_.string()), "--capabilities",
                           QString::fromStdString(capabilities)});
            // Waiting for this line keeps a test from posting before the server has reported that
            // it is up.
            EXPECT_EQ(lineFrom(server_), "ready");
        }
        // Qt keeps connections in a process-wide table by name and hands back an existing one for
        // a name in use. The temporary folder's path keeps this Desk's connection apart from those
        // of other Desks.
        name_ = QString::fromStdString(tmp_.path().string());
        bus_ = QDBusConnection::connectToBus(address_, name_);
        EXPECT_TRUE(bus_.isConnected());
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // Takes things down in dependency order: the owner of the notification name, then this
    // process's connection, then the processes started here, with the daemon last.
    ~Desk() {
        // An activated server is the daemon's child: stop it while the daemon can still reap it.
        if (bus_.isConnected()) {
            QDBusConnectionInterface* const names = bus_.interface();
            // How the server was started is not asked. One started directly gets the signal here
            // too, and the loop over the processes below then waits for it to end.
            if (names->isServiceRegistered(notificationService)) {
                const uint pid = names->servicePid(notificationService);
                if (pid != 0) {
                    ::kill(static_cast<pid_t>(pid), SIGTERM);
                    // The connection must stay open until the name is released, since that is how
                    // the server's exit is noticed.
                    spinUntil([&] { return !names->isServiceRegistered(notificationService); });
                }
            }
        }
        QDBusConnection::disconnectFromBus(name_);
        // A process that was never started counts as not running and is skipped, so this also
        // works after the constructor gave up early. The others get five seconds to end on request
        // before they are killed.
        for (QProcess* process : {&server_, &daemon_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    const QDBusConnection& bus() const { return bus_; }

    // Reads the whole log anew on each call, in the order the server wrote it. A line that is not
    // a JSON object becomes an empty one and still counts.
    std::vector<QJsonObject> records() const {
        std::vector<QJsonObject> out;
        for (const QByteArray& line : QByteArray::fromStdString(readFile(log_)).split('\n')) {
            if (!line.isEmpty()) {
                out.push_back(QJsonDocument::fromJson(line).object());
            }
        }
        return out;
    }

    // Returns what the log holds even if the deadline passed first, so the result can be shorter
    // or longer than count and callers check its size.
    std::vector<QJsonObject> waitForRecords(std::size_t count) const {
        spinUntil([&] { return records().size() >= count; });
        // Room for a stray extra call to show up before the caller counts.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        return records();
    }

private:
    // Declared first because log_ is built from it, and so destroyed last, after the process
    // objects whose files lie in this folder.
    TempDir tmp_;
    std::filesystem::path log_ = tmp_.path() / "notifications.jsonl";
    QProcess daemon_;
    QProcess server_;
    QString address_;
    QString name_;
    // QDBusConnection has no default constructor. One with an empty name is simply not connected,
    // which the destructor relies on if the constructor returned before connecting.
    QDBusConnection bus_{QString()};
};

// Asks for permission and waits for the answer, checking that it comes once, later, on the main
// thread.
std::optional<bool> permission(Notifier& notifier) {
    // A list rather than a single value, so that a second answer shows up instead of overwriting
    // the first.
    std::vector<bool> answers;
    bool returned = false;
    bool early = false;
    bool offMain = false;
    notifier.requestPermission([&](bool granted) {
        // The flag returned is set only after requestPermission comes back, so a callback made
        // from inside the call is recorded as early.
        early = early || !returned;
        offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread();
        answers.push_back(granted);
    });
    returned = true;
    spinUntil([&] { return !answers.empty(); });
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(early) << "answered before requestPermission returned";
    EXPECT_FALSE(offMain) << "answered off the main thread";
    EXPECT_LE(answers.size(), 1U) << "answered more than once";
    if (answers.empty()) {
        // No answer at all is kept apart from a refusal: an empty optional equals neither true nor
        // false, so callers' comparisons fail.
        return std::nullopt;
    }
    return answers.front();
}

// A missing key or a value that is not a string gives an empty string.
std::string text(const QJsonObject& record, const char* key) {
    return record.value(key).toString().toStdString();
}

TEST(DBusNotifier, SendsTheExactNotificationWithTheDefaultSound) {
    const Desk desk(Desk::Server::running);
    const auto notifier = makeDBusNotifier(desk.bus());
    notifier->post("fernpaste-ready", "Fernpaste", readyBody);
    notifier->post("0b7e2c1a-5a52-4f0e-9c3d-2f6a7b8c9d0e", "Fernpaste", imageBody);

    const std::vector<QJsonObject> records = desk.waitForRecords(2);
    ASSERT_EQ(records.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        const QJsonObject& r = records[i];
        EXPECT_EQ(text(r, "app_name"), "Fernpaste");
        // The fallback differs from the expected value here and for expire_timeout below, so a
        // missing field fails instead of passing as the default.
        EXPECT_EQ(r.value("replaces_id").toInt(-1), 0);
        EXPECT_EQ(text(r, "app_icon"), "fernpaste");
        EXPECT_EQ(text(r, "summary"), "Fernpaste");
        EXPECT_EQ(text(r, "body"), i == 0 ? readyBody : imageBody);
        EXPECT_EQ(r.value("actions").toArray(), QJsonArray());
        EXPECT_EQ(r.value("expire_timeout").toInt(0), -1);
        // Sound left on: no suppress-sound, and the theme's message sound named as a string.
        EXPECT_EQ(r.value("hints").toObject(), QJsonObject({{"sound-name", "message-new-instant"},
                                                            {"desktop-entry", "fernpaste"}}));
        EXPECT_EQ(r.value("hint_signatures").toObject(),
                  QJsonObject({{"sound-name", "s"}, {"desktop-entry", "s"}}));
    }
}

TEST(DBusNotifier, WithoutAnInstalledIconThePixelsGoAlong) {
    const Desk desk(Desk::Server::running);
    // Two rows of two pixels, each row padded to 12 bytes: the stride must go out as given.
    const QByteArray rgba("\x01\x02\x03\xff\x04\x05\x06\x80PAD!"
                          "\x07\x08\x09\x00\x0a\x0b\x0c\x10PAD!",
                          24);
    // Each row is 2 pixels of 4 bytes plus 4 bytes of padding, 12 in all, so two rows make 24. The
    // array is built with an explicit length because it contains a zero byte.
    const auto notifier = makeDBusNotifier(desk.bus(), IconPixels{2, 2, 12, rgba});
    notifier->post("fernpaste-ready", "Fernpaste", readyBody);
    notifier->post("0b7e2c1a-5a52-4f0e-9c3d-2f6a7b8c9d0e", "Fernpaste", imageBody);

    const std::vector<QJsonObject> records = desk.waitForRecords(2);
    ASSERT_EQ(records.size(), 2U);
    QJsonArray bytes;
    for (const char c : rgba) {
        // Without the cast, 0xff would become -1 where char is signed, while the log holds bytes
        // as 0 to 255.
        bytes.append(static_cast<unsigned char>(c));
    }
    for (const QJsonObject& r : records) {
        // A name that does not resolve would win over the pixels on some servers.
        EXPECT_EQ(text(r, "app_icon"), "");
        const QJsonObject hints = r.value("hints").toObject();
        // The fields are width, height, row stride, alpha flag, bits per sample, channels and the
        // bytes, in the order of the signature checked next.
        EXPECT_EQ(hints.value("image-data").toArray(), QJsonArray({2, 2, 12, true, 8, 4, bytes}));
        EXPECT_EQ(r.value("hint_signatures").toObject().value("image-data").toString(),
                  "(iiibiiay)");
        EXPECT_EQ(hints.value("desktop-entry").toString(), "fernpaste");
        EXPECT_EQ(text(r, "body"), r == records.front() ? readyBody : imageBody);
    }
}

TEST(DBusNotifier, RepostReplacesWhileImagesStandAlone) {
    const Desk desk(Desk::Server::running);
    const auto notifier = makeDBusNotifier(desk.bus());
    // The second ready notification is posted before the server has answered the first.
    notifier->post("fernpaste-ready", "Fernpaste", "r1");
    notifier->post("fernpaste-ready", "Fernpaste", "r2");
    notifier->post("0b7e2c1a-5a52-4f0e-9c3d-2f6a7b8c9d0e", "Fernpaste", "i1");
    notifier->post("D3A1F6C2-0E4B-4C8F-A5B7-1234567890AB", "Fernpaste", "i2");
    // Once all four calls are logged, the third ready notification is posted as a later update,
    // not as part of the first burst.
    desk.waitForRecords(4);
    notifier->post("fernpaste-ready", "Fernpaste", "r3");
    const std::vector<QJsonObject> records = desk.waitForRecords(5);
    ASSERT_EQ(records.size(), 5U);

    // Looked up by body because arrival order is not fixed: r2 needs the id from the reply to r1,
    // so i1 and i2 may overtake it.
    std::map<std::string, QJsonObject> byBody;
    for (const QJsonObject& r : records) {
        byBody[text(r, "body")] = r;
    }
    ASSERT_EQ(byBody.size(), 5U);
    const int readyId = byBody["r1"].value("id").toInt();
    EXPECT_EQ(byBody["r1"].value("replaces_id").toInt(-1), 0);
    // This holds only if r2 waited for the reply to r1; sent at once it would have carried 0. The
    // server keeps the id on replacement, so r3 names the same one.
    EXPECT_EQ(byBody["r2"].value("replaces_id").toInt(), readyId);
    EXPECT_EQ(byBody["r3"].value("replaces_id").toInt(), readyId);
    EXPECT_EQ(byBody["i1"].value("replaces_id").toInt(-1), 0);
    EXPECT_EQ(byBody["i2"].value("replaces_id").toInt(-1), 0);
    const std::set<int> ids = {readyId, byBody["i1"].value("id").toInt(),
                               byBody["i2"].value("id").toInt()};
    EXPECT_EQ(ids.size(), 3U);
}

TEST(DBusNotifier, PermissionMeansAServerAnswersOrCanBeStarted) {
    struct Case {
        const char* name;
        Desk::Server server;
        bool granted;
    };
    const Case cases[] = {
        {"server running", Desk::Server::running, true},
        {"server started by the bus", Desk::Server::activatable, true},
        {"no server", Desk::Server::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Desk desk(c.server);
        const auto notifier = makeDBusNotifier(desk.bus());
        EXPECT_EQ(permission(*notifier), c.granted);
        if (c.granted) {
            notifier->post("fernpaste-ready", "Fernpaste", readyBody);
            EXPECT_EQ(desk.waitForRecords(1).size(), 1U);
        }
    }

    // The inner block destroys the notifier before its connection is dropped by name. Even without
    // a bus, a refusal must still arrive once and later, and posting must do no harm.
    const QString name = QStringLiteral("fp-no-bus");
    {
        const auto notifier =
            makeDBusNotifier(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", name));
        SCOPED_TRACE("no session bus");
        EXPECT_EQ(permission(*notifier), false);
        notifier->post("fernpaste-ready", "Fernpaste", readyBody);
    }
    QDBusConnection::disconnectFromBus(name);
}

// The same body is sent to two servers that differ only in the capabilities they announce. Without
// body-markup it must arrive untouched; with it, the angle brackets and the ampersand must arrive
// as entities.
TEST(DBusNotifier, BodyIsEscapedOnlyForServersThatReadMarkup) {
    struct Case {
        std::string capabilities;
        std::string expected;
    };
    const Case cases[] = {
        {"body,sound", "a<b> & c"},
        {"body,body-markup,sound", "a&lt;b&gt; &amp; c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        const Desk desk(Desk::Server::running, c.capabilities);
        const auto notifier = makeDBusNotifier(desk.bus());
        ASSERT_EQ(permission(*notifier), true);
        notifier->post("fernpaste-ready", "Fernpaste", "a<b> & c");
        const std::vector<QJsonObject> records = desk.waitForRecords(1);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(text(records[0], "body"), c.expected);
    }
}

// No event loop runs inside the inner block, so the notifier is gone before any reply can be
// handled. The second post is still waiting for the first one's id then, hence one record. The
// wait afterwards turns the loop, giving a late answer its chance to arrive.
TEST(DBusNotifier, NoAnswerReachesANotifierThatIsGone) {
    const Desk desk(Desk::Server::running);
    bool answered = false;
    {
        const auto notifier = makeDBusNotifier(desk.bus());
        notifier->post("fernpaste-ready", "Fernpaste", readyBody);
        notifier->post("fernpaste-ready", "Fernpaste", "queued behind the first");
        notifier->requestPermission([&](bool) { answered = true; });
    }
    // The server saw the first call and replied; the reply had nobody to go to.
    EXPECT_EQ(desk.waitForRecords(1).size(), 1U);
    EXPECT_FALSE(answered);
}

} // namespace
} // namespace fernpaste::desktop

// The application object must exist before any test runs: the event loops need it, and permission
// compares the answering thread with the one it belongs to.
int main(int argc, char** argv) {
    const QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
