/*
 * Coordinates update checks and the updater run for the main program. A passive check from
 * startPassiveCheck only records whether a newer version exists and, when one does, schedules a
 * prefetch. A manual check from checkNow disables the update menu command until onCheckFinished
 * re-enables it, then reports the outcome or offers to install. Accepting the install closes the
 * other instances and the main window with m_proactive set, so decideOnExit runs the updater
 * without asking. Otherwise decideOnExit asks on close only when the passive check found an
 * update, no other instance runs and no snooze is active. Both kinds of check share one
 * UpdateChecker and neither starts while it is checking.
 */
#include "game/updatecoordinator.h"
#include "core/jsonnumber.h"

#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "net/instances.h"
#include "net/selfupdate.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonValue>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

namespace kelm {

namespace {

constexpr qint64 kSnoozeMs = 864000000; // 10 days

// Texts that carry manifest fields are never read as markup.
QMessageBox::StandardButton showBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    QMessageBox box(icon, i18n::tr(QStringLiteral("update.title")), text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return QMessageBox::StandardButton(box.exec());
}

} // namespace

UpdateCoordinator::UpdateCoordinator(QWidget* mainWindow, CommandEnabler menu, KeyValueStore* store,
                                     QObject* parent)
    : QObject(parent), m_mainWindow(mainWindow), m_menu(std::move(menu)), m_store(store),
      m_checker(new UpdateChecker(this))
{
}

void UpdateCoordinator::startPassiveCheck()
{
    if (m_checker->isChecking())
        return;
    m_passivePending = true;
    m_checker->check(true);
}

void UpdateCoordinator::checkNow()
{
    if (m_checker->isChecking())
        return;
    // Clearing the flag sends this check's result down the visible path in onCheckFinished; the
    // disabled command stops a second request until that result arrives.
    m_passivePending = false;
    if (m_menu)
        m_menu(QStringLiteral("update"), false);
    m_checker->check(false);
}

void UpdateCoordinator::onCheckFinished(const UpdateCheckResult& result)
{
    // The passive result is consumed once and shows nothing; the menu is left alone because
    // startPassiveCheck never disabled it.
    if (m_passivePending) {
        m_passivePending = false;
        m_passiveAvailable = result.status == UpdateCheckResult::UpdateAvailable;
        m_passiveRemoteVersion = result.remoteVersion;
        qInfo().noquote() << QStringLiteral("[UpdateCheck] passive -> available=%1 remote=%2")
                                 .arg(m_passiveAvailable ? QStringLiteral("true") : QStringLiteral("false"),
                                      m_passiveRemoteVersion);
        if (m_passiveAvailable)
            QTimer::singleShot(m_prefetchDelayMs, this, []() { selfupdate::spawnPrefetch(); });
        return;
    }

    // Re-enables the command that checkNow disabled, whatever the status turns out to be.
    if (m_menu)
        m_menu(QStringLiteral("update"), true);
    switch (result.status) {
    case UpdateCheckResult::Failed:
        showBox(m_mainWindow, QMessageBox::Warning,
                ErrorCatalog::userMessage(result.errorCode) + QStringLiteral("\n\n") +
                    i18n::tr(QStringLiteral("err.hint.retry")));
        return;
    case UpdateCheckResult::NotConfigured:
        showBox(m_mainWindow, QMessageBox::Warning, ErrorCatalog::userMessage(result.errorCode));
        return;
    case UpdateCheckResult::UpToDate:
        showBox(m_mainWindow, QMessageBox::Information,
                i18n::tr(QStringLiteral("update.upToDate")).arg(result.localVersion));
        return;
    case UpdateCheckResult::UpdateAvailable:
        break;
    // Any other status shows nothing; the menu is already enabled again.
    default:
        return;
    }
    // Counted before the prompt so its text can name how many copies will close; closeOthers runs
    // only after the user says Yes.
    const int others = instance::countOthers(m_programPath);
    if (!promptInstall(result, others))
        return;
    if (others > 0)
        instance::closeOthers(m_programPath);
    // With this flag set, the next decideOnExit runs the updater without asking the close
    // question.
    m_proactive = true;
    if (m_mainWindow)
        m_mainWindow->close();
}

bool UpdateCoordinator::promptInstall(const UpdateCheckResult& result, int otherInstances)
{
    // An empty local version is shown as the translated placeholder; %1 takes the remote version
    // and %2 the installed one.
    const QString installed = result.localVersion.isEmpty()
                                  ? i18n::tr(QStringLiteral("update.unknownVersion"))
                                  : result.localVersion;
    QString text = i18n::tr(QStringLiteral("update.available")).arg(result.remoteVersion, installed);
    // Zero other copies gives the sentence about closing this program only; for example, 2 gives
    // the closeOthers text with 2 filled in.
    if (otherInstances < 1)
        text += i18n::tr(QStringLiteral("update.closeSelf"));
    else
        text += i18n::tr(QStringLiteral("update.closeOthers")).arg(otherInstances);
    text += i18n::tr(QStringLiteral("update.tail"));
    // No is the default button, so Enter alone never starts an install.
    return showBox(m_mainWindow, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::No) == QMessageBox::Yes;
}

bool UpdateCoordinator::askOnClose()
{
    return closeAnswer() == QMessageBox::Yes;
}

int UpdateCoordinator::closeAnswer()
{
    const QString version = m_passiveRemoteVersion.isEmpty()
                                ? i18n::tr(QStringLiteral("update.unknownVersion"))
                                : m_passiveRemoteVersion;
    return showBox(m_mainWindow, QMessageBox::Question,
                   i18n::tr(QStringLiteral("update.askOnClose")).arg(version),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
}

bool UpdateCoordinator::decideOnExit()
{
    if (m_proactive) {
        m_runUpdaterOnExit = true;
        return true;
    }
    // While other copies run, or the passive check found nothing, exit neither asks nor runs the
    // updater.
    if (instance::countOthers(m_programPath) > 0 || !m_passiveAvailable) {
        m_runUpdaterOnExit = false;
        return false;
    }
    const QJsonValue snooze =
        m_store ? m_store->value(QStringLiteral("update"), QStringLiteral("snoozeUntilMs")) : QJsonValue();
    // A stored value that is not a number is ignored, and the question is asked.
    if (snooze.isDouble() && QDateTime::currentMSecsSinceEpoch() < saturatingInt64(snooze.toDouble())) {
        m_runUpdaterOnExit = false;
        return false;
    }
    const int answer = closeAnswer();
    m_runUpdaterOnExit = answer == QMessageBox::Yes;
    // A box that the session's end closed was not answered: only the user's
    // "No" (its button, Esc or the box's close button) puts the offer off.
    if (answer != QMessageBox::No)
        return m_runUpdaterOnExit;
    // For example, now = 1,000,000,000,000 gives until = 1,000,864,000,000; the question stays
    // silent until that moment has passed.
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + kSnoozeMs;
    if (m_store)
        m_store->setValue(QStringLiteral("update"), QStringLiteral("snoozeUntilMs"), double(until));
    qInfo().noquote() << "[UpdateCheck] user từ chối -> snooze tới" << until;
    return false;
}

} // namespace kelm
