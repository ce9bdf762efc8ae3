/*
 * Draws the program's icon from one embedded SVG, either as a set of pixmaps for Qt or as raw
 * pixels for notifications. Both go through render(), so each size is drawn from the vectors
 * instead of being scaled from another.
 */
#include "app/AppIcon.h"

#include "desktop/IconTheme.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace fernpaste::app {
namespace {

const QString svgResource = QStringLiteral(":/fernpaste/fernpaste.svg");

QImage render(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage is uninitialised; unfilled, it would show garbage wherever the SVG paints
    // nothing.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svgResource);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

} // namespace

QIcon applicationIcon() {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(render(side)));
    }
    return icon;
}

desktop::IconPixels iconPixels(int side) {
    // This format has the byte order red, green, blue, alpha on every machine, and its colours are
    // not premultiplied.
    const QImage image = render(side).convertToFormat(QImage::Format_RGBA8888);
    const auto bytes = static_cast<qsizetype>(image.sizeInBytes());
    // QByteArray copies the pixels, because the image is destroyed on return. A side of 48 gives
    // 192 bytes per line and 9216 in all.
    return desktop::IconPixels{image.width(), image.height(),
                               static_cast<int>(image.bytesPerLine()),
                               QByteArray(reinterpret_cast<const char*>(image.constBits()), bytes)};
}

std::optional<desktop::IconPixels>
notificationIconFallback(const std::vector<std::filesystem::path>& dataDirs) {
    if (desktop::iconNameResolves("fernpaste", dataDirs)) {
        return std::nullopt;
    }
    // The size notification servers draw at (xfce4-notifyd, GNOME Shell).
    return iconPixels(48);
}

} // namespace fernpaste::app
