/*
 * Drives the two menus and the receiver window as a user would: an item is triggered, a button
 * clicked or a key pressed, and the effect is read back from labels, the network's request count,
 * the termination count or the recorded pasteboard. The fixture tests start from launched(), and
 * the window tests call pair() before they dereference controller->window(). Only the row-tag test
 * builds its menu directly, without a controller.
 */
#include "app/ElidedLabel.h"
#include "app/Menus.h"
#include "app/QrCodeView.h"
#include "app/ReceiverView.h"
#include "app/StatusItem.h"
#include "tests/app/ControllerFixture.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

namespace fernpaste::app::testing {
namespace {

struct Item {
    QString title; // empty for a separator
    QString shortcut;
    // Items that carry no data give 0 here, because toInt() of an empty QVariant is 0. The two
    // rows whose text changes have tags 1 and 2.
    int tag;
    bool enabled;
};

// Flattens the menu into plain values in display order, so that a whole menu can be compared with
// a literal table. A separator's text is dropped, but its tag and enabled state are still
// compared.
std::vector<Item> describe(const QMenu& menu) {
    std::vector<Item> items;
    for (const QAction* action : menu.actions())
        items.push_back({action->isSeparator() ? QString() : action->text(),
                         action->shortcut().toString(), action->data().toInt(),
                         action->isEnabled()});
    return items;
}

void expectItems(const QMenu& menu, const std::vector<Item>& expected) {
    const auto actual = describe(menu);
    // Stops before the loop could index past the shorter list. ASSERT returns from this helper
    // only; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].title, expected[i].title);
        EXPECT_EQ(actual[i].shortcut, expected[i].shortcut);
        EXPECT_EQ(actual[i].tag, expected[i].tag);
        EXPECT_EQ(actual[i].enabled, expected[i].enabled);
    }
}

// Matches the whole title as it reads at this moment, and the first match wins. Callers use the
// result unchecked, so they must pass the current text of a row that changes.
QAction* find(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

using MenusTest = ControllerTest;

TEST_F(MenusTest, StatusMenuHasTheRowsCommandsShortcutsAndTags) {
    const auto controller = launched();
    expectItems(controller->statusItem()->menu(), {
                                                      {"配对码：生成中…", "", 1, false},
                                                      {"正在创建配对码…", "", 2, false},
                                                      {"", "", 0, true},
                                                      {"打开接收窗口", "Ctrl+O", 0, true},
                                                      {"刷新配对码", "Ctrl+N", 0, true},
                                                      {"复制最近图床链接", "Ctrl+L", 0, true},
                                                      {"", "", 0, true},
                                                      {"退出", "Ctrl+Q", 0, true},
                                                  });
}

TEST_F(MenusTest, MainMenuHoldsRefreshOpenAndQuitAndNeverChanges) {
    const auto controller = launched();
    const QMenuBar& bar = *controller->mainMenu();
    ASSERT_EQ(bar.actions().size(), 1);
    const QMenu* const menu = bar.actions()[0]->menu();
    ASSERT_NE(menu, nullptr);
    const std::vector<Item> expected{
        {"刷新配对码", "Ctrl+N", 0, true},
        {"打开接收窗口", "Ctrl+O", 0, true},
        {"", "", 0, true},
        {"退出 Fernpaste", "Ctrl+Q", 0, true},
    };
    // The same table is checked before and after pairing and a copy, both of which change the
    // status menu's rows but must leave this menu alone.
    expectItems(*menu, expected);
    pair("123456");
    controller->copyHostedURL();
    expectItems(*menu, expected);
}

TEST_F(MenusTest, CommandItemsCallTheController) {
    const auto controller = launched();
    QMenu& menu = controller->statusItem()->menu();

    find(menu, "复制最近图床链接")->trigger(); // enabled even with no link
    EXPECT_EQ(controller->currentStatus(), "还没有可复制的图床链接");
    // The row is looked up by its new text; the tag then proves that it is the status row and not
    // some added item.
    EXPECT_EQ(find(menu, "还没有可复制的图床链接")->data().toInt(), kStatusRowTag);

    find(menu, "打开接收窗口")->trigger();
    EXPECT_NE(controller->window(), nullptr);

    // Counted just before the trigger, so requests already sent by the launch do not matter.
    const std::size_t requests = network.count();
    find(menu, "刷新配对码")->trigger();
    EXPECT_EQ(network.count(), requests + 1);

    find(menu, "退出")->trigger();
    // Quitting is only counted by the fixture, so the test can go on and try the other menu's quit
    // item against the same counter.
    EXPECT_EQ(terminations, 1);
    find(*controller->mainMenu()->actions()[0]->menu(), "退出 Fernpaste")->trigger();
    EXPECT_EQ(terminations, 2);
}

TEST(MenuRows, RowsAreFoundByTagWhereverTheyAre) {
    const auto menu = buildStatusMenu("状态", {});
    // An item put in front must not be mistaken for a row.
    QAction* const extra = new QAction("extra", menu.get());
    // Shifts each row down by one: the code row moves from index 0 to 1 and the status row from 1
    // to 2. Setting titles by position would now hit the wrong items.
    menu->insertAction(menu->actions().front(), extra);
    setRowTitle(*menu, kStatusRowTag, "新状态");
    setRowTitle(*menu, kCodeRowTag, "配对码：000111");
    // No item has tag 7, so this call must change nothing and add nothing.
    setRowTitle(*menu, 7, "nobody");
    EXPECT_EQ(extra->text(), "extra");
    EXPECT_EQ(menu->actions()[1]->text(), "配对码：000111");
    EXPECT_EQ(menu->actions()[2]->text(), "新状态");
    // The eight items of the status menu plus the extra one.
    EXPECT_EQ(menu->actions().size(), 9);
}

using WindowTest = ControllerTest;

TEST_F(WindowTest, FirstShowAfterPairing) {
    const auto controller = launched();
    pair("123456");
    const ReceiverView& view = *controller->window();

    EXPECT_EQ(view.windowTitle(), "Fernpaste");
    EXPECT_EQ(view.size(), QSize(430, 500));
    // Equal minimum and maximum sizes mean the user cannot resize the window, which the fixed
    // positions checked below rely on.
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.codeLabel().text(), "123456");
    EXPECT_EQ(view.codeLabel().font().pixelSize(), 42);
    EXPECT_EQ(view.codeLabel().font().weight(), QFont::Bold);
    EXPECT_EQ(view.codeLabel().palette().color(QPalette::WindowText), QColor(255, 149, 0));
    EXPECT_EQ(view.statusLabel().text(), QString::fromStdString(controller->currentStatus()));
    EXPECT_EQ(view.linkLabel().fullText(), "图床链接将在归档完成后出现");
    EXPECT_FALSE(view.copyLinkButton().isEnabled());
    EXPECT_TRUE(view.refreshCodeButton().isEnabled());
    EXPECT_EQ(view.refreshCodeButton().text(), "刷新配对码");
    EXPECT_EQ(view.copyLinkButton().text(), "复制图床链接");

    // Top to bottom: title, code, its QR code and phone link, status, refresh, link, copy;
    // 20 px free at each side, and nothing cut off at the bottom.
    const QList<QLabel*> labels = view.findChildren<QLabel*>();
    // The title is found by its text among all labels, as no accessor is used for it. The iterator
    // is dereferenced below, hence the ASSERT.
    const auto title = std::find_if(labels.begin(), labels.end(),
                                    [](const QLabel* l) { return l->text() == "Fernpaste"; });
    ASSERT_NE(title, labels.end());
    EXPECT_EQ((*title)->font().pixelSize(), 20);
    EXPECT_EQ((*title)->font().weight(), QFont::DemiBold);
    const std::vector<const QWidget*> column{*title,
                                             &view.codeLabel(),
                                             &view.pairQr(),
                                             &view.pairLinkLabel(),
                                             &view.statusLabel(),
                                             &view.refreshCodeButton(),
                                             &view.linkLabel(),
                                             &view.copyLinkButton()};
    // QRect::bottom() is top + height - 1, so one more is subtracted to get the free space. A
    // widget at top 10 with height 20 has bottom 29; the next at top 40 gives 40 - 29 - 1 = 10.
    for (std::size_t i = 1; i < column.size(); ++i)
        EXPECT_EQ(column[i]->geometry().top() - column[i - 1]->geometry().bottom() - 1, 10) << i;
    EXPECT_EQ(view.linkLabel().geometry().left(), 20);
    // The window's 430 px less 20 px at each side.
    EXPECT_EQ(view.linkLabel().geometry().width(), 390);
    EXPECT_EQ(view.pairLinkLabel().geometry().width(), 390);
    EXPECT_GE(column.front()->geometry().top(), 10);
    EXPECT_LE(column.back()->geometry().bottom(), view.height() - 10);
    // With automatic detection a QLabel would render text that looks like HTML, so a link
    // containing tags would not be shown as it is.
    for (const QLabel* label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(WindowTest, LinkIsShownShortenedInTheMiddleAndCopiedByTheButton) {
    const auto controller = launched();
    pair("123456");
    // 335 characters, far wider than the label, with tags near the end that must survive as plain
    // characters.
    const std::string link = "https://img.example/" + std::string(300, 'a') + "/<b>end</b>.png";
    ASSERT_TRUE(controller->receiver().onImage(image(1, "completed", link), png("P")));
    const ReceiverView& view = *controller->window();

    EXPECT_EQ(view.linkLabel().fullText().toStdString(), link);
    // text() holds what fits on the label and fullText() the whole link, so the two differ here.
    const QString shown = view.linkLabel().text();
    EXPECT_TRUE(shown.startsWith("https://img.example/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("end</b>.png")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(view.linkLabel().fontMetrics().horizontalAdvance(shown), 390);
    EXPECT_TRUE(view.copyLinkButton().isEnabled());

    QTest::mouseClick(&view.copyLinkButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentStatus(), "已复制图床链接");
    // The whole link is copied, not the shortened text on the label.
    EXPECT_EQ(pasteboard.operations.back(), "text:" + link);
    EXPECT_EQ(view.statusLabel().text(), "已复制图床链接");
}

TEST_F(WindowTest, RefreshButtonResetsCodeAndLink) {
    const auto controller = launched();
    pair("123456");
    ASSERT_TRUE(controller->receiver().onImage(image(1, "completed", "https://h/a"), png("P")));
    const ReceiverView& view = *controller->window();

    QTest::mouseClick(&view.refreshCodeButton(), Qt::LeftButton);
    // No reply to the new request has been given yet, so the reset must happen at the click and
    // not wait for the next code.
    EXPECT_EQ(view.codeLabel().text(), "生成中…");
    EXPECT_EQ(view.linkLabel().fullText(), "图床链接将在归档完成后出现");
    EXPECT_FALSE(view.copyLinkButton().isEnabled());
    EXPECT_TRUE(view.refreshCodeButton().isEnabled());
    EXPECT_EQ(network.lastData()->request.url, std::string(kOrigin) + "/api/session");
}

TEST_F(WindowTest, ClosingOnlyHidesAndTheSameWindowComesBackWhereItWas) {
    const auto controller = launched();
    pair("123456");
    ReceiverView* const view = controller->window();
    view->move(view->pos() + QPoint(13, 17));
    // Read back after the move instead of computed, so the later comparison uses the place the
    // window really took.
    const QPoint placed = view->pos();

    EXPECT_TRUE(view->close());
    EXPECT_FALSE(view->isVisible());
    controller->receiver().onStatus("连接已恢复，等待新图片"); // hidden windows follow too
    EXPECT_EQ(view->statusLabel().text(), "连接已恢复，等待新图片");

    controller->showWindow();
    // The same pointer, so the window was hidden and not deleted and built again.
    EXPECT_EQ(controller->window(), view);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->pos(), placed);
}

TEST_F(WindowTest, MainMenuShortcutsWorkInTheWindow) {
    const auto controller = launched();
    pair("123456");
    ReceiverView* const view = controller->window();
    QApplication::setActiveWindow(view);
    // Qt delivers window shortcuts only to the active window, so the keys below would do nothing
    // before activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view));

    const std::size_t requests = network.count();
    QTest::keyClick(view, Qt::Key_N, Qt::ControlModifier);
    // Exactly one more request: the shortcut must fire once, although both menus list Ctrl+N.
    EXPECT_EQ(network.count(), requests + 1);
    EXPECT_EQ(view->codeLabel().text(), "生成中…");
    QTest::keyClick(view, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(terminations, 1);
}

} // namespace
} // namespace fernpaste::app::testing
