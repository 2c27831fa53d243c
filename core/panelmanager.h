#pragma once

#include <QObject>

namespace kelm {

class MainWindow;

// Where feature modules add panels: the main window, not owned.
class PanelManager : public QObject
{
    Q_OBJECT
public:
    explicit PanelManager(MainWindow* window, QObject* parent = nullptr) : QObject(parent), m_window(window)
    {
    }

    MainWindow* mainWindow() const { return m_window; }

private:
    MainWindow* m_window;
};

} // namespace kelm
