#pragma once

#include "net/updatechecker.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace kelm {

class KeyValueStore;

// Decides inside the main program whether an update exists and when the
// updater runs: the passive check after start-up, the manual check, the
// questions to the user, and the decision at every close of the main window.
class UpdateCoordinator : public QObject
{
    Q_OBJECT
public:
    // Enables or disables a menu command by its id.
    using CommandEnabler = std::function<void(const QString& command, bool enabled)>;

    UpdateCoordinator(QWidget* mainWindow, CommandEnabler menu, KeyValueStore* store,
                      QObject* parent = nullptr);

    UpdateChecker* checker() const { return m_checker; }
    bool proactive() const { return m_proactive; }
    bool runUpdaterOnExit() const { return m_runUpdaterOnExit; }
    bool passiveAvailable() const { return m_passiveAvailable; }

    // The silent check after start-up; nothing is shown to the user.
    void startPassiveCheck();
    // The check the user asked for.
    void checkNow();
    // Whether the updater runs when the program exits; remembered as well.
    bool decideOnExit();
    bool promptInstall(const UpdateCheckResult& result, int otherInstances);
    bool askOnClose();

    // Delay between a passive hit and the prefetch run; tests shorten it.
    void setPrefetchDelay(int ms) { m_prefetchDelayMs = ms; }
    // The program file whose running copies are the other instances; empty:
    // this program's own. Tests name a program of their own, so that they
    // never count or close another run of the same test.
    void setProgramPath(const QString& path) { m_programPath = path; }

public slots:
    void onCheckFinished(const kelm::UpdateCheckResult& result);

private:
    // The close question's button; none when the box closed unanswered.
    int closeAnswer();

    QPointer<QWidget> m_mainWindow;
    CommandEnabler m_menu;
    KeyValueStore* m_store;
    UpdateChecker* m_checker;
    bool m_proactive = false;
    bool m_runUpdaterOnExit = false;
    bool m_passivePending = false;
    bool m_passiveAvailable = false;
    QString m_passiveRemoteVersion;
    int m_prefetchDelayMs = 30000;
    QString m_programPath;
};

} // namespace kelm
