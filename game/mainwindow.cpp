#include "game/mainwindow.h"

namespace kelm {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("KelmTool"));
    resize(1024, 720);
}

void MainWindow::revealWebView() {}

} // namespace kelm
