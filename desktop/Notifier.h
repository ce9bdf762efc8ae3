#pragma once

#include <functional>
#include <memory>
#include <string>

namespace fernpaste::desktop {

// Local notifications. Main thread only; never blocks, never reports errors.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Asks whether notifications can be shown; `answer` runs once, later, on the main thread.
    virtual void requestPermission(std::function<void(bool granted)> answer) = 0;
    // Shows a notification with the server's default sound. A notification posted again
    // under the same identifier replaces the one this run posted before under it.
    virtual void post(const std::string& identifier, const std::string& title,
                      const std::string& body) = 0;
};

// The freedesktop notification service on the session bus.
std::unique_ptr<Notifier> makeDBusNotifier();

} // namespace fernpaste::desktop
