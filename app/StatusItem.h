#pragma once

#include <QObject>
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
// XEmbed, whose icon Qt docks by itself once an XEmbed tray appears. When a
// StatusNotifierWatcher registers later (a panel that starts or restarts after us) the icon
// is made anew so that it registers with the new watcher.
class StatusItem final : public QObject {
public:
    explicit StatusItem(std::unique_ptr<QMenu> menu);
    ~StatusItem() override;

    QMenu& menu() const { return *menu_; }
    // Absent only without a GUI session (no platform tray support at all).
    QSystemTrayIcon* icon() const { return icon_.get(); }

private:
    void makeIcon();

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
};

// The item's picture: white bold "FP" on a rounded orange badge, drawn for tray sizes.
QIcon drawStatusIcon();

} // namespace fernpaste::app
