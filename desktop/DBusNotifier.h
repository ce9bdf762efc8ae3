#pragma once

#include "desktop/Notifier.h"

#include <QByteArray>
#include <QDBusConnection>
#include <memory>
#include <optional>

namespace fernpaste::desktop {

// An image as the notification protocol carries it: rows of 8-bit RGBA (not premultiplied),
// `rowStride` bytes apart.
struct IconPixels {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    QByteArray rgba;
};

// org.freedesktop.Notifications on the given bus. Every call is asynchronous; replies are handled
// on the thread that owns the notifier (the main thread), and none arrives after it is gone.
// Notifications name the installed "fernpaste" icon; with `pixels`, for a program whose icon is
// not installed, they carry these pixels instead.
std::unique_ptr<Notifier> makeDBusNotifier(const QDBusConnection& bus,
                                           std::optional<IconPixels> pixels = std::nullopt);

} // namespace fernpaste::desktop
