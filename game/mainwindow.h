#pragma once

#include <QMainWindow>

#include <functional>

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
    // Called from every close that goes through, before the window closes.
    void setCloseHook(std::function<void()> hook) { m_closeHook = std::move(hook); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> m_closeHook;
};

} // namespace kelm
