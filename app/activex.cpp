/*
 * Builds and drives the in-process ActiveX road to the game. buildActiveXStack creates the widget,
 * the entry resolver and the session, gives the session cookie and size providers, and connects
 * its signals to the onActiveX handlers. An entry shows the ActiveX page and turns game mode on. A
 * relogin request, a failure or leaving the GameAx screen stops the session and brings the web
 * view back. The account coordinator reaches this stack only through the navigation callback,
 * which calls navigateActiveX.
 */
#include "app/application.h"

#include "bridge/gamechannel.h"
#include "core/i18n.h"
#include "core/tarnax.h"
#include "features/accountcoordinator.h"
#include "game/gameentryresolver.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/platformnetworkmanager.h"

#include <QDebug>
#include <QMessageBox>

namespace kelm {

using Screen = NavigationController::Screen;

// The ActiveX road of the main instance, when tarnax and a usable Flash
// control are there. Without them game.enter always takes the web view road.
void Application::buildActiveXStack()
{
    // When any condition fails, the widget, resolver and session stay null and none of the
    // connections below are made, so no onActiveX handler is ever tied to a session in that
    // process.
    if (isCloneWorker() || !tarnaxLoaded() || !TarnaxLoader::isAvailable())
        return;
    m_activeXWidget.reset(new TarnaxWidget);
    // Both arguments fall back to null without a game host; in start() buildServices has already
    // made it.
    m_entryResolver.reset(new GameEntryResolver(m_gameHost ? m_gameHost->networkManager() : nullptr));
    m_activeXSession.reset(new TarnaxGameSession(m_activeXWidget.get(), m_entryResolver.get(),
                                                 m_gameHost ? m_gameHost->swfInjector() : nullptr,
                                                 m_gameChannel.get()));
    // The providers are called by the session, so it gets the cookies and the stored size as they
    // are at each entry, not as they were at build time.
    m_activeXSession->setCookieProvider([this] { return gameCookies(); });
    m_activeXSession->setSizeProvider([this] { return activeXGameSizePercent(); });
    m_mainWindow->setActiveXPage(m_activeXWidget.get());

    TarnaxGameSession* session = m_activeXSession.get();
    connect(session, &TarnaxGameSession::entered, this, [this](const QUrl& url) { onActiveXEntered(url); });
    connect(session, &TarnaxGameSession::failed, this,
            [this](const QString& reason) { onActiveXFailed(reason); });
    connect(session, &TarnaxGameSession::needsRelogin, this, [this] { onActiveXRelogin(); });
    connect(session, &TarnaxGameSession::progress, this,
            [this](const QString& text) { onActiveXProgress(text); });
    connect(m_navigation.get(), &NavigationController::screenChanged, this,
            [this](Screen screen) { onActiveXScreen(screen); });
    // m_accounts is used without a check, so this must run after buildCoordinators. The callback
    // returns false when ActiveX is not the stored mode or the control cannot be created.
    m_accounts->setActiveXNavigation([this](const QString& url) {
        return navigateActiveX(m_activeXWidget.get(), m_activeXSession.get(), url);
    });
}

void Application::onActiveXEntered(const QUrl& loaderUrl)
{
    qInfo("[tarnax] vao game: %s", qPrintable(loaderUrl.toString()));
    m_mainWindow->showActiveXPage();
    // Setting GameAx also records it as lastScreen through onActiveXScreen, so the next move to
    // any other screen stops the session.
    m_navigation->setScreen(NavigationController::GameAx);
    if (!m_navigation->gameMode())
        m_navigation->setGameMode(true);
}

void Application::onActiveXFailed(const QString& reason)
{
    onActiveXEnterFailed(reason);
}

void Application::onActiveXRelogin()
{
    qInfo("[tarnax] phien Zing het han -> chuyen ve man dang nhap");
    // The session is stopped before the login page opens, so the control does not keep playing
    // behind it.
    m_activeXSession->stop();
    m_navigation->setGameMode(false);
    m_mainWindow->revealWebView();
    if (m_accounts)
        m_accounts->openLogin(QString(m_accounts->currentAccount()));
}

void Application::onActiveXProgress(const QString& text)
{
    qInfo("[tarnax] %s", qPrintable(text));
}

// The session goes exactly when the screen leaves GameAx.
void Application::onActiveXScreen(Screen screen)
{
    // Example: GameAx then Home gives leaving true and stops the session; Home then Game gives
    // false. lastScreen is updated before the early return, so every change is tracked.
    const bool leaving = lastScreen == NavigationController::GameAx && screen != NavigationController::GameAx;
    lastScreen = screen;
    if (!leaving)
        return;
    m_activeXSession->stop();
    m_mainWindow->revealWebView();
}

void Application::onActiveXEnterFailed(const QString& reason)
{
    qWarning("[tarnax] vao game that bai: %s", qPrintable(reason));
    if (m_activeXSession)
        m_activeXSession->stop();
    // The open box's own path ends on the server list; a second box would
    // only stack on the first.
    if (m_enterFailedBoxOpen)
        return;
    m_enterFailedBoxOpen = true;
    // The warning box is modal. While it is open the flag stays true, so a failure that arrives
    // meanwhile still stops the session but returns before these steps. After the box closes, game
    // mode goes off and the server list is forced.
    QMessageBox::warning(m_mainWindow.get(), i18n::tr(QStringLiteral("dlg.enterGame.title")),
                         i18n::tr(QStringLiteral("dlg.enterGame.failed")).arg(reason), QMessageBox::Ok,
                         QMessageBox::NoButton);
    m_enterFailedBoxOpen = false;
    m_navigation->setGameMode(false);
    m_mainWindow->revealWebView();
    m_navigation->navigate(QStringLiteral("serverlist.html"), QString(), true);
}

} // namespace kelm
