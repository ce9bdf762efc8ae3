/*
 * Builds the tray menu and the main menu around the caller's command functions, and changes the
 * titles of the tray's information rows later. Those rows are found by a tag in the action's data,
 * not by position, so entries can be moved or added without breaking the updates.
 */
#include "app/Menus.h"

#include "client/StatusText.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace fernpaste::app {

namespace {

void addCommand(QMenu& menu, const QString& title, const char* shortcut,
                const std::function<void()>& command) {
    QAction* const action = menu.addAction(title);
    action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    // The lambda keeps its own copy of the command, since the caller's MenuCommands may be gone
    // when the action fires. Calling an empty std::function would throw, so an unset command does
    // nothing.
    QObject::connect(action, &QAction::triggered, &menu, [command] {
        if (command)
            command();
    });
}

void addInfoRow(QMenu& menu, const QString& title, int tag) {
    QAction* const row = menu.addAction(title);
    row->setData(tag);
    row->setEnabled(false);
}

} // namespace

std::unique_ptr<QMenu> buildStatusMenu(const QString& status, const MenuCommands& commands) {
    auto menu = std::make_unique<QMenu>();
    // No code exists yet, so the row starts with the text for an empty one.
    addInfoRow(*menu, QString::fromStdString(codeRowText({})), kCodeRowTag);
    addInfoRow(*menu, status, kStatusRowTag);
    menu->addSeparator();
    addCommand(*menu, QStringLiteral("打开接收窗口"), "Ctrl+O", commands.showWindow);
    addCommand(*menu, QStringLiteral("刷新配对码"), "Ctrl+N", commands.refreshCode);
    addCommand(*menu, QStringLiteral("复制最近图床链接"), "Ctrl+L", commands.copyHostedURL);
    menu->addSeparator();
    addCommand(*menu, QStringLiteral("退出"), "Ctrl+Q", commands.quit);
    return menu;
}

void setRowTitle(QMenu& menu, int tag, const QString& title) {
    for (QAction* const action : menu.actions()) {
        bool tagged = false;
        // Commands and separators carry no data, and toInt() returns 0 for them; tagged tells that
        // 0 from a real tag. The comparison must stand first, because its call sets tagged.
        if (action->data().toInt(&tagged) == tag && tagged) {
            action->setText(title);
            return;
        }
    }
}

std::unique_ptr<QMenuBar> buildMainMenu(const MenuCommands& commands) {
    auto bar = std::make_unique<QMenuBar>();
    // The bar owns this menu, so returning the bar hands over both.
    QMenu* const menu = bar->addMenu(QStringLiteral("Fernpaste"));
    addCommand(*menu, QStringLiteral("刷新配对码"), "Ctrl+N", commands.refreshCode);
    addCommand(*menu, QStringLiteral("打开接收窗口"), "Ctrl+O", commands.showWindow);
    menu->addSeparator();
    addCommand(*menu, QStringLiteral("退出 Fernpaste"), "Ctrl+Q", commands.quit);
    return bar;
}

} // namespace fernpaste::app
