#pragma once

#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QMenuBar;

namespace fernpaste::app {

// The commands the menus offer; the menus call them and know nothing else of the controller.
struct MenuCommands {
    std::function<void()> showWindow;
    std::function<void()> refreshCode;
    std::function<void()> copyHostedURL;
    std::function<void()> quit;
};

// Tags of the two information rows of the status menu, kept in each QAction's data.
inline constexpr int kCodeRowTag = 1;
inline constexpr int kStatusRowTag = 2;

// Code row, status row, then the commands; the two rows are disabled information rows.
std::unique_ptr<QMenu> buildStatusMenu(const QString& status, const MenuCommands& commands);

// Sets the title of the first row carrying `tag`; a menu without such a row is left alone.
void setRowTitle(QMenu& menu, int tag, const QString& title);

// The application's main menu: one menu with refresh, open and quit.
std::unique_ptr<QMenuBar> buildMainMenu(const MenuCommands& commands);

} // namespace fernpaste::app
