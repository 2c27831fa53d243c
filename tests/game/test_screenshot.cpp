/*
 * Tests the screenshot module. It checks file names from an injected clock, the fallback folder
 * when the desktop folder cannot be made, and pruning to the 200 newest pictures. It also checks
 * blank-image detection and widget capture with clipboard copy. Window capture failures and the
 * window-behind path run against a user32 test double. The foreground screen grab runs in a
 * separate probe process under a virtual X server. init resets the double and the clock and
 * empties both shot folders so each test starts clean; cleanup puts the real clock back.
 */
#include "../support/testutil.h"
#include "game/screenshot.h"
#include "platform/win32/win32_testing.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QtTest>

namespace shot = kelm::screenshot;

namespace {

// The default target folder is KelmScreenShot on the desktop.
QString desktopShots()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + "/KelmScreenShot";
}

// The fallback folder is shots under the app's data location.
QString dataShots()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/shots";
}

// A widget with something on it, so its image is not blank.
class Painted : public QWidget
{
public:
    // The widget is white with a red box at (20,20) of size 100x60, so pixel (30,30) is red and
    // (200,150) is white.
    Painted() { resize(320, 200); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.fillRect(20, 20, 100, 60, Qt::red);
    }
};

void fillFolder(const QString& folder, int count)
{
    QDir().mkpath(folder);
    // Modification times start 30 days back and grow one second per file, so old_0000 is the
    // oldest and is pruned first.
    const QDateTime base = QDateTime::currentDateTime().addDays(-30);
    for (int i = 0; i < count; ++i) {
        // Zero-padding to four digits keeps the names in age order when sorted too.
        QFile f(folder + QStringLiteral("/old_%1.png").arg(i, 4, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write("x");
        // Flushing first ensures that a write still buffered at close cannot move the time set
        // next.
        f.flush(); // the time set below must be the last change
        f.setFileTime(base.addSecs(i), QFileDevice::FileModificationTime);
    }
}

} // namespace

class TestScreenshot : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        kelm::win32test::resetUser32();
        // A fixed clock makes every timestamp in the expected names predictable, with three-digit
        // milliseconds.
        shot::setClock([] { return QDateTime(QDate(2025, 3, 2), QTime(14, 3, 5, 42)); });
        QDir(desktopShots()).removeRecursively();
        QDir(dataShots()).removeRecursively();
        // This also removes the plain file that desktopFolderUnusableFallsBack leaves at the
        // folder's path.
        QFile::remove(desktopShots());
    }
    void cleanup() { shot::setClock({}); }

    void namesAndFolders()
    {
        // The name is the prefix, then yyyyMMdd_HHmmsszzz, then .png.
        QCOMPARE(shot::fileName("KelmTool"), QStringLiteral("KelmTool_20250302_140305042.png"));
        const QString first = shot::targetPath("KelmTool");
        QCOMPARE(first, desktopShots() + "/KelmTool_20250302_140305042.png");
        // Same millisecond: the next names get a suffix, nothing is overwritten.
        QFile(first).open(QIODevice::WriteOnly);
        QCOMPARE(shot::targetPath("KelmTool"), desktopShots() + "/KelmTool_20250302_140305042_1.png");
        QFile(desktopShots() + "/KelmTool_20250302_140305042_1.png").open(QIODevice::WriteOnly);
        QCOMPARE(shot::targetPath("KelmTool"), desktopShots() + "/KelmTool_20250302_140305042_2.png");
    }

    void desktopFolderUnusableFallsBack()
    {
        // A file where the folder should be: it cannot be made.
        QDir().mkpath(QFileInfo(desktopShots()).absolutePath());
        // A plain file at the folder's path makes creating the folder fail.
        QFile blocker(desktopShots());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        kelmtest::MessageCapture log;
        const QString path = shot::targetPath("KelmTool");
        QCOMPARE(path, dataShots() + "/KelmTool_20250302_140305042.png");
        QCOMPARE(log.count("[shot] khong tao duoc " + desktopShots() + " -> luu vao thu muc du lieu cua app"),
                 1);

        // The whole capture lands there, and pruning works there too.
        fillFolder(dataShots(), 200);
        Painted w;
        shot::CaptureResult r;
        // With an empty path, capture picks its own target, which here is the fallback folder.
        QVERIFY(shot::capture(&w, {1, QString(), false, false}, &r));
        QCOMPARE(r.path, dataShots() + "/KelmTool_20250302_140305042.png");
        QCOMPARE(QDir(dataShots()).entryList({"*.png"}).size(), 200);
        QVERIFY(!QFile::exists(dataShots() + "/old_0000.png"));
        QCOMPARE(log.count("[shot] don 1 anh cu trong shots/ (giu 200 moi nhat)"), 1);
    }

    void pruning_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("existing");
        QTest::addColumn<int>("left");
        // Pruning applies only to the desktop KelmScreenShot folder, matched by exact case after
        // resolving the path. "Photos/../KelmScreenShot" is pruned, while lowercase, nested or
        // other folders are not. 198 plus 1 stays under the 200 limit.
        QTest::newRow("201st in KelmScreenShot") << "KelmScreenShot" << 200 << 200;
        QTest::newRow("199 stay") << "KelmScreenShot" << 198 << 199;
        QTest::newRow("another folder of 500") << "Pictures" << 500 << 501;
        QTest::newRow("case differs") << "kelmscreenshot" << 250 << 251;
        QTest::newRow("a user's own shots") << "Photos/shots" << 250 << 251;
        QTest::newRow("another KelmScreenShot") << "Photos/KelmScreenShot" << 250 << 251;
        QTest::newRow("ours by another spelling") << "Photos/../KelmScreenShot" << 200 << 200;
    }
    void pruning()
    {
        QFETCH(QString, folder);
        QFETCH(int, existing);
        QFETCH(int, left);
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + "/" + folder;
        QDir(dir).removeRecursively();
        fillFolder(dir, existing);
        // A file that is not a png must never be pruned.
        QFile other(dir + "/notes.txt");
        other.open(QIODevice::WriteOnly);
        other.close();
        kelmtest::MessageCapture log;
        Painted w;
        shot::CaptureResult r;
        QVERIFY(shot::capture(&w, {1, dir + "/new.png", false, false}, &r));
        QCOMPARE(QDir(dir).entryList({"*.png"}, QDir::Files).size(), left);
        QVERIFY(QFile::exists(dir + "/new.png"));
        QVERIFY(QFile::exists(dir + "/notes.txt"));
        // One log line appears only when something was pruned.
        QCOMPARE(log.count("[shot] don"), existing + 1 > left ? 1 : 0);
        if (existing + 1 > left)
            QVERIFY(!QFile::exists(dir + "/old_0000.png"));
    }

    void blankImages_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("odd"); // a pixel of another colour; (-1,-1): none
        QTest::addColumn<bool>("blank");
        QTest::newRow("uniform") << QSize(640, 480) << QPoint(-1, -1) << true;
        // A sampled pixel that differs is detected, while one between the samples in a 640x480
        // image is not. In a 10x10 image the last pixel is still checked, and a null pixmap counts
        // as blank.
        QTest::newRow("sampled pixel differs") << QSize(640, 480) << QPoint(20, 15) << false;
        QTest::newRow("pixel between samples") << QSize(640, 480) << QPoint(21, 16) << true;
        QTest::newRow("1x1") << QSize(1, 1) << QPoint(-1, -1) << true;
        QTest::newRow("small, last pixel") << QSize(10, 10) << QPoint(9, 9) << false;
    }
    void blankImages()
    {
        QFETCH(QSize, size);
        QFETCH(QPoint, odd);
        QFETCH(bool, blank);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::black);
        if (odd.x() >= 0)
            image.setPixel(odd, qRgb(1, 2, 3));
        QCOMPARE(shot::isBlankImage(QPixmap::fromImage(image)), blank);
        QVERIFY(shot::isBlankImage(QPixmap()));
    }

    void widgetCaptureAndClipboard()
    {
        Painted w;
        shot::CaptureResult r;
        QString error;
        QVERIFY(shot::capture(&w, {1, QString(), false, true}, &r, &error));
        // The file and the clipboard both hold the widget at its own size, with the red box at
        // (30,30).
        QCOMPARE(r.size, QSize(320, 200));
        QVERIFY(r.copiedToClipboard);
        const QImage saved(r.path);
        QCOMPARE(saved.size(), QSize(320, 200));
        QCOMPARE(QColor(saved.pixel(30, 30)), QColor(Qt::red));
        QCOMPARE(QApplication::clipboard()->image().size(), QSize(320, 200));
    }

    void windowCaptureFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("no widget") << "none"
                                   << "no widget";
        QTest::newRow("hidden window") << "hidden"
                                       << "window is not visible";
        QTest::newRow("behind, rendering blank") << "blank"
                                                 << "grab returned nothing";
        QTest::newRow("behind, rendering fails") << "fails"
                                                 << "grab returned nothing";
        QTest::newRow("unwritable path") << "unwritable"
                                         << "cannot write ";
    }
    void windowCaptureFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        Painted w;
        shot::CaptureOptions o;
        // The hidden case neither shows the widget nor registers it, so capture finds it not
        // visible.
        if (setup != "hidden") {
            w.show();
            // This registers the Qt window with the user32 double under a class name and rect, so
            // capture treats it as a native window.
            kelm::win32test::adoptWindow(quint64(w.winId()), nullptr, L"Qt5QWindowIcon",
                                         RECT{0, 0, 320, 200});
        }
        if (setup == "fails")
            kelm::win32test::setPrintWindowFails(true);
        if (setup == "unwritable") {
            QFile blocker(QDir::tempPath() + "/blocker");
            blocker.open(QIODevice::WriteOnly);
            blocker.close();
            o.path = QDir::tempPath() + "/blocker/x.png";
            // The painter gives a non-blank image so capture gets as far as writing. Writing then
            // fails because the path runs through a plain file.
            kelm::win32test::setWindowPainter(reinterpret_cast<HWND>(w.winId()),
                                              [](int x, int) { return x < 10 ? 0xff0000u : 0xffffffu; });
        }
        QString got;
        QVERIFY(!shot::capture(setup == "none" ? nullptr : &w, o, nullptr, &got));
        // The unwritable error message ends with the path it tried.
        QCOMPARE(got, setup == "unwritable" ? error + o.path : error);
        kelm::win32test::setPrintWindowFails(false);
    }

    void windowBehindIsRenderedWithAWarning()
    {
        Painted w;
        w.show();
        const HWND h = kelm::win32test::adoptWindow(quint64(w.winId()), nullptr, L"Qt5QWindowIcon",
                                                    RECT{0, 0, 320, 200});
        // What the window manager would render: the widget itself.
        const QImage rendered = w.grab().toImage();
        kelm::win32test::setWindowPainter(
            h, [rendered](int x, int y) { return rendered.pixel(x, y) & 0xffffffu; });
        kelmtest::MessageCapture log;
        shot::CaptureResult r;
        QVERIFY(shot::capture(&w, {0, QString(), true, false}, &r));
        QCOMPARE(r.size, QSize(320, 200));
        const QImage saved(r.path);
        QCOMPARE(QColor(saved.pixel(30, 30)), QColor(Qt::red));
        QCOMPARE(QColor(saved.pixel(200, 150)), QColor(Qt::white));
        // The log line shows the window was taken through the rendering path rather than read from
        // the screen.
        QCOMPARE(log.count("[shot] cua so khong o tren cung -> chup qua DWM"), 1);
        // A zero window handle gives a null image.
        QCOMPARE(shot::printWindowCapture(0).isNull(), true);
    }

    // The foreground path reads the screen; only a real X server has one.
    void foregroundWindowIsGrabbedFromTheScreen()
    {
        // The test is skipped when xvfb-run is missing, since the screen-grab path cannot run
        // without an X server.
        if (QStandardPaths::findExecutable("xvfb-run").isEmpty())
            QSKIP("xvfb-run is missing: the screen-grab path needs an X server (scripts/setup-deps.sh "
                  "installs xvfb)");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        const QString out = QDir::tempPath() + "/grab.png";
        // The probe runs under a virtual 800x600 24-bit screen, with a 60-second limit and the xcb
        // platform forced.
        const auto r = kelmtest::runProcess(
            "xvfb-run", {"-a", "-s", "-screen 0 800x600x24", kelmtest::binPath("kelm_screengrab_probe"), out},
            60000, env);
        QVERIFY2(r.finished && r.exitCode == 0, r.out + r.err);
        const QImage saved(out);
        QVERIFY(!saved.isNull());
        // The centre pixel must be blue, and stderr must not mention the rendering path, so the
        // screen was read directly.
        QCOMPARE(QColor(saved.pixel(saved.width() / 2, saved.height() / 2)), QColor(Qt::blue));
        QVERIFY2(!r.err.contains("chup qua DWM"), r.err);
    }
};

QTEST_MAIN(TestScreenshot)
#include "test_screenshot.moc"
