#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

class QDBusServiceWatcher;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace fernpaste::app {

// The "FP" item in the panel's tray, holding the status menu.
//
// Qt chooses the tray protocol once per process, the first time a tray icon is made: the
// D-Bus StatusNotifierItem protocol when a host is registered on the session bus, otherwise
// XEmbed, whose icon Qt docks by itself whenever an XEmbed tray appears. So the icon is made
// at once only when a StatusNotifier host is there; otherwise it waits a few seconds for one
// (a panel that starts at login alongside us) before settling for XEmbed. A watcher that
// registers later still (a panel restarting) gets a new icon.
class StatusItem final : public QObject {
    Q_OBJECT

public:
    explicit StatusItem(std::unique_ptr<QMenu> menu, int hostGraceMs = 5000);
    ~StatusItem() override;

    QMenu& menu() const { return *menu_; }
    // Absent while waiting for a tray host.
    QSystemTrayIcon* icon() const { return icon_.get(); }

private slots:
    void hostRegistered();

private:
    void watcherRegistered();
    void makeIcon();

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    QTimer grace_;
};

// Whether a StatusNotifier host is registered on the session bus, as Qt judges it.
bool statusNotifierHostRegistered();

// The item's picture: white bold "FP" on a rounded orange badge, drawn for tray sizes.
QIcon drawStatusIcon();

} // namespace fernpaste::app
