#pragma once

#include <QLabel>
#include <QString>

namespace fernpaste::app {

// A one-line plain-text label that shortens its text in the middle to fit its width and
// keeps the whole text in its tooltip.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString full_;
};

} // namespace fernpaste::app
