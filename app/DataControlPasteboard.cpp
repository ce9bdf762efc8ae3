#include "app/ClipboardRoute.h"
#include "desktop/wayland/DataControlClipboard.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

namespace fernpaste::app {

namespace {

using namespace std::chrono_literals;

// How long a write waits for the compositor to show our offer as the selection; sway and KWin
// answer within milliseconds.
constexpr auto kConfirmation = 1000ms;
// At quit, how long a reader still copying the last image (a clipboard manager) may take; on
// Wayland its copy is what outlives us. As long as the X11 hand-over may take.
constexpr auto kQuitGrace = 2500ms;

const std::vector<std::string> kPNGTypes{"image/png"};
// The plain-text names programs ask for on Wayland and, through XWayland, on X11.
const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                          "STRING", "TEXT"};

class DataControlPasteboard final : public Pasteboard {
public:
    explicit DataControlPasteboard(std::unique_ptr<wayland::DataControlClipboard> clipboard)
        : clipboard_(std::move(clipboard)), notifier_(clipboard_->fd(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] {
            clipboard_->dispatch();
            if (clipboard_->broken())
                notifier_.setEnabled(false);
        });
        // Requests queued by dispatch (a cancelled source's destroy, a clear) go out before
        // the loop sleeps.
        if (QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance())
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &notifier_,
                             [this] { clipboard_->flush(); });
    }

    void clear() override { clipboard_->clear(); }

    void handOver() override { clipboard_->finishWriters(kQuitGrace); }

    bool writePNG(std::span<const std::uint8_t> png) override {
        return clipboard_->write(kPNGTypes, {png.begin(), png.end()}, kConfirmation);
    }

    bool writeText(const std::string& text) override {
        return clipboard_->write(kTextTypes, {text.begin(), text.end()}, kConfirmation);
    }

private:
    std::unique_ptr<wayland::DataControlClipboard> clipboard_;
    QSocketNotifier notifier_; // after the clipboard: its connections go first
};

} // namespace

std::unique_ptr<Pasteboard>
makeDataControlPasteboard(std::unique_ptr<wayland::DataControlClipboard> clipboard) {
    return std::make_unique<DataControlPasteboard>(std::move(clipboard));
}

} // namespace fernpaste::app
