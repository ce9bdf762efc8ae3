#pragma once

#include "app/Pasteboard.h"
#include "client/RelayClient.h"
#include "client/StatusText.h"
#include "desktop/Notifier.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenuBar;
class QWidget;

namespace fernpaste::app {

class ReceiverView;
class StatusItem;

// Everything the controller touches outside itself, so that it runs without a display.
struct AppServices {
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<desktop::Notifier> notifier;
    std::function<void()> enableLaunchAtLogin;
    // Makes the relay client for the given origin; called once, on first use.
    std::function<std::unique_ptr<RelayClient>(const std::string& origin)> makeReceiver;
    // Brings a top-level window to the front and gives it the focus.
    std::function<void(QWidget&)> present;
    // Ends the event loop; termination then stops the relay client.
    std::function<void()> terminate;
};

// The one controller: owns the relay client, the status item and the receiver window, keeps
// what the user sees and serves the commands. Main thread only. Made with std::make_shared:
// everything that calls back holds it weakly.
class AppDelegate final : public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(std::string origin, AppServices services);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    // Re-open (a second launch): shows the window whatever is visible already.
    bool applicationShouldHandleReopen();
    void applicationWillTerminate();

    void showWindow();
    void refreshCode();
    void copyHostedURL();
    void quit();
    void updateMenu();

    const std::string& origin() const { return origin_; }
    const std::string& code() const { return code_; }
    // The room's phone page; empty whenever `code` is.
    const std::string& pairUrl() const { return pairUrl_; }
    const std::string& currentStatus() const { return currentStatus_; }
    const std::optional<std::string>& latestHostedUrl() const { return latestHostedUrl_; }
    const std::optional<std::string>& latestHostedStatus() const { return latestHostedStatus_; }
    StatusItem* statusItem() const { return statusItem_.get(); }
    QMenuBar* mainMenu() const { return mainMenu_.get(); }
    ReceiverView* window() const { return window_.get(); }
    RelayClient& receiver();

private:
    void configureReceiver();
    void requestNotificationPermission();
    void sendNotification(std::int64_t size);
    void handleSession(const std::string& newCode);
    void handleStatus(const std::string& status);
    bool handleImage(const RelayImage& image, const std::vector<std::uint8_t>& png);
    void handleMetadata(const RelayImage& image);
    void disableCommands();

    AppServices services_; // first in, last out: the parts below may use it while they go
    const std::string origin_;
    std::string code_;
    std::string pairUrl_;
    std::string currentStatus_ = status::kCreating;
    std::optional<std::string> latestHostedUrl_;
    std::optional<std::string> latestHostedStatus_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<QMenuBar> mainMenu_;
    std::unique_ptr<ReceiverView> window_;
    std::unique_ptr<RelayClient> receiver_;
    // Set as termination begins: from then on no command starts anything.
    bool quitting_ = false;
};

} // namespace fernpaste::app
