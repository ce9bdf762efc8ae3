// Measures the program's clipboard road in the session it runs in: which road the program
// picks, and what one write of the PNG read from standard input reports and how long it
// takes. Then keeps the clipboard for the given seconds (default 5) so that another program
// can read it back. Not a test; the README's table was measured with it.

#include "app/ClipboardRoute.h"

#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    using namespace fernpaste;
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(std::cin)),
                                        std::istreambuf_iterator<char>());
    app::ClipboardChoice choice = app::chooseClipboard();
    const char* const routes[] = {"x11", "data-control", "xwayland", "none"};
    const char* const route = routes[static_cast<int>(choice.route)];
    const char* const protocol =
        !choice.dataControl ? ""
        : choice.dataControl->protocol() == wayland::DataControlClipboard::Protocol::Ext
            ? " (ext_data_control_manager_v1)"
            : " (zwlr_data_control_manager_v1)";
    QGuiApplication application(argc, argv);
    const auto pasteboard = app::makePasteboard(std::move(choice));

    const auto start = std::chrono::steady_clock::now();
    pasteboard->clear();
    const bool written = pasteboard->writePNG(png);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("platform %s, road %s%s: write of %zu bytes %s in %.1f ms\n",
                qPrintable(QGuiApplication::platformName()), route, protocol, png.size(),
                written ? "succeeded" : "failed", took.count());
    std::fflush(stdout);
    const int hold = argc > 1 ? std::atoi(argv[1]) : 5;
    QTimer::singleShot(hold * 1000, &application, &QCoreApplication::quit);
    QGuiApplication::exec();
    pasteboard->handOver();
    return written ? 0 : 3;
}
