// The QR code of the phone link: what it encodes reads back with a real decoder (zbarimg),
// drawn at any size it holds only black and white, and the window's code follows the room.

#include "app/ElidedLabel.h"
#include "app/QrCodeView.h"
#include "app/ReceiverView.h"
#include "tests/app/ControllerFixture.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace fernpaste::app::testing {
namespace {

// What zbarimg reads from the image: the decoded text, or an empty string.
std::string readQr(const QImage& image) {
    QTemporaryDir dir;
    const QString path = dir.filePath("qr.png");
    if (!image.save(path)) {
        return "(not saved)";
    }
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", path});
    if (!zbar.waitForFinished(20000)) {
        return "(zbarimg did not run)";
    }
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

QImage drawn(const QrMatrix& matrix, int side) {
    QImage image(side + 20, side + 20, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 60)); // a background the quiet zone must stand out from
    QPainter painter(&image);
    paintQr(painter, matrix, 10, 10, side);
    return image;
}

bool onlyBlackAndWhite(const QImage& image, QRect area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y) & 0xFFFFFF;
            if (pixel != 0 && pixel != 0xFFFFFF)
                return false;
        }
    return true;
}

TEST(PairQr, EncodesTheLinkSoThatADecoderReadsItBackAtAnySize) {
    const std::string links[] = {
        "http://192.168.178.100:8787/p/042137",
        "https://relay.example.com/p/999999",
        "https://relay.example.com/p/123456?from=" + std::string(200, 'x'),
        // An upload key and a room key in the fragment, as the program draws them.
        "http://192.168.178.100:8787/p/042137#s=" + std::string(43, 'u') +
            "&k=" + std::string(43, 'K'),
    };
    for (const std::string& link : links) {
        const auto matrix = encodeQr(link);
        ASSERT_TRUE(matrix) << link;
        // One pixel per module is too small for a scanner; from two up it must read, at odd
        // sizes that leave a remainder too.
        for (const int unit : {2, 3, 5}) {
            const int side = (matrix->size + 2 * kQrQuietZone) * unit + unit - 1;
            const QImage image = drawn(*matrix, side);
            EXPECT_EQ(readQr(image), link) << "unit " << unit;
            EXPECT_TRUE(onlyBlackAndWhite(image, QRect(10, 10, side, side))) << "unit " << unit;
        }
    }
    EXPECT_FALSE(encodeQr(""));
    EXPECT_FALSE(encodeQr(std::string(8000, 'a'))) << "past the largest version";
}

using PairQrWindowTest = ControllerTest;

