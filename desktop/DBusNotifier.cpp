#include "desktop/DBusNotifier.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace fernpaste::desktop {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// The icon the program installs into the hicolor theme.
const QString appIcon = QStringLiteral("fernpaste");

// How many identifiers that may be posted again keep their server id; far more than the program
// uses, and a bound should a caller invent new ones forever.
constexpr std::size_t maxRemembered = 32;

// Random UUIDs name one-off notifications that are never posted again, so their ids are not kept.
bool isUuid(const std::string& id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

QString escapeMarkup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') {
            out += QStringLiteral("&amp;");
        } else if (c == u'<') {
            out += QStringLiteral("&lt;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else {
            out += c;
        }
    }
    return out;
}

class DBusNotifier final : public Notifier {
public:
    DBusNotifier(QDBusConnection bus, std::optional<IconPixels> pixels)
        : bus_(std::move(bus)), imageData_(pixels ? imageData(*pixels) : QVariant()) {}

    void requestPermission(std::function<void(bool granted)> answer) override {
        if (!bus_.isConnected()) {
            QTimer::singleShot(0, &context_, [answer = std::move(answer)] { answer(false); });
            return;
        }
        // Asking for the capabilities starts an activatable server; its reply is the grant.
        const QDBusMessage call =
            QDBusMessage::createMethodCall(service, objectPath, interface, "GetCapabilities");
        whenAnswered(bus_.asyncCall(call),
                     [this, answer = std::move(answer)](const QDBusPendingCallWatcher& watcher) {
                         const QDBusPendingReply<QStringList> reply = watcher;
                         if (reply.isError()) {
                             answer(false);
                             return;
                         }
                         bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
                         answer(true);
                     });
    }

    void post(const std::string& identifier, const std::string& title,
              const std::string& body) override {
        if (isUuid(identifier)) {
            send(0, title, body, std::nullopt);
            return;
        }
        auto found = remembered_.find(identifier);
        if (found == remembered_.end()) {
            if (!makeRoom()) {
                send(0, title, body, std::nullopt);
                return;
            }
            found = remembered_.emplace(identifier, Remembered{}).first;
        }
        Remembered& slot = found->second;
        slot.lastUse = ++uses_;
        if (slot.inFlight) {
            // The server id is not known yet; sending now would show a second notification
            // instead of replacing the first. The latest content goes out once the id is in.
            slot.waiting = Content{title, body};
            return;
        }
        slot.inFlight = true;
        send(slot.serverId, title, body, identifier);
    }

private:
    struct Content {
        std::string title;
        std::string body;
    };
    struct Remembered {
        std::uint32_t serverId = 0;
        bool inFlight = false;
        std::optional<Content> waiting;
        std::uint64_t lastUse = 0;
    };

    template <typename Handler> void whenAnswered(const QDBusPendingCall& call, Handler handler) {
        // Owned by context_: destroying the notifier destroys the watcher and its connection.
        auto* watcher = new QDBusPendingCallWatcher(call, &context_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [handler = std::move(handler)](QDBusPendingCallWatcher* done) {
                             done->deleteLater();
                             handler(*done);
                         });
    }

    // Forgets the least recently used identifier that has no call in flight.
    bool makeRoom() {
        if (remembered_.size() < maxRemembered) {
            return true;
        }
        auto oldest = remembered_.end();
        for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
            if (!it->second.inFlight &&
                (oldest == remembered_.end() || it->second.lastUse < oldest->second.lastUse)) {
                oldest = it;
            }
        }
        if (oldest == remembered_.end()) {
            return false;
        }
        remembered_.erase(oldest);
        return true;
    }

    void send(std::uint32_t replacesId, const std::string& title, const std::string& body,
              std::optional<std::string> rememberAs) {
        const QString bodyText = QString::fromStdString(body);
        QVariantMap hints;
        // The freedesktop sound theme's name for an incoming message: servers that play sounds
        // only on request (GNOME) then play the usual one; none is suppressed.
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
        // Names the installed fernpaste.desktop so that servers file the notification under the
        // application and apply the user's per-application settings; unknown names are ignored.
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("fernpaste"));
        // A name that resolves to no file shows as the server's "missing icon"; the pixels
        // stand in for it, and no name is sent that could take precedence over them.
        if (imageData_.isValid()) {
            hints.insert(QStringLiteral("image-data"), imageData_);
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, objectPath, interface, "Notify");
        call << QStringLiteral("Fernpaste") << replacesId
             << (imageData_.isValid() ? QString() : appIcon) << QString::fromStdString(title)
             << (bodyMarkup_ ? escapeMarkup(bodyText) : bodyText) << QStringList() << hints
             << std::int32_t{-1};
        const QDBusPendingCall pending = bus_.asyncCall(call);
        if (!rememberAs) {
            return;
        }
        whenAnswered(pending, [this, identifier = std::move(*rememberAs)](
                                  const QDBusPendingCallWatcher& watcher) {
            const QDBusPendingReply<std::uint32_t> reply = watcher;
            settle(identifier, reply.isError() ? std::nullopt : std::optional(reply.value()));
        });
    }

    void settle(const std::string& identifier, std::optional<std::uint32_t> serverId) {
        const auto found = remembered_.find(identifier);
        if (found == remembered_.end()) {
            return;
        }
        Remembered& slot = found->second;
        slot.inFlight = false;
        if (serverId) {
            slot.serverId = *serverId;
        }
        if (auto next = std::exchange(slot.waiting, std::nullopt)) {
            post(identifier, next->title, next->body);
        }
    }

    // The "image-data" hint's (iiibiiay): width, height, row stride, alpha, bits per sample,
    // channels, bytes.
    static QVariant imageData(const IconPixels& pixels) {
        QDBusArgument argument;
        argument.beginStructure();
        argument << pixels.width << pixels.height << pixels.rowStride << true << 8 << 4
                 << pixels.rgba;
        argument.endStructure();
        return QVariant::fromValue(argument);
    }

    QDBusConnection bus_;
    const QVariant imageData_;
    bool bodyMarkup_ = false;
    std::map<std::string, Remembered> remembered_;
    std::uint64_t uses_ = 0;
    // Declared last so that pending replies are dropped before any other member goes away.
    QObject context_;
};

} // namespace

std::unique_ptr<Notifier> makeDBusNotifier(const QDBusConnection& bus,
                                           std::optional<IconPixels> pixels) {
    return std::make_unique<DBusNotifier>(bus, std::move(pixels));
}

std::unique_ptr<Notifier> makeDBusNotifier() {
    return makeDBusNotifier(QDBusConnection::sessionBus());
}

} // namespace fernpaste::desktop
