#pragma once

#include "app/QrCode.h"

#include <QString>
#include <QWidget>
#include <optional>

namespace fernpaste::app {

// Paints a QR code as filled squares on white with its quiet zone, snapped to whole device
// pixels, so it stays sharp at any size and screen scale. Blank while there is no text, and
// for a text whose code would need modules smaller than kQrMinimumModule at scale 1.
class QrCodeView final : public QWidget {
public:
    explicit QrCodeView(int side, QWidget* parent = nullptr);

    void setText(const QString& text);
    // The code drawn; nothing when blank.
    const QString& text() const { return text_; }
    const std::optional<QrMatrix>& matrix() const { return matrix_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QrMatrix> matrix_;
};

// The smallest module a phone camera reads at a glance, in pixels at scale 1.
inline constexpr int kQrMinimumModule = 2;

// Draws the matrix, quiet zone included, into a square of `side` device pixels at (x, y):
// whole pixels per module, centred. Shared by the view and the tests.
void paintQr(class QPainter& painter, const QrMatrix& matrix, int x, int y, int side);

} // namespace fernpaste::app
