/*
 * Test double for kelm::TrayPresenter: each showMessage call is appended as a Balloon to a
 * caller-owned list, and each hide call bumps an optional counter.
 */
#pragma once

#include "features/machinenotifier.h"

#include <QList>

// Records what would have gone to the tray.
struct Balloon
{
    QString title;
    QString message;
    QSystemTrayIcon::MessageIcon icon;
    int msecs;
};

class RecordingTray : public kelm::TrayPresenter
{
public:
    // Both pointers stay the caller's; shown is dereferenced without a check, while a null hides
    // only skips counting.
    explicit RecordingTray(QList<Balloon>* shown, int* hides = nullptr) : m_shown(shown), m_hides(hides) {}
    void showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override
    {
        m_shown->append({title, message, icon, msecs});
    }
    void hide() override
    {
        if (m_hides)
            ++*m_hides;
    }

private:
    QList<Balloon>* m_shown;
    int* m_hides;
};
