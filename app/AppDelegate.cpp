/*
 * Connects the relay client, the clipboard, the tray and the receiver window. Events from the
 * client change the stored code, link and status, and updateMenu() then brings the tray rows and
 * the window up to date with them. Launch builds the menus, then wires the client's callbacks,
 * then starts the client. Menu commands and callbacks hold the controller weakly and do nothing
 * once it is gone. Termination sets quitting_ first, and the commands check it before they act.
 */
#include "app/AppDelegate.h"

#include "app/Menus.h"
#include "app/ReceiverView.h"
#include "app/StatusItem.h"
#include "client/StatusText.h"

#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QUuid>

namespace fernpaste::app {

namespace {

constexpr const char* kNotificationTitle = "Fernpaste";

} // namespace

AppDelegate::AppDelegate(std::string origin, AppServices services)
    : services_(std::move(services)), origin_(std::move(origin)) {}

AppDelegate::~AppDelegate() = default;

RelayClient& AppDelegate::receiver() {
    // Kept after the first call, so the callbacks set in configureReceiver() and the later start()
    // and stop() reach the same client.
    if (!receiver_)
        receiver_ = services_.makeReceiver(origin_);
    return *receiver_;
}

void AppDelegate::applicationDidFinishLaunching() {
    // weak_from_this() gives an empty pointer until a shared_ptr owns the object, so this wiring
    // cannot move into the constructor.
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Turns a member function into a menu command. The locked pointer keeps the controller alive
    // until the action returns.
    const auto command = [weak](void (AppDelegate::*action)()) {
        return [weak, action] {
            if (const auto self = weak.lock())
                (self.get()->*action)();
        };
    };
    const MenuCommands commands{command(&AppDelegate::showWindow),
                                command(&AppDelegate::refreshCode),
                                command(&AppDelegate::copyHostedURL), command(&AppDelegate::quit)};

    statusItem_ = std::make_unique<StatusItem>(
        buildStatusMenu(QString::fromStdString(currentStatus_), commands));
    mainMenu_ = buildMainMenu(commands);
    requestNotificationPermission();
    // Must come before refreshCode(): the client reports a status as soon as it starts, and
    // without callbacks that report would be lost.
    configureReceiver();
    refreshCode();
    if (services_.enableLaunchAtLogin)
        services_.enableLaunchAtLogin();
}

bool AppDelegate::applicationShouldHandleReopen() {
    showWindow();
    return true;
}

void AppDelegate::applicationWillTerminate() {
    // The hand-over may run a nested loop for seconds, serving the tray and the window: their
    // commands must not start the stopped client again, nor anything else.
    quitting_ = true;
    disableCommands();
    // Tests the pointer instead of calling receiver(), which would make a client only to stop it.
    if (receiver_)
        receiver_->stop();
    services_.pasteboard->handOver();
}

void AppDelegate::disableCommands() {
    const auto disable = [](const QList<QAction*>& actions) {
        for (QAction* const action : actions)
            action->setEnabled(false);
    };
    if (statusItem_)
        disable(statusItem_->menu().actions());
    // The bar's own entries only open menus; the commands sit one level down. They are the same
    // QAction objects that showWindow() adds to the window, so their shortcuts stop there too.
    if (mainMenu_)
        for (QAction* const entry : mainMenu_->actions())
            if (QMenu* const menu = entry->menu())
                disable(menu->actions());
    // Its buttons too, whatever a later refresh makes of them one by one.
    if (window_)
        window_->setEnabled(false);
}

void AppDelegate::configureReceiver() {
    // The controller owns the client and the client keeps these callbacks. A shared_ptr captured
    // here would close a cycle, and neither would ever be destroyed.
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    RelayClient& client = receiver();
    client.onSession = [weak](const std::string& newCode) {
        if (const auto self = weak.lock())
            self->handleSession(newCode);
    };
    client.onStatus = [weak](const std::string& status) {
        if (const auto self = weak.lock())
            self->handleStatus(status);
    };
    client.onImage = [weak](const RelayImage& image, const std::vector<std::uint8_t>& png) {
        const auto self = weak.lock();
        // The client gets true only if the controller still exists and the image reached the
        // clipboard.
        return self && self->handleImage(image, png);
    };
    client.onMetadata = [weak](const RelayImage& image) {
        if (const auto self = weak.lock())
            self->handleMetadata(image);
    };
}

void AppDelegate::handleSession(const std::string& newCode) {
    code_ = newCode;
    pairUrl_ = receiver().pairUrl();
    // A window that is already open shows the new code before showWindow() brings it to the front.
    updateMenu();
    showWindow();
}

void AppDelegate::handleStatus(const std::string& status) {
    currentStatus_ = status;
    updateMenu();
}

bool AppDelegate::handleImage(const RelayImage& image, const std::vector<std::uint8_t>& png) {
    services_.pasteboard->clear();
    const bool written = services_.pasteboard->writePNG(png);
    // Link, status and notification change only after a successful write. A failed one keeps the
    // previous link and announces nothing.
    if (written) {
        latestHostedUrl_ = image.hostedUrl;
        latestHostedStatus_ = image.hostedStatus;
        currentStatus_ = statusText(image);
        updateMenu();
        sendNotification(image.size);
    }
    return written;
}

void AppDelegate::handleMetadata(const RelayImage& image) {
    // handleImage() stores the same pair, so metadata that merely repeats it ends here. Otherwise
    // it would overwrite a newer status line, such as the one saying that the link was copied.
    if (image.hostedStatus == latestHostedStatus_ && image.hostedUrl == latestHostedUrl_)
        return;
    latestHostedStatus_ = image.hostedStatus;
    latestHostedUrl_ = image.hostedUrl;
    currentStatus_ = statusText(image);
    updateMenu();
}

void AppDelegate::refreshCode() {
    if (quitting_)
        return;
    // The old session's values go before the new one starts. Until an image or metadata brings
    // another link, copyHostedURL() reports that there is none.
    code_.clear();
    pairUrl_.clear();
    latestHostedUrl_.reset();
    latestHostedStatus_.reset();
    // start() reports its first status at once; that report refreshes menu and window.
    receiver().start();
}

void AppDelegate::copyHostedURL() {
    if (quitting_)
        return;
    if (latestHostedUrl_) {
        services_.pasteboard->clear();
        // A link that did not reach the clipboard is not reported as copied.
        if (services_.pasteboard->writeText(*latestHostedUrl_))
            currentStatus_ = status::kLinkCopied;
    } else {
        currentStatus_ = status::kNoLink;
    }
    updateMenu();
}

void AppDelegate::quit() {
    // quitting_ is set in applicationWillTerminate(), not here; the check drops a quit chosen
    // while termination is already under way.
    if (!quitting_ && services_.terminate)
        services_.terminate();
}

void AppDelegate::showWindow() {
    if (quitting_)
        return;
    // Built on first use and then kept, so a window the user has moved stays where it is when
    // shown again.
    if (!window_) {
        auto view = std::make_unique<ReceiverView>(weak_from_this());
        // The main menu's commands answer their shortcuts while the window has the focus.
        if (mainMenu_) {
            for (QAction* const entry : mainMenu_->actions())
                if (QMenu* const menu = entry->menu())
                    view->addActions(menu->actions());
        }
        if (const QScreen* const screen = QGuiApplication::primaryScreen()) {
            // Centres the window in the part of the screen that panels leave free. A 400 × 600
            // frame in a free area of 1920 × 1040 at the origin gets its top left corner at (760,
            // 220).
            QRect frame = view->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            view->move(frame.topLeft());
        }
        window_ = std::move(view);
    }
    if (services_.present)
        services_.present(*window_);
}

void AppDelegate::updateMenu() {
    // State can change before the window has been opened or the tray item made, so each is checked
    // on its own.
    if (window_)
        window_->refresh();
    if (!statusItem_)
        return;
    QMenu& menu = statusItem_->menu();
    setRowTitle(menu, kCodeRowTag, QString::fromStdString(codeRowText(code_)));
    setRowTitle(menu, kStatusRowTag, QString::fromStdString(currentStatus_));
}

void AppDelegate::requestNotificationPermission() {
    if (!services_.notifier)
        return;
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The answer may arrive after the controller is gone, hence the weak pointer. A refusal only
    // changes the status line, and the next status replaces it.
    services_.notifier->requestPermission([weak](bool granted) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (granted) {
            self->services_.notifier->post("fernpaste-ready", kNotificationTitle,
                                           status::kNotificationsOn);
        } else {
            self->currentStatus_ = status::kWaitingWithoutNotifications;
            self->updateMenu();
        }
    });
}

void AppDelegate::sendNotification(std::int64_t size) {
    if (!services_.notifier)
        return;
    // A new identifier for each delivery, so two images in a row do not share one.
    const std::string identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    services_.notifier->post(identifier, kNotificationTitle, deliveredNotice(size));
}

} // namespace fernpaste::app
