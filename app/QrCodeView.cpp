/*
 * Shows a text as a QR code. setText() encodes it once and keeps the matrix, and each repaint
 * draws that matrix through paintQr(); without a matrix nothing is painted.
 */
#include "app/QrCodeView.h"

#include <QPainter>
#include <algorithm>

namespace fernpaste::app {

QrCodeView::QrCodeView(int side, QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
}

void QrCodeView::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    matrix_ = encodeQr(text.toStdString());
    // The quiet zone counts too: a code of 21 modules needs 29 with its borders, so at 2 pixels
    // each it is dropped from a view smaller than 58 pixels.
    if (matrix_ &&
        (matrix_->size + 2 * kQrQuietZone) * kQrMinimumModule > std::min(width(), height()))
        matrix_.reset();
    update();
}

void paintQr(QPainter& painter, const QrMatrix& matrix, int x, int y, int side) {
    const int modules = matrix.size + 2 * kQrQuietZone;
    // At least one pixel per module; a code squeezed below that would not read anyway.
    const int unit = std::max(1, side / modules);
    // Whole-pixel modules rarely fill the square, so the rest is split between the sides. With a
    // side of 100 and 29 modules, unit is 3, 87 pixels are used, offset is 6 and the first module
    // starts at 18.
    const int offset = (side - unit * modules) / 2;
    painter.fillRect(x, y, side, side, Qt::white);
    const int left = x + offset + kQrQuietZone * unit;
    const int top = y + offset + kQrQuietZone * unit;
    for (int row = 0; row < matrix.size; ++row) {
        for (int column = 0; column < matrix.size; ++column) {
            if (matrix.at(column, row)) {
                painter.fillRect(left + column * unit, top + row * unit, unit, unit, Qt::black);
            }
        }
    }
}

void QrCodeView::paintEvent(QPaintEvent*) {
    if (!matrix_) {
        return;
    }
    QPainter painter(this);
    // Work in device pixels: a fractional scale would blur or unevenly size the modules.
    const qreal ratio = devicePixelRatioF();
    painter.resetTransform();
    painter.scale(1.0 / ratio, 1.0 / ratio);
    // The scale above cancels the screen's own, so the side must be in device pixels: a 200-pixel
    // view at a ratio of 1.5 has 300.
    const int side = static_cast<int>(std::min(width(), height()) * ratio);
    painter.setRenderHint(QPainter::Antialiasing, false);
    paintQr(painter, *matrix_, 0, 0, side);
}

} // namespace fernpaste::app
