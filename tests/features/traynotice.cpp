// Shows one notice through the system tray of $DISPLAY and stays until it is
// killed: traynotice MESSAGE. Prints "asked" once the notice is handed on,
// "no tray" (exit 3) when the display has none.
#include "features/machinenotifier.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    kelm::MachineNotifier notifier;
    if (!notifier.hasTray()) {
        std::printf("no tray\n");
        return 3;
    }
    notifier.showOnce(QString(), QStringLiteral("KelmTool"), QString::fromUtf8(argv[1]), QString());
    std::printf("asked\n");
    std::fflush(stdout);
    return app.exec();
}
