#pragma once

#include "game/cachecleaner.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace kelm {

class GameHost;
class MachineNotifier;
class MainWindow;

// The cache-clearing flow: refuse while busy, confirm, make the web-UI page
// forget its cached server list, run the cleaner, report with tray notices.
class MaintenanceCoordinator : public QObject
{
    Q_OBJECT
public:
    MaintenanceCoordinator(MainWindow* mainWindow, MachineNotifier* notifier, GameHost* gameHost,
                           QObject* parent = nullptr);

    void clearCache();
    QString title() const;
    CacheCleaner* cleaner() const { return m_cleaner; }

public slots:
    void onCleanFinished(const kelm::CacheCleaner::Result& result);

private:
    QPointer<MainWindow> m_mainWindow;
    MachineNotifier* m_notifier = nullptr;
    GameHost* m_gameHost = nullptr;
    CacheCleaner* m_cleaner = nullptr;
};

} // namespace kelm
