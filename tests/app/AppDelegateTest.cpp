/*
 * Drives an AppDelegate through its own methods and through the callbacks held by its relay
 * client, then reads the result from the tray rows, the window and the fixture's logs. A test
 * begins with launched(), which leaves the session request open, and calls pair() when it needs a
 * code and the window that comes with it. Tests that deliver images, metadata or status text call
 * the receiver's callbacks directly, so no stream or download has to be simulated. The logs belong
 * to the fixture and grow through a test, which is why they are often cleared just before the step
 * being checked.
 */
#include "app/Menus.h"
#include "app/ReceiverView.h"
#include "app/StatusItem.h"
#include "client/StatusText.h"
#include "tests/app/ControllerFixture.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

namespace fernpaste::app::testing {
namespace {

// Looks a tray row up by the tag in its action's data. An unknown tag gives an empty string, so
// the caller's text comparison fails instead of crashing. An action without data reads as 0, so 0
// can't serve as a distinctive tag.
QString row(const AppDelegate& controller, int tag) {
    for (const QAction* action : controller.statusItem()->menu().actions())
        if (action->data().toInt() == tag)
            return action->text();
    return {};
}

// Converts to UTF-8 so that the row compares directly with currentStatus() and with the Chinese
// literals.
std::string rowText(const AppDelegate& controller, int tag) {
    return row(controller, tag).toStdString();
}

using AppDelegateTest = ControllerTest;

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrder) {
    // Starts at a value the hook can't produce here, so a permission request that never happens
    // isn't mistaken for one made with 0 receivers.
    std::size_t receiversWhenAsked = 99;
    notifier.onRequest = [&] { receiversWhenAsked = receiverOrigins.size(); };
    const auto controller = launched();

    ASSERT_NE(controller->statusItem(), nullptr);
    ASSERT_NE(controller->mainMenu(), nullptr);
    EXPECT_EQ(receiversWhenAsked, 0u); // permission asked before the client exists
    // The answer is still outstanding while the checks below find pairing under way, so launch
    // doesn't wait for the user's decision.
    EXPECT_EQ(notifier.pendingAnswers.size(), 1u);
    EXPECT_EQ(receiverOrigins, std::vector<std::string>{kOrigin});
    ASSERT_EQ(network.count(), 1u);
    EXPECT_EQ(network.last()->request.method, "POST");
    EXPECT_EQ(network.last()->request.url, std::string(kOrigin) + "/api/session");
    EXPECT_EQ(launchAgentWrites, 1);
    // The count is taken inside the launch agent callback: 1 means the session POST was already
    // out, 0 would mean the write came first.
    EXPECT_EQ(requestsAtLaunchAgentWrite, 1u); // written after pairing started

    EXPECT_EQ(controller->code(), "");
    EXPECT_EQ(controller->currentStatus(), "正在创建配对码…");
    EXPECT_EQ(rowText(*controller, kCodeRowTag), "配对码：生成中…");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "正在创建配对码…");
    // Launch alone builds no window; the first code does that.
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_EQ(presentations, 0);
    EXPECT_TRUE(pasteboard.operations.empty());
}

// The first code travels through the fake network, the second goes straight to onSession. Both
// must end in one window that is presented again, not in a second window.
TEST_F(AppDelegateTest, EveryNewCodeShowsTheSameWindow) {
    const auto controller = launched();
    pair("123456");

    EXPECT_EQ(controller->code(), "123456");
    EXPECT_EQ(rowText(*controller, kCodeRowTag), "配对码：123456");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), controller->currentStatus());
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->window()->codeLabel().text(), "123456");
    EXPECT_EQ(presentations, 1);

    // Keeps the address, because equal label text alone wouldn't show that the window was reused.
    const ReceiverView* const first = controller->window();
    controller->receiver().onSession("654321");
    EXPECT_EQ(controller->window(), first);
    EXPECT_EQ(presentations, 2);
    EXPECT_EQ(controller->window()->codeLabel().text(), "654321");
}

