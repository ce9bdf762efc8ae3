/*
 * Draws the tray badge and decides when the tray icon may be created. The constructor subscribes
 * to the session bus, then asks whether a host is registered: if so the icon is made at once,
 * otherwise the first of a bus signal or the grace timer makes it. A watcher that registers later
 * has the icon replaced, while the menu stays, since StatusItem owns it and icons only point to
 * it.
 */
#include "app/StatusItem.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace fernpaste::app {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

QPixmap drawBadge(int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A saturated orange with a dark rim reads on light and on dark panels alike.
    QPainterPath badge;
    // Half the rim is painted outside the path, and the inset leaves room for it. At 16 pixels the
    // inset is 0.5 and the rim 1 wide, so it just reaches the edge; at 64 they are 2 and about
    // 2.7.
    const double inset = side / 32.0;
    badge.addRoundedRect(QRectF(inset, inset, side - 2 * inset, side - 2 * inset), side * 0.22,
                         side * 0.22);
    painter.fillPath(badge, QColor(232, 89, 12));
    painter.setPen(QPen(QColor(120, 40, 0), std::max(1.0, side / 24.0)));
    painter.drawPath(badge);

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(std::max(7, side * 9 / 16));
    font.setLetterSpacing(QFont::PercentageSpacing, 92);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("FP"));
    return pixmap;
}

} // namespace

QIcon drawStatusIcon() {
    QIcon icon;
    // Each size is drawn separately, so rim and letters keep their minimum widths instead of being
    // scaled down.
    for (const int side : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(drawBadge(side));
    return icon;
}

bool statusNotifierHostRegistered() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // The connection test comes first because interface() is null on a bus that is not connected.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks for two seconds at most; an error or timeout gives an invalid reply, which counts as
    // no host.
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
    return reply.isValid() && reply.value().variant().toBool();
}

StatusItem::StatusItem(std::unique_ptr<QMenu> menu, int hostGraceMs) : menu_(std::move(menu)) {
    grace_.setSingleShot(true);
    connect(&grace_, &QTimer::timeout, this, [this] {
        if (!icon_)
            makeIcon();
    });

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcher_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, bus,
                                                         QDBusServiceWatcher::WatchForRegistration);
        connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this,
                [this] { watcherRegistered(); });
        // A watcher may take its host's registration a moment after its own name.
        bus.connect(kWatcherService, kWatcherPath, kWatcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
    }
    // Asked after subscribing, so a host that registers in between is still noticed through its
    // signal.
    if (statusNotifierHostRegistered())
        makeIcon();
    else
        grace_.start(hostGraceMs);
}

StatusItem::~StatusItem() = default;

// Replaces even an existing icon, because a new watcher does not know the items registered with
// the previous one.
void StatusItem::watcherRegistered() {
    if (statusNotifierHostRegistered())
        makeIcon();
}

// Keeps an existing icon, as watcherRegistered() may already have made one for this same host.
void StatusItem::hostRegistered() {
    if (!icon_)
        makeIcon();
}

void StatusItem::makeIcon() {
    grace_.stop();
    // The old icon goes before the new one is built, so two never exist together.
    icon_.reset();
    icon_ = std::make_unique<QSystemTrayIcon>(drawStatusIcon());
    icon_->setToolTip(QStringLiteral("Fernpaste"));
    icon_->setContextMenu(menu_.get());
    // A plain click opens the menu too, as the right button does.
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    menu_->popup(QCursor::pos());
            });
    icon_->show();
}

} // namespace fernpaste::app
