#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Discovery runs the binary without the test's environment; no display is needed either way.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