TEST_F(PairQrWindowTest, WindowShowsTheRoomsLinkAndItsCodeAndFollowsTheRoom) {
    const auto controller = launched();
    network.lastData()->respond(201,
                                R"({"code":"042137","pairUrl":"http://10.9.8.7:8787/p/042137"})");
    loop.runPending();
    ReceiverView& view = *controller->window();
    // The room's key rides in the fragment: 43 characters of base64url.
    const std::string link = view.pairLinkLabel().fullText().toStdString();
    EXPECT_TRUE(link.starts_with("http://10.9.8.7:8787/p/042137#k=")) << link;
    EXPECT_EQ(link.size(), std::string("http://10.9.8.7:8787/p/042137#k=").size() + 43);
    EXPECT_EQ(view.pairLinkLabel().textFormat(), Qt::PlainText);
    EXPECT_EQ(readQr(view.grab().toImage()), link);
    EXPECT_FALSE(view.localOnlyLabel().isVisibleTo(&view));
    const QRect qr = view.pairQr().geometry();
    EXPECT_TRUE(onlyBlackAndWhite(view.grab().toImage(),
                                  QRect(QPoint(0, 0), qr.size()).translated(qr.topLeft())));

    QTest::mouseClick(&view.refreshCodeButton(), Qt::LeftButton);
    EXPECT_EQ(view.pairLinkLabel().fullText(), "");
    EXPECT_FALSE(view.pairQr().matrix()) << "no code for a room that is gone";
    EXPECT_EQ(readQr(view.grab().toImage()), "");

    // A relay that names no link: its API defines no page to point at, so neither code nor
    // link, only the six digits.
    pair("555000");
    EXPECT_EQ(view.pairLinkLabel().fullText(), "");
    EXPECT_FALSE(view.pairQr().matrix());
    EXPECT_EQ(readQr(view.grab().toImage()), "");
}

// A link that names this computer reaches nothing from a phone: no QR code, one line that
// says so; the link itself still shows for a browser on this computer.
TEST_F(PairQrWindowTest, ALoopbackLinkGetsNoQrCodeButALineThatSaysWhy) {
    const struct {
        const char* pairUrl;
        bool localOnly;
    } rows[] = {
        {"http://127.0.0.1:8787/p/042137", true},
        {"http://127.1.2.3/p/042137", true},
        {"http://localhost:8787/p/042137", true},
        {"http://LOCALHOST./p/042137", true},
        {"http://phone.localhost:8787/p/042137", true},
        {"http://[::1]:8787/p/042137", true},
        {"http://0.0.0.0:8787/p/042137", true},
        {"http://192.168.1.20:8787/p/042137", false},
        {"http://127.example.com/p/042137", false},
        {"https://relay.example.com/p/042137", false},
        {"http://[fe80::1]:8787/p/042137", false},
        {"http://localhost.example.com/p/042137", false},
    };
    const auto controller = launched();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pairUrl);
        if (controller->window() != nullptr) {
            QTest::mouseClick(&controller->window()->refreshCodeButton(), Qt::LeftButton);
        }
        network.lastData()->respond(201, std::string(R"({"code":"042137","pairUrl":")") +
                                             row.pairUrl + "\"}");
        loop.runPending();
        ReceiverView& view = *controller->window();
        EXPECT_EQ(view.localOnlyLabel().isVisibleTo(&view), row.localOnly);
        EXPECT_EQ(view.pairQr().isVisibleTo(&view), !row.localOnly);
        EXPECT_EQ(view.pairQr().matrix().has_value(), !row.localOnly);
        EXPECT_TRUE(view.pairLinkLabel().fullText().startsWith(row.pairUrl));
    }
    EXPECT_EQ(controller->window()->localOnlyLabel().text(),
              QStringLiteral("中继只服务本机，手机无法连接"));
}

// The code must read at scale 1: a link whose code would need modules under two pixels in the
// window is shown neither as code nor as text.
TEST_F(PairQrWindowTest, ALinkTooLongForALegibleCodeIsNotOffered) {
    const struct {
        std::size_t length;
        bool shown;
    } cases[] = {{120, true}, {500, false}};
    const auto controller = launched();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string prefix = "https://phone.example/p/042137?x=";
        const std::string link = prefix + std::string(c.length - prefix.size(), 'x');
        network.lastData()->respond(201, R"({"code":"042137","pairUrl":")" + link + R"("})");
        loop.runPending();
        ReceiverView& view = *controller->window();
        const std::string shown = view.pairLinkLabel().fullText().toStdString();
        EXPECT_EQ(shown.starts_with(link + "#k="), c.shown) << shown;
        EXPECT_EQ(shown.empty(), !c.shown);
        EXPECT_EQ(view.pairQr().matrix().has_value(), c.shown);
        if (c.shown) {
            const int modules = view.pairQr().matrix()->size + 2 * kQrQuietZone;
            EXPECT_GE(view.pairQr().width() / modules, kQrMinimumModule);
            EXPECT_EQ(readQr(view.grab().toImage()), shown);
        }
        QTest::mouseClick(&view.refreshCodeButton(), Qt::LeftButton);
    }
}

} // namespace
} // namespace fernpaste::app::testing
