#pragma once

#include "desktop/Notifier.h"

#include <QDBusConnection>
#include <memory>

namespace fernpaste::desktop {

// org.freedesktop.Notifications on the given bus. Every call is asynchronous; replies are handled
// on the thread that owns the notifier (the main thread), and none arrives after it is gone.
std::unique_ptr<Notifier> makeDBusNotifier(const QDBusConnection& bus);

} // namespace fernpaste::desktop