// One report has to reach three places: the controller's own status, the tray row and the window's
// label.
TEST_F(AppDelegateTest, StatusReportsBecomeTheStatusLine) {
    const auto controller = launched();
    pair("123456");
    controller->receiver().onStatus("连接暂时失败，正在重试…");
    EXPECT_EQ(controller->currentStatus(), "连接暂时失败，正在重试…");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "连接暂时失败，正在重试…");
    EXPECT_EQ(controller->window()->statusLabel().text(), "连接暂时失败，正在重试…");
}

TEST_F(AppDelegateTest, DeliveredImageGoesToThePasteboardAloneAndIsAnnounced) {
    const auto controller = launched();
    pair("123456");

    // The size is chosen for round numbers: 512000 / 1024 = 500, the "500 KB" expected in the
    // notification. With a "pending" status the line tells of archiving and leaves the size out.
    EXPECT_TRUE(controller->receiver().onImage(image(512000, "pending"), png("PNG-1")));
    EXPECT_EQ(pasteboard.operations, (std::vector<std::string>{"clear", "png:PNG-1"}));
    EXPECT_EQ(controller->currentStatus(), "已自动复制 · 图床归档中…");
    EXPECT_EQ(controller->latestHostedStatus(), "pending");
    EXPECT_EQ(controller->latestHostedUrl(), std::nullopt);
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "已自动复制 · 图床归档中…");

    // Without a hosted status the line falls back to the size, here 0 KB, even though a link is
    // present. The missing status must also replace the "pending" left by the first image.
    EXPECT_TRUE(
        controller->receiver().onImage(image(0, std::nullopt, "https://h/x"), png("PNG-2")));
    EXPECT_EQ(controller->currentStatus(), "已自动复制 · 0 KB");
    EXPECT_EQ(controller->latestHostedUrl(), "https://h/x");
    EXPECT_EQ(controller->latestHostedStatus(), std::nullopt);

    ASSERT_EQ(notifier.posted.size(), 2u);
    EXPECT_EQ(notifier.posted[0].title, "Fernpaste");
    EXPECT_EQ(notifier.posted[0].body, "已接收图片并写入剪贴板 · 500 KB");
    EXPECT_EQ(notifier.posted[1].body, "已接收图片并写入剪贴板 · 0 KB");
    EXPECT_EQ(notifier.posted[0].identifier.size(), 36u);
    // Each image notification has its own identifier, which also differs from the fixed one used
    // when permission is granted.
    EXPECT_NE(notifier.posted[0].identifier, notifier.posted[1].identifier);
    EXPECT_NE(notifier.posted[0].identifier, "fernpaste-ready");
}

TEST_F(AppDelegateTest, FailedPasteboardWriteChangesNothingAndReportsFailure) {
    const auto controller = launched();
    pair("123456");
    ASSERT_TRUE(controller->receiver().onImage(image(10, "completed", "https://h/1"), png("A")));
    // Puts a line on display that neither image would produce, so any rewrite by the failed
    // delivery below becomes visible.
    controller->copyHostedURL();
    pasteboard.operations.clear();
    notifier.posted.clear();

    pasteboard.pngWriteSucceeds = false;
    EXPECT_FALSE(controller->receiver().onImage(image(20, "pending", "https://h/2"), png("B")));
    // The clear comes before the write and isn't undone when the write fails. Only the
    // controller's state stays as it was: link, status and line still belong to the first image.
    EXPECT_EQ(pasteboard.operations, (std::vector<std::string>{"clear", "png:B"}));
    EXPECT_EQ(controller->currentStatus(), "已复制图床链接");
    EXPECT_EQ(controller->latestHostedUrl(), "https://h/1");
    EXPECT_EQ(controller->latestHostedStatus(), "completed");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "已复制图床链接");
    EXPECT_TRUE(notifier.posted.empty());
}

