/*
 * Runs cache clearing from the UI. clearCache refuses while the CacheCleaner is busy, asks for
 * confirmation, removes one localStorage key in the game host's main frame, posts a start notice
 * and starts the cleaner. The cleaner's finished signal brings its result to onCleanFinished,
 * which posts a done notice or a warning built from the error catalog.
 */
#include "features/maintenancecoordinator.h"

#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "features/machinenotifier.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "net/platformnetworkmanager.h"

#include <QMessageBox>
#include <QWebFrame>

namespace kelm {

MaintenanceCoordinator::MaintenanceCoordinator(MainWindow* mainWindow, MachineNotifier* notifier,
                                               GameHost* gameHost, QObject* parent)
    : QObject(parent), m_mainWindow(mainWindow), m_notifier(notifier), m_gameHost(gameHost)
{
    // The result type is registered before the cleaner is built and its finished signal connected.
    CacheCleaner::registerResultType();
    m_cleaner = new CacheCleaner(this);
    if (m_gameHost)
        m_cleaner->setNetworkManager(m_gameHost->networkManager());
    connect(m_cleaner, &CacheCleaner::finished, this, &MaintenanceCoordinator::onCleanFinished);
}

QString MaintenanceCoordinator::title() const
{
    return i18n::tr(QStringLiteral("cache.title"));
}

void MaintenanceCoordinator::clearCache()
{
    if (m_cleaner->isBusy()) {
        QMessageBox::information(m_mainWindow, title(), i18n::tr(QStringLiteral("cache.busy")),
                                 QMessageBox::Ok);
        return;
    }
    QMessageBox box(QMessageBox::Question, title(), i18n::tr(QStringLiteral("cache.confirm")),
                    QMessageBox::Ok | QMessageBox::Cancel, m_mainWindow);
    box.setInformativeText(i18n::tr(QStringLiteral("cache.confirmInfo")));
    // Cancel is the default button, so simply pressing Enter does not clear anything.
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Ok)
        return;
    if (m_gameHost) {
        if (QWebFrame* frame = m_gameHost->mainFrame())
            frame->evaluateJavaScript(
                QStringLiteral("try{localStorage.removeItem('zvServerListCacheV1');}catch(e){}"));
    }
    if (m_notifier)
        m_notifier->showOnce(QStringLiteral("cache:start"), title(),
                             i18n::tr(QStringLiteral("cache.started")), QStringLiteral("info"));
    // exec() ran an event loop while the box was open, so the busy state is checked again before
    // starting.
    if (!m_cleaner->isBusy())
        m_cleaner->start();
}

void MaintenanceCoordinator::onCleanFinished(const CacheCleaner::Result& result)
{
    // An empty failedSteps list counts as success; the done text gets removedFlashItems as its
    // argument.
    if (result.failedSteps.isEmpty()) {
        if (m_notifier)
            m_notifier->showOnce(QStringLiteral("cache:done"), title(),
                                 i18n::tr(QStringLiteral("cache.done")).arg(result.removedFlashItems),
                                 QStringLiteral("info"));
        return;
    }
    const QString detail =
        QStringLiteral("cac buoc xoa cache that bai: %1").arg(result.failedSteps.join(QStringLiteral(", ")));
    // Failed step names, joined with ", ", go to the error catalog as detail, and its description
    // becomes the warning text.
    const QString message = ErrorCatalog::reportAndDescribe(QStringLiteral("A1001"), detail);
    if (m_notifier)
        m_notifier->showOnce(QStringLiteral("cache:partial"), title(), message, QStringLiteral("warning"));
}

} // namespace kelm
