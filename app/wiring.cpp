#include "app/application.h"

#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "features/accountcoordinator.h"
#include "features/cloneworker.h"
#include "features/commandrouter.h"
#include "features/menucontroller.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/splashscreen.h"
#include "game/startupcoordinator.h"
#include "net/mqttchannel.h"

namespace kelm {

using Screen = NavigationController::Screen;

// Every cross-service connection is made here, in one order. A row with a
// condition is made only when it holds now.
void Application::connectSignals()
{
    NavigationController* nav = m_navigation.get();
    connect(nav, &NavigationController::screenChanged, m_accounts.get(),
            &AccountCoordinator::onScreenChanged);
    connect(nav, &NavigationController::screenChanged, this, [this](Screen s) { onScreenMenu(s); });
    connect(nav, &NavigationController::gameModeChanged, this, [this](bool on) { onGameModeMenu(on); });
    if (m_performanceMode) {
        connect(nav, &NavigationController::screenChanged, this, [this](Screen) { onPerformanceMode(); });
        connect(nav, &NavigationController::gameModeChanged, this, [this](bool) { onPerformanceMode(); });
    }
    if (!isCloneWorker()) {
        connect(nav, &NavigationController::screenChanged, this, [this](Screen) { onExitConfirmation(); });
        connect(nav, &NavigationController::gameModeChanged, this, [this](bool) { onExitConfirmation(); });
        m_mainWindow->setCloseHook([this]() { closeHook(); });
    }
    connect(nav, &NavigationController::screenChanged, this, [this](Screen) { onGameHooks(); });
    connect(nav, &NavigationController::gameModeChanged, this, [this](bool) { onGameHooks(); });

    GameHost* host = m_gameHost.get();
    connect(host, &GameHost::gameLoaded, m_startup.get(), &StartupCoordinator::onScreenLoaded);
    connect(host, &GameHost::gameLoaded, m_accounts.get(), &AccountCoordinator::onPageLoaded);
    if (m_cloneWorker)
        connect(host, &GameHost::gameLoaded, m_cloneWorker.get(), &CloneWorker::onPageLoaded);
    // Nothing needs the crash reporter's reserve resident before an
    // out-of-memory report: it is made so off this thread once a page shows.
    connect(host, &GameHost::gameLoaded, this, [](bool ok) {
        if (ok && ensureNativeLoaded())
            crashreport::makeBallastResident();
    });
    connect(m_mainWindow->splash(), &SplashScreen::retryRequested, m_startup.get(),
            &StartupCoordinator::restart);
    // Emitted on the MQTT thread; the automatic type queues it to the GUI thread.
    connect(m_mqttChannel, &MqttChannel::commandReceived, m_commandRouter.get(), &CommandRouter::dispatch);
}

bool Application::inGame() const
{
    if (!m_navigation)
        return false;
    const Screen s = m_navigation->currentScreen();
    return m_navigation->gameMode() || s == NavigationController::Game || s == NavigationController::GameAx;
}

// While game mode is on the menu bar keeps the game's set.
void Application::onScreenMenu(Screen screen)
{
    m_menuController->applyScreen(m_navigation->gameMode() ? NavigationController::Game : screen);
}

void Application::onGameModeMenu(bool on)
{
    m_menuController->applyScreen(on ? NavigationController::Game : m_navigation->currentScreen());
}

// Called on every change, whether the state changed or not: both calls
// tolerate repeats.
void Application::onPerformanceMode()
{
    if (m_navigation->gameMode() || m_navigation->currentScreen() == NavigationController::Game)
        m_performanceMode->enter();
    else
        m_performanceMode->leave();
}

void Application::onExitConfirmation()
{
    m_mainWindow->setExitConfirmation(inGame());
}

void Application::onGameHooks()
{
    const bool game = inGame();
    m_mainWindow->setGameFocusActive(game);
    if (ensureNativeLoaded())
        flashfix::setActive(game, quint64(m_mainWindow->winId()));
    // Each arrival on the game screen gives the plug-in's menu hook its full tries again.
    if (m_navigation->currentScreen() == NavigationController::Game) {
        npapiHookTries = 0;
        installNpapiContextMenuHook();
    }
}

} // namespace kelm
