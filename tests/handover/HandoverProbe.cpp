// The program's clipboard road on X11, end to end for the quit hand-over: reads bytes from
// standard input, writes them as the PNG on the clipboard through the program's pasteboard,
// then quits the way the program does. Exits 3 when the write reports failure.

#include "app/Pasteboard.h"

#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(std::cin)),
                                  std::istreambuf_iterator<char>());
    const auto pasteboard = fernpaste::app::makeSystemPasteboard();
    pasteboard->clear();
    if (!pasteboard->writePNG(png))
        return 3;
    std::printf("written\n");
    std::fflush(stdout);
    // A turn of the loop, as the program has between a write and a quit.
    QTimer::singleShot(100, &application, &QCoreApplication::quit);
    QGuiApplication::exec();
    pasteboard->handOver();
    return 0;
}
