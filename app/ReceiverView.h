#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;

namespace fernpaste::app {

class AppDelegate;
class ElidedLabel;
class QrCodeView;

// The receiver window: the pairing code with the QR code and link of the room's phone page
// under it, the status line and the hosted link of the latest image, with buttons for a new
// code and for copying the link. Holds no state of its own; refresh() copies the
// controller's fields into the controls.
class ReceiverView final : public QWidget {
public:
    explicit ReceiverView(std::weak_ptr<AppDelegate> delegate);

    void refresh();

    const QLabel& codeLabel() const { return *codeLabel_; }
    const QrCodeView& pairQr() const { return *pairQr_; }
    const ElidedLabel& pairLinkLabel() const { return *pairLinkLabel_; }
    const QLabel& localOnlyLabel() const { return *localOnlyLabel_; }
    const QLabel& statusLabel() const { return *statusLabel_; }
    const ElidedLabel& linkLabel() const { return *linkLabel_; }
    QPushButton& refreshCodeButton() const { return *refreshCodeButton_; }
    QPushButton& copyLinkButton() const { return *copyLinkButton_; }

private:
    std::weak_ptr<AppDelegate> delegate_;
    // Owned by the widget tree.
    QLabel* codeLabel_;
    QrCodeView* pairQr_;
    ElidedLabel* pairLinkLabel_;
    // In the QR code's place when the link names a loopback host.
    QLabel* localOnlyLabel_;
    QLabel* statusLabel_;
    QPushButton* refreshCodeButton_;
    ElidedLabel* linkLabel_;
    QPushButton* copyLinkButton_;
};

} // namespace fernpaste::app
