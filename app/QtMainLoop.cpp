#include "app/QtMainLoop.h"

#include <QMetaObject>
#include <QObject>
#include <QTimerEvent>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace fernpaste::app {

// Owns the Qt timers. Qt reuses timer ids, so each timer also carries a serial number:
// a handle whose timer already fired must not cancel a newer timer that got the same id.
class TimerHost final : public QObject {
public:
    struct Key {
        int id = 0;
        std::uint64_t serial = 0;
    };

    Key start(Seconds delay, std::function<void()> fn) {
        const int id = startTimer(toMilliseconds(delay), Qt::PreciseTimer);
        const Key key{id, ++serial_};
        pending_[id] = Entry{key.serial, std::move(fn)};
        return key;
    }

    void cancel(Key key) {
        const auto it = pending_.find(key.id);
        if (it == pending_.end() || it->second.serial != key.serial) {
            return;
        }
        killTimer(key.id);
        pending_.erase(it);
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        const auto it = pending_.find(event->timerId());
        if (it == pending_.end()) {
            return;
        }
        killTimer(event->timerId());
        // Moved out first: the action may arm new timers or drop its own handle.
        const auto fn = std::move(it->second.fn);
        pending_.erase(it);
        fn();
    }

private:
    struct Entry {
        std::uint64_t serial = 0;
        std::function<void()> fn;
    };

    // Qt's timers count whole milliseconds, rounded up so that a timer never fires early.
    static int toMilliseconds(Seconds delay) {
        if (!(delay > Seconds::zero())) {
            return 0;
        }
        const double ms = std::ceil(std::chrono::duration<double, std::milli>(delay).count());
        constexpr double cap = std::numeric_limits<int>::max();
        return ms >= cap ? std::numeric_limits<int>::max() : static_cast<int>(ms);
    }

    std::unordered_map<int, Entry> pending_;
    std::uint64_t serial_ = 0;
};

namespace {

class QtTimer final : public net::Timer {
public:
    QtTimer(std::weak_ptr<TimerHost> host, TimerHost::Key key)
        : host_(std::move(host)), key_(key) {}
    ~QtTimer() override { invalidate(); }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    void invalidate() override {
        if (const auto host = host_.lock()) {
            host->cancel(key_);
        }
        host_.reset();
    }

private:
    std::weak_ptr<TimerHost> host_;
    const TimerHost::Key key_;
};

} // namespace

QtMainLoop::QtMainLoop() : host_(std::make_shared<TimerHost>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(std::function<void()> fn) {
    // Queued onto the host's thread; Qt drops the call if the host is gone by then.
    QMetaObject::invokeMethod(host_.get(), std::move(fn), Qt::QueuedConnection);
}

std::unique_ptr<net::Timer> QtMainLoop::after(Seconds delay, std::function<void()> fn) {
    const auto key = host_->start(delay, std::move(fn));
    return std::make_unique<QtTimer>(host_, key);
}

} // namespace fernpaste::app