// The copy is attempted, as the log shows, but the success text depends on writeText's result. On
// failure the line that the image produced stays.
TEST_F(AppDelegateTest, LinkThatDoesNotReachTheClipboardIsNotReportedAsCopied) {
    const auto controller = launched();
    pair("123456");
    ASSERT_TRUE(controller->receiver().onImage(image(10, "completed", "https://h/1"), png("A")));
    pasteboard.operations.clear();

    pasteboard.textWriteSucceeds = false;
    controller->copyHostedURL();
    EXPECT_EQ(pasteboard.operations, (std::vector<std::string>{"clear", "text:https://h/1"}));
    EXPECT_EQ(controller->currentStatus(), "已自动复制 · 图床归档完成");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "已自动复制 · 图床归档完成");
}

TEST_F(AppDelegateTest, MetadataChangesTheLineOnlyWhenHostedValuesDiffer) {
    using Hosted = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // The rows cover both optional fields. A change in either one is enough: in "link dropped" the
    // status is "completed" on both sides, yet the line must be rewritten because the link went
    // from a value to none. Comparison is exact, so a difference in letter case counts as a
    // change.
    const struct {
        const char* name;
        Hosted stored;
        Hosted incoming;
        bool changes;
    } cases[] = {
        {"same status and link", {"completed", "https://h/a"}, {"completed", "https://h/a"}, false},
        {"both absent", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, false},
        {"pending to completed with a link",
         {"pending", std::nullopt},
         {"completed", "https://h/a"},
         true},
        {"link dropped", {"completed", "https://h/a"}, {"completed", std::nullopt}, true},
        {"status appears", {std::nullopt, std::nullopt}, {"pending", std::nullopt}, true},
        {"link differs in case only",
         {"completed", "https://h/a"},
         {"completed", "https://h/A"},
         true},
        {"status differs in case only", {"failed", std::nullopt}, {"Failed", std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new controller, but the fixture's logs are shared by all rows and have
        // to be cleared inside the loop.
        const auto controller = launched();
        ASSERT_TRUE(controller->receiver().onImage(image(512000, c.stored.first, c.stored.second),
                                                   png("P")));
        // Plants a text that statusText() doesn't give for these rows. If it survives onMetadata,
        // the line was left alone; if it is gone, the line was rewritten.
        controller->receiver().onStatus("其他状态");
        pasteboard.operations.clear();
        notifier.posted.clear();

        controller->receiver().onMetadata(image(512000, c.incoming.first, c.incoming.second));
        if (c.changes) {
            EXPECT_EQ(controller->latestHostedStatus(), c.incoming.first);
            EXPECT_EQ(controller->latestHostedUrl(), c.incoming.second);
            // The expected text comes from statusText() itself, so this checks that the line is
            // derived from the incoming metadata, not how it is worded.
            EXPECT_EQ(controller->currentStatus(),
                      statusText(image(512000, c.incoming.first, c.incoming.second)));
            EXPECT_EQ(rowText(*controller, kStatusRowTag), controller->currentStatus());
        } else {
            EXPECT_EQ(controller->currentStatus(), "其他状态");
        }
        // Holds for changed and unchanged rows alike: metadata describes an image already
        // delivered, so it neither writes to the clipboard nor notifies again.
        EXPECT_TRUE(pasteboard.operations.empty());
        EXPECT_TRUE(notifier.posted.empty());
    }
}

TEST_F(AppDelegateTest, ArchiveProgressMakesTheLinkCopyableAndADroppedLinkIsGone) {
    const auto controller = launched();
    pair("123456");
    ASSERT_TRUE(controller->receiver().onImage(image(512000, "pending"), png("P")));

    controller->receiver().onMetadata(image(512000, "completed", "https://h/done.png"));
    EXPECT_EQ(controller->currentStatus(), "已自动复制 · 图床归档完成");
    EXPECT_TRUE(controller->window()->copyLinkButton().isEnabled());
    controller->copyHostedURL();
    EXPECT_EQ(pasteboard.operations.back(), "text:https://h/done.png");
    EXPECT_EQ(controller->currentStatus(), "已复制图床链接");

    // The status remains "completed" but the link is now absent. The stored link must be dropped
    // too, or the next copy would hand out the old one.
    controller->receiver().onMetadata(image(512000, "completed"));
    pasteboard.operations.clear();
    controller->copyHostedURL();
    EXPECT_EQ(controller->currentStatus(), "还没有可复制的图床链接");
    // Not even "clear" is logged: the link is looked for before the clipboard is touched, so a
    // copy without a link leaves the user's clipboard intact.
    EXPECT_TRUE(pasteboard.operations.empty());
}

// Only the presence of a link decides whether it can be copied. Here the archive status is
// "failed" and the link is still used.
TEST_F(AppDelegateTest, CopyUsesAnyStoredLinkWhateverItsArchiveStatus) {
    const auto controller = launched();
    ASSERT_TRUE(controller->receiver().onImage(image(1, "failed", "https://h/f"), png("P")));
    pasteboard.operations.clear();
    controller->copyHostedURL();
    EXPECT_EQ(pasteboard.operations, (std::vector<std::string>{"clear", "text:https://h/f"}));
    EXPECT_EQ(controller->currentStatus(), "已复制图床链接");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "已复制图床链接");
}

TEST_F(AppDelegateTest, RefreshForgetsCodeAndLinkAndPairsAgain) {
    const auto controller = launched();
    pair("123456");
    ASSERT_TRUE(controller->receiver().onImage(image(1, "completed", "https://h/a"), png("P")));
    // Baseline for the check that refreshing sends a new request, since launch and pairing have
    // already made some.
    const std::size_t before = network.count();

    controller->refreshCode();
    EXPECT_EQ(controller->code(), "");
    EXPECT_EQ(controller->latestHostedUrl(), std::nullopt);
    EXPECT_EQ(controller->latestHostedStatus(), std::nullopt);
    ASSERT_GT(network.count(), before);
    EXPECT_EQ(network.lastData()->request.url, std::string(kOrigin) + "/api/session");
    // The client's first report refreshed rows and window with the code already empty.
    EXPECT_EQ(controller->currentStatus(), "正在创建配对码…");
    EXPECT_EQ(rowText(*controller, kCodeRowTag), "配对码：生成中…");
    EXPECT_EQ(controller->window()->codeLabel().text(), "生成中…");
    EXPECT_FALSE(controller->window()->copyLinkButton().isEnabled());

    pasteboard.operations.clear();
    // The link of the earlier image must not reach the clipboard once the code it came with has
    // been given up.
    controller->copyHostedURL();
    EXPECT_EQ(controller->currentStatus(), "还没有可复制的图床链接");
    EXPECT_TRUE(pasteboard.operations.empty());
}

// The test plays the user by calling the stored answer. Granting posts one notification under a
// fixed identifier and leaves the pairing text in place.
TEST_F(AppDelegateTest, GrantedPermissionConfirmsWithoutTouchingTheLine) {
    const auto controller = launched();
    ASSERT_EQ(notifier.pendingAnswers.size(), 1u);
    notifier.pendingAnswers[0](true);
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].identifier, "fernpaste-ready");
    EXPECT_EQ(notifier.posted[0].title, "Fernpaste");
    EXPECT_EQ(notifier.posted[0].body, "通知已开启，收到图片后会自动提示");
    EXPECT_EQ(controller->currentStatus(), "正在创建配对码…");
}

