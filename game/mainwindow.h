#pragma once

#include <QMainWindow>

namespace kelm {

// The program's main window. Least form: a titled top-level window that the
// start-up shows; the game view and splash come with the game host.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Shows the web view page at once (no splash).
    void revealWebView();
};

} // namespace kelm
