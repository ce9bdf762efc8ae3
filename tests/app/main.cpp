#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Discovery runs the binary without the test's environment; no display is needed either way.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Hermetic: no session bus, and none started on demand by D-Bus autolaunch.
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fernpaste-test-bus");
    const QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