// The status line has no priorities: the refusal replaces the client's text, and the client's next
// report replaces the refusal.
TEST_F(AppDelegateTest, RefusedPermissionAndClientReportsFollowTheLastWrite) {
    const auto controller = launched();
    pair("123456"); // the client's "waiting" text arrives first
    notifier.pendingAnswers[0](false);
    EXPECT_EQ(controller->currentStatus(), "等待手机发送（通知未授权）");
    EXPECT_EQ(rowText(*controller, kStatusRowTag), "等待手机发送（通知未授权）");
    EXPECT_EQ(controller->window()->statusLabel().text(), "等待手机发送（通知未授权）");
    EXPECT_TRUE(notifier.posted.empty());

    controller->receiver().onStatus("等待手机发送");
    EXPECT_EQ(controller->currentStatus(), "等待手机发送");
}

TEST_F(AppDelegateTest, CallbacksThatOutliveTheControllerDoNothing) {
    auto controller = launched();
    // The callbacks are copied out first, because the receiver is reached through the controller
    // and can't be asked for them after the reset.
    const auto onImage = controller->receiver().onImage;
    const auto onSession = controller->receiver().onSession;
    const auto onStatus = controller->receiver().onStatus;
    const auto onMetadata = controller->receiver().onMetadata;
    const auto answer = notifier.pendingAnswers.at(0);
    controller.reset();

    // With no controller left to store the image, the callback has to report failure.
    EXPECT_FALSE(onImage(image(1), png("P")));
    onSession("123456");
    onStatus("x");
    onMetadata(image(1, "completed", "https://h/a"));
    // Both answers are tried because they act differently on a live controller: a refusal changes
    // the line, a grant posts a notification.
    answer(false);
    answer(true);
    EXPECT_TRUE(pasteboard.operations.empty());
    EXPECT_TRUE(notifier.posted.empty());
    EXPECT_EQ(presentations, 0);
}

