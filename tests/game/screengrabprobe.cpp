// Shows a blue window on a real X server, makes it the foreground window and
// captures it through the screen: the path a game drawn by a plug-in needs.
#include "game/screenshot.h"
#include "platform/win32/win32_testing.h"

#include <QApplication>
#include <QPalette>
#include <QTest>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QWidget w;
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::blue);
    w.setPalette(pal);
    w.setAutoFillBackground(true);
    w.setGeometry(50, 50, 300, 200);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w, 10000))
        return 3;
    QTest::qWait(200);
    const QRect g = w.frameGeometry();
    const HWND h = kelm::win32test::adoptWindow(quint64(w.winId()), nullptr, L"Qt5QWindowIcon",
                                                RECT{g.left(), g.top(), g.right() + 1, g.bottom() + 1});
    SetForegroundWindow(h);
    kelm::screenshot::CaptureResult r;
    QString error;
    kelm::screenshot::CaptureOptions o;
    o.path = QString::fromLocal8Bit(argv[1]);
    if (!kelm::screenshot::capture(&w, o, &r, &error)) {
        fprintf(stderr, "capture failed: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
