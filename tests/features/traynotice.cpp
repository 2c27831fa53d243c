// Shows notices through the system tray of $DISPLAY, one after the other at
// once, and stays until it is killed: traynotice MESSAGE... Prints "asked"
// once the notices are handed on, "no tray" (exit 3) when the display has
// none, and "balloon X Y WIDTH HEIGHT" for every balloon as it shows, so that
// one shown for a moment is seen too.
#include "features/machinenotifier.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>

namespace {

// A window of this program larger than a tray icon is a balloon.
class BalloonReporter : public QObject
{
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            const auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow() && w->width() > 64) {
                const QRect g = w->geometry();
                std::printf("balloon %d %d %d %d\n", g.x(), g.y(), g.width(), g.height());
                std::fflush(stdout);
            }
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    BalloonReporter reporter;
    app.installEventFilter(&reporter);
    kelm::MachineNotifier notifier;
    if (!notifier.hasTray()) {
        std::printf("no tray\n");
        return 3;
    }
    for (int i = 1; i < argc; ++i)
        notifier.showOnce(QString(), QStringLiteral("KelmTool"), QString::fromUtf8(argv[i]), QString());
    std::printf("asked\n");
    std::fflush(stdout);
    return app.exec();
}