// The two steps are separate. quit() only asks for termination through the service, and the
// request is still open afterwards; applicationWillTerminate() is what cancels it.
TEST_F(AppDelegateTest, QuitTerminatesAndTerminationStopsTheClient) {
    const auto controller = launched();
    controller->quit();
    EXPECT_EQ(terminations, 1);
    ASSERT_FALSE(network.openData().empty());
    controller->applicationWillTerminate();
    EXPECT_TRUE(network.lastData()->cancelled());
}

// The hand-over at quit may run a nested loop for seconds that still serves the tray and the
// window; whatever reaches their commands then starts nothing.
TEST_F(AppDelegateTest, DuringTheQuitHandOverNoCommandRuns) {
    const auto controller = launched();
    pair("123456");
    ReceiverView& view = *controller->window();
    // Gives the copy commands a link to work with. Without one they would write nothing anyway,
    // and the check on the pasteboard log would prove nothing.
    controller->receiver().onMetadata(image(1, "completed", "https://h/1"));
    const std::size_t requests = network.count();
    const int shown = presentations;
    const std::string status = controller->currentStatus();
    // Runs from inside the pasteboard's handOver(), thus in the middle of
    // applicationWillTerminate().
    pasteboard.onHandOver = [&] {
        for (QAction* const action : controller->statusItem()->menu().actions())
            action->trigger();
        for (QAction* const entry : controller->mainMenu()->actions())
            for (QAction* const action : entry->menu()->actions())
                action->trigger();
        QTest::mouseClick(&view.refreshCodeButton(), Qt::LeftButton);
        QTest::mouseClick(&view.copyLinkButton(), Qt::LeftButton);
        controller->applicationShouldHandleReopen();
        controller->updateMenu();
    };
    controller->applicationWillTerminate();

    // A copy that got through would have added "clear" and "text:" entries after this one.
    EXPECT_EQ(pasteboard.operations, std::vector<std::string>{"hand over"});
    EXPECT_EQ(network.count(), requests) << "the stopped client was started again";
    EXPECT_EQ(controller->code(), "123456");
    EXPECT_EQ(controller->currentStatus(), status);
    EXPECT_EQ(presentations, shown);
    EXPECT_EQ(terminations, 0);
    // Still disabled although updateMenu() ran during the hand-over, so a refresh of the menus
    // must not enable them again.
    EXPECT_FALSE(view.refreshCodeButton().isEnabled());
    EXPECT_FALSE(view.copyLinkButton().isEnabled());
}

// No code has arrived, so reopening has to create the window itself. The second call presents that
// same window again instead of skipping it for being visible.
TEST_F(AppDelegateTest, ReopenShowsTheWindowEvenWhenVisible) {
    const auto controller = launched();
    EXPECT_TRUE(controller->applicationShouldHandleReopen());
    ASSERT_NE(controller->window(), nullptr);
    const ReceiverView* const window = controller->window();
    EXPECT_TRUE(controller->applicationShouldHandleReopen());
    EXPECT_EQ(controller->window(), window);
    EXPECT_EQ(presentations, 2);
}

} // namespace
} // namespace fernpaste::app::testing
