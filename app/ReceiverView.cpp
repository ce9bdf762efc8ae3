#include "app/ReceiverView.h"

#include "app/AppDelegate.h"
#include "app/ElidedLabel.h"
#include "app/QrCodeView.h"
#include "client/StatusText.h"
#include "client/wire/RelayUrls.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace fernpaste::app {

namespace {

const QString kCodePlaceholder = QStringLiteral("生成中…");
const QString kLinkPlaceholder = QStringLiteral("图床链接将在归档完成后出现");
const QString kLocalOnly = QStringLiteral("中继只服务本机，手机无法连接");
// Room for a version 3-4 code (a typical phone link) at four pixels a module with its quiet zone.
constexpr int kQrSide = 164;

QFont sized(QFont font, int pixels, QFont::Weight weight) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* const label = new QLabel(parent); // owned by parent
    label->setTextFormat(Qt::PlainText);    // relay text is never markup
    label->setAlignment(Qt::AlignCenter);
    label->setText(text);
    return label;
}

void makeSecondary(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget.setPalette(palette);
}

} // namespace

ReceiverView::ReceiverView(std::weak_ptr<AppDelegate> delegate)
    : delegate_(std::move(delegate)), codeLabel_(plainLabel(kCodePlaceholder, this)),
      pairQr_(new QrCodeView(kQrSide, this)), pairLinkLabel_(new ElidedLabel(this)),
      localOnlyLabel_(plainLabel(kLocalOnly, this)),
      statusLabel_(plainLabel(QString::fromStdString(status::kConnecting), this)),
      refreshCodeButton_(new QPushButton(QStringLiteral("刷新配对码"), this)),
      linkLabel_(new ElidedLabel(this)),
      copyLinkButton_(new QPushButton(QStringLiteral("复制图床链接"), this)) {
    // Title bar and close button only: no minimise, no maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Fernpaste"));
    // 430 wide as ever; taller than the first 300 by the QR code and its link.
    setFixedSize(430, 500);

    codeLabel_->setFont(sized(codeLabel_->font(), 42, QFont::Bold));
    QPalette orange = codeLabel_->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
    codeLabel_->setPalette(orange);

    pairLinkLabel_->setAlignment(Qt::AlignCenter);
    pairLinkLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    makeSecondary(*pairLinkLabel_);

    makeSecondary(*statusLabel_);

    linkLabel_->setAlignment(Qt::AlignCenter);
    linkLabel_->setFullText(kLinkPlaceholder);
    makeSecondary(*linkLabel_);

    copyLinkButton_->setEnabled(false);

    auto* const title = plainLabel(QStringLiteral("Fernpaste"), this);
    title->setFont(sized(title->font(), 20, QFont::DemiBold));

    // Buttons call the controller only while it exists.
    connect(refreshCodeButton_, &QPushButton::clicked, this, [this] {
        if (const auto controller = delegate_.lock())
            controller->refreshCode();
    });
    connect(copyLinkButton_, &QPushButton::clicked, this, [this] {
        if (const auto controller = delegate_.lock())
            controller->copyHostedURL();
    });

    // One centred column, 20 px free at each side, 10 px between controls.
    auto* const stack = new QVBoxLayout(this); // owned by this widget
    stack->setSpacing(10);
    stack->setContentsMargins(20, 0, 20, 0);
    stack->addStretch(1);
    stack->addWidget(title);
    stack->addWidget(codeLabel_);
    stack->addWidget(pairQr_, 0, Qt::AlignHCenter);
    stack->addWidget(localOnlyLabel_);
    stack->addWidget(pairLinkLabel_);
    stack->addWidget(statusLabel_);
    stack->addWidget(refreshCodeButton_, 0, Qt::AlignHCenter);
    stack->addWidget(linkLabel_);
    stack->addWidget(copyLinkButton_, 0, Qt::AlignHCenter);
    stack->addStretch(1);

    refresh();
}

void ReceiverView::refresh() {
    const auto controller = delegate_.lock();
    if (!controller)
        return;
    codeLabel_->setText(controller->code().empty() ? kCodePlaceholder
                                                   : QString::fromStdString(controller->code()));
    const QString pairLink = QString::fromStdString(controller->pairUrl());
    // A phone that scans a loopback link reaches nothing: no code to scan, and a line that
    // says why (the README's Install section says how to serve the home network).
    const bool localOnly = wire::linksToLoopback(controller->pairUrl());
    pairQr_->setText(localOnly ? QString() : pairLink);
    pairQr_->setVisible(!localOnly);
    localOnlyLabel_->setVisible(localOnly);
    // A link too long for a legible code is not offered at all: the two go together. A
    // loopback link still shows for a browser on this computer.
    pairLinkLabel_->setFullText(localOnly || pairQr_->matrix() ? pairLink : QString());
    statusLabel_->setText(QString::fromStdString(controller->currentStatus()));
    const auto& link = controller->latestHostedUrl();
    linkLabel_->setFullText(link ? QString::fromStdString(*link) : kLinkPlaceholder);
    copyLinkButton_->setEnabled(link.has_value());
}

} // namespace fernpaste::app
