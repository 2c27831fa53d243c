#include "game/mainwindow.h"

#include <QCloseEvent>

namespace kelm {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("KelmTool"));
    resize(1024, 720);
}

void MainWindow::revealWebView() {}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_closeHook)
        m_closeHook();
    QMainWindow::closeEvent(event);
}

} // namespace kelm
