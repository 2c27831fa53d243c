/*
 * Runs one account's check-in inside a clone child. start installs the saved cookies and arms the
 * timers. Page loads and game reports then either end the run or re-arm the retry. Every step goes
 * out as a ZVCLONE line before finish exits with the result code.
 */
#include "features/cloneworker.h"

#include "features/accountstore.h"
#include "features/navigationcontroller.h"
#include "game/gamehost.h"
#include "game/portal.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrl>

#include <cstdio>

namespace kelm {

CloneWorker::CloneWorker(NavigationController* navigation, GameHost* host, AccountStore* store,
                         const CloneLaunchArgs& args, QObject* parent)
    : QObject(parent), m_navigation(navigation), m_host(host), m_store(store), m_args(args)
{
    // Entry and retry both run enterGame, so each retry reopens the play page.
    for (QTimer* t : {&m_overallTimer, &m_enterTimer, &m_retryTimer})
        t->setSingleShot(true);
    connect(&m_overallTimer, &QTimer::timeout, this, &CloneWorker::onOverallTimeout);
    connect(&m_enterTimer, &QTimer::timeout, this, &CloneWorker::enterGame);
    connect(&m_retryTimer, &QTimer::timeout, this, &CloneWorker::enterGame);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &CloneWorker::onAboutToQuit);
}

QString CloneWorker::playGameUrl(const QString& svid)
{
    QString url = portal::playGameUrl();
    // Every %1 in the template gets the encoded id, and a space becomes %20.
    return url.replace(QLatin1String("%1"), QString::fromLatin1(QUrl::toPercentEncoding(svid)));
}

void CloneWorker::start()
{
    if (!m_navigation || !m_host || !m_store) {
        finish(3);
        return;
    }
    const AccountRecord record = m_store->load(m_args.user);
    if (!record.isReady()) {
        finish(4);
        return;
    }
    // The jar is emptied first, so no other account's cookies remain alongside the saved ones.
    m_host->resetCookieJar();
    m_host->setCookies(record.cookies, QLatin1Char('.') + portal::cookieDomain());
    m_store->setCurrentAccount(record.username);
    m_running = true;
    m_overallTimer.start(m_args.timeoutMs);
    m_enterTimer.start(m_timing.enterDelayMs);
    emitLine(QStringLiteral("enter"));
}

void CloneWorker::enterGame()
{
    if (!m_running || !m_navigation)
        return;
    m_navigation->showScreen(playGameUrl(m_args.serverId), NavigationController::Game);
    m_navigation->setGameMode(true);
}

void CloneWorker::onPageLoaded(bool ok)
{
    // Failed loads are ignored while the overall timer keeps running. Landing on the login game
    // page ends the run with code 4, as an unready record does.
    if (!m_running || !ok || !m_host)
        return;
    if (portal::isLoginGamePage(m_host->currentUrl())) {
        finish(4);
        return;
    }
    emitLine(QStringLiteral("loaded"));
}

void CloneWorker::reportGameResult(int value)
{
    if (!m_running)
        return;
    if (value == 0) {
        finish(0);
        return;
    }
    // Capped: any score above 3 ends the child, and a huge report must not wrap.
    m_failScore = qMin(m_failScore + (value > 1 ? qMin(value, 4) : 1), 4);
    // Example: reports of 1 raise the score to 1, 2 and 3 with a retry each, and the fourth ends
    // the run. Two reports of 2 reach 4 and end it.
    if (m_failScore > 3) {
        finish(3);
        return;
    }
    emitLine(QStringLiteral("retry"), QJsonObject{{QStringLiteral("failScore"), m_failScore}});
    m_retryTimer.start(m_timing.retryDelayMs);
}

void CloneWorker::onOverallTimeout()
{
    // 4 lifts any score to the cap, so a time-out while running ends with code 3.
    reportGameResult(4);
}

void CloneWorker::finish(int code)
{
    m_running = false;
    m_resulted = true;
    m_resultCode = code;
    m_overallTimer.stop();
    m_enterTimer.stop();
    m_retryTimer.stop();
    emitLine(QStringLiteral("result"), QJsonObject{{QStringLiteral("code"), code}});
    // Queued, so the result line is out and this call returns before the loop exits.
    QTimer::singleShot(0, QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); });
}

void CloneWorker::onAboutToQuit()
{
    // A quit before any result still gives the parent a result line.
    if (!m_running || m_resulted)
        return;
    m_running = false;
    emitLine(QStringLiteral("result"), QJsonObject{{QStringLiteral("code"), 7}});
}

void CloneWorker::emitLine(const QString& phase, const QJsonObject& fields)
{
    QJsonObject obj = fields;
    obj.insert(QStringLiteral("phase"), phase);
    obj.insert(QStringLiteral("username"), m_args.user);
    const QByteArray line = "ZVCLONE " + QJsonDocument(obj).toJson(QJsonDocument::Compact) + '\n';
    if (m_sink) {
        m_sink(line);
        return;
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace kelm
