#include "app/Pasteboard.h"
#include "app/X11ClipboardHandover.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace fernpaste::app {

namespace {

class SystemPasteboard final : public Pasteboard {
public:
    void clear() override { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); }

    bool writePNG(std::span<const std::uint8_t> png) override {
        auto data = std::make_unique<QMimeData>();
        data->setData(QStringLiteral("image/png"),
                      QByteArray(reinterpret_cast<const char*>(png.data()),
                                 static_cast<qsizetype>(png.size())));
        return publish(std::move(data));
    }

    bool writeText(const std::string& text) override {
        auto data = std::make_unique<QMimeData>();
        data->setText(QString::fromStdString(text));
        return publish(std::move(data));
    }

    // Bounded: quitting must not hang on a manager that never answers.
    void handOver() override { handClipboardToManager(std::chrono::milliseconds(1500)); }

private:
    // Only ownership after the set tells that the data reached the clipboard: on X11 the
    // selection can be refused, and the clipboard then belongs to someone else.
    static bool publish(std::unique_ptr<QMimeData> data) {
        QClipboard* const clipboard = QGuiApplication::clipboard();
        clipboard->setMimeData(data.release(), QClipboard::Clipboard); // clipboard takes it
        return clipboard->ownsClipboard();
    }
};

} // namespace

std::unique_ptr<Pasteboard> makeSystemPasteboard() {
    return std::make_unique<SystemPasteboard>();
}

} // namespace fernpaste::app
