// The Qt peer: QImageReader with its orientation transform and a scaled size, then
// QImage::save as PNG at the given quality (-1: Qt's default). Prints "seconds bytes".

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <chrono>
#include <cstdio>
#include <cstdlib>

// Reads the file before the clock starts, then decodes from and encodes to memory, so disk time
// stays out of the figure. Exits with 2 for wrong arguments or an unreadable file and with 1 when
// Qt cannot decode or save.
int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    QFile file{QString::fromLocal8Bit(argv[1])};
    if (!file.open(QIODevice::ReadOnly)) {
        return 2;
    }
    QByteArray bytes = file.readAll();
    const int quality = std::atoi(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    QBuffer input{&bytes};
    input.open(QIODevice::ReadOnly);
    QImageReader reader{&input};
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) {
        size.transpose();
    }
    // Only larger images are scaled, and the aspect ratio is kept: an unturned 8000x4000 image is
    // read at 4096x2048.
    if (size.width() > 4096 || size.height() > 4096) {
        reader.setScaledSize(size.scaled(4096, 4096, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return 1;
    }
    QByteArray png;
    QBuffer output{&png};
    output.open(QIODevice::WriteOnly);
    if (!image.save(&output, "PNG", quality)) {
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The buffer writes into png, so its size is the length of the encoded file.
    std::printf("%.6f %lld\n", seconds, static_cast<long long>(png.size()));
    return 0;
}
