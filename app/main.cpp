#include "app/AppDelegate.h"
#include "app/AppIcon.h"
#include "app/ClipboardRoute.h"
#include "app/CommandLine.h"
#include "app/QtMainLoop.h"
#include "app/RelayOrigin.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "desktop/IconTheme.h"
#include "desktop/LaunchAgent.h"

#include <QApplication>
#include <QWidget>
#include <csignal>
#include <iostream>
#include <span>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char** argv) {
    using namespace fernpaste;

    // A peer that closes a kept-alive connection must not end the program: libcurl leaves
    // SIGPIPE alone once told not to use signals. First, so that every thread inherits it.
    std::signal(SIGPIPE, SIG_IGN);

    if (const auto status =
            app::answerCommandLine(std::span<const char* const>(argv + 1, argv + argc),
                                   FERNPASTE_VERSION, app::kRelayOrigin, std::cout, std::cerr))
        return *status;

    // The program logs nothing, Qt's own diagnostics included.
    qInstallMessageHandler(silence);
    // Before the application: the clipboard's road may decide Qt's platform.
    app::ClipboardChoice clipboard = app::chooseClipboard();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Fernpaste"));
    QGuiApplication::setDesktopFileName(QStringLiteral("fernpaste"));
    QApplication::setWindowIcon(app::applicationIcon());
    // The window only hides when closed; the program lives in the tray until quit.
    QApplication::setQuitOnLastWindowClosed(false);

    const auto instance = app::SingleInstance::claim(app::SingleInstance::defaultSocketPath());
    if (!instance)
        return 0;

    // Declared before the controller: the relay client it owns runs on this loop.
    app::QtMainLoop loop;
    app::AppServices services{
        app::makePasteboard(std::move(clipboard)),
        desktop::makeDBusNotifier(QDBusConnection::sessionBus(),
                                  app::notificationIconFallback(desktop::dataDirectories())),
        [] { desktop::enableLaunchAtLogin(); },
        [&loop](const std::string& origin) {
            return std::make_unique<RelayClient>(origin, RelayClient::defaultConfiguration(loop));
        },
        [](QWidget& window) {
            window.show();
            window.raise();
            window.activateWindow();
        },
        [] { QCoreApplication::quit(); },
    };
    const auto delegate =
        std::make_shared<app::AppDelegate>(app::kRelayOrigin, std::move(services));

    const std::weak_ptr<app::AppDelegate> weak = delegate;
    instance->onReopen = [weak] {
        if (const auto controller = weak.lock())
            controller->applicationShouldHandleReopen();
    };
    const app::TerminationSignals terminationSignals([weak] {
        if (const auto controller = weak.lock())
            controller->quit();
    });

    delegate->applicationDidFinishLaunching();
    QApplication::exec();
    delegate->applicationWillTerminate();
    return 0;
}
