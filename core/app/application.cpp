/*
 * Builds the program's parts in a fixed order from start(), then shows the main window either as
 * the main instance or as a clone worker with its own title, position and focus behaviour. Of the
 * build steps, only buildServices creates anything: device details, the performance mode for a
 * main instance whose native part loads, and the main window.
 */
#include "core/app/application.h"

#include "core/deviceinfo.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "game/mainwindow.h"

#include <QCoreApplication>
#include <QDebug>

namespace kelm {

Application::Application(const CloneLaunchArgs& args) : m_cloneArgs(args) {}

Application::~Application()
{
    // Services are released by their owning members, in reverse member order.
}

void Application::start()
{
    initCore();
    buildServices();
    buildGameStack();
    buildCoordinators();
    connectSignals();
    registerMenuCommands();
    registerRemoteCommands();
    // Both start paths dereference the main window, so buildServices must have run before them.
    if (isCloneWorker())
        startCloneWorker();
    else
        startMainInstance();
}

void Application::initCore() {}

void Application::buildServices()
{
    m_deviceInfo.reset(new DeviceInfo(DeviceInfo::collect()));

    // A clone worker never calls ensureNativeLoaded, as the && stops at the first false operand.
    if (!isCloneWorker() && ensureNativeLoaded())
        m_performanceMode.reset(new GamePerformanceMode);

    m_mainWindow.reset(new MainWindow);
}

void Application::buildGameStack() {}

void Application::buildCoordinators() {}

void Application::connectSignals() {}

void Application::registerMenuCommands() {}

void Application::registerRemoteCommands() {}

void Application::startMainInstance()
{
    m_mainWindow->show();
}

void Application::startCloneWorker()
{
    m_mainWindow->setWindowTitle(QStringLiteral("KelmTool — ") + m_cloneArgs.user);
    // Without a valid --clone-pos the window keeps its default place.
    if (m_cloneArgs.hasPosition)
        m_mainWindow->move(m_cloneArgs.position);
    m_mainWindow->setAttribute(Qt::WA_ShowWithoutActivating);
    m_mainWindow->show();
    m_mainWindow->revealWebView();
}

bool Application::cloneWorkerHasResult() const
{
    return false;
}

bool Application::runUpdaterOnExit(bool* proactive) const
{
    // proactive is optional; when given it is always cleared, matching the false result.
    if (proactive)
        *proactive = false;
    return false;
}

} // namespace kelm
