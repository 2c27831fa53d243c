/*
 * Drives start-up from the splash to the web view. begin shows the splash, navigates to home.html
 * and arms a one-shot watchdog. onScreenLoaded(true) stops the watchdog, reveals the web view and
 * starts the network services once per object. If the watchdog fires first, it clears the network
 * manager's connection cache and begins again with the retry timeout, up to kMaxAutomaticRetries
 * times, then shows the S1003 error on the splash. restart sets the retry count back to zero and
 * begins with the first timeout.
 */
#include "game/startupcoordinator.h"

#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/moduleregistry.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "net/mqttchannel.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QTimer>

namespace kelm {

StartupCoordinator::StartupCoordinator(Navigation navigation, MainWindow* window, GameHost* host,
                                       MqttChannel* mqtt, ModuleRegistry* modules, ResourceManager* resources,
                                       QObject* parent)
    : QObject(parent), m_navigation(std::move(navigation)), m_window(window), m_host(host), m_mqtt(mqtt),
      m_modules(modules), m_resources(resources), m_watchdog(new QTimer(this))
{
    // start() on a running QTimer restarts it, so each begin replaces the previous deadline
    // instead of adding one.
    m_watchdog->setSingleShot(true);
    connect(m_watchdog, &QTimer::timeout, this, &StartupCoordinator::onWatchdogTimeout);
}

void StartupCoordinator::setTimeouts(int firstMs, int retryMs)
{
    m_firstTimeoutMs = firstMs;
    m_retryTimeoutMs = retryMs;
}

qint64 StartupCoordinator::elapsedMs() const
{
    // Zero before the first begin. After a retry it counts from that retry's begin, not from the
    // first.
    return m_beginTime > 0 ? QDateTime::currentMSecsSinceEpoch() - m_beginTime : 0;
}

void StartupCoordinator::begin(int timeoutMs)
{
    // Cleared so that the watchdog armed below can act, even after an earlier reveal.
    m_revealed = false;
    m_beginTime = QDateTime::currentMSecsSinceEpoch();
    if (m_window)
        m_window->showSplashStatus(i18n::tr(QStringLiteral("splash.loading")));
    if (m_navigation.navigate)
        m_navigation.navigate(QStringLiteral("home.html"), QString(), false);
    m_watchdog->start(timeoutMs);
}

void StartupCoordinator::restart()
{
    m_automaticRetries = 0;
    begin(m_firstTimeoutMs);
}

void StartupCoordinator::onScreenLoaded(bool ok)
{
    if (!ok)
        return; // the watchdog decides
    // The flag also makes any later watchdog timeout return early.
    m_revealed = true;
    m_watchdog->stop();
    if (m_window)
        m_window->revealWebView();
    qInfo("[startup] reveal webview sau %lld ms ke tu begin()", static_cast<long long>(elapsedMs()));
    // Services start only once per coordinator: a later reveal after restart shows the view again
    // but does not start them a second time.
    if (!m_servicesStarted) {
        m_servicesStarted = true;
        startServices();
    }
}

void StartupCoordinator::startServices()
{
    const DeploymentSettings& settings = deployment();
    if (m_mqtt)
        m_mqtt->start(settings.string(QLatin1String(DeploymentSettings::MqttKey)),
                      settings.string(QLatin1String(DeploymentSettings::MqttToken)));
    if (m_modules)
        m_modules->startAll();
    if (m_resources)
        m_resources->setResources(
            settings.values().value(QLatin1String(DeploymentSettings::ResourceList)).toArray());
}

void StartupCoordinator::onWatchdogTimeout()
{
    if (m_revealed)
        return;
    const qint64 elapsed = elapsedMs();
    const QString page = m_navigation.currentPage ? m_navigation.currentPage() : QString();
    const QString quoted = QLatin1Char('"') + page + QLatin1Char('"');
    // The error appears on the timeout that follows the last automatic retry, after
    // kMaxAutomaticRetries + 1 loads have timed out. No new watchdog is armed here, so the error
    // stays until restart.
    if (m_automaticRetries >= kMaxAutomaticRetries) {
        qWarning().noquote() << "[startup][S1003] het" << kMaxAutomaticRetries
                             << "lan tu dong thu lai van CHUA reveal -> hien loi. elapsed(lan cuoi)="
                             << elapsed << "ms | page=" << quoted;
        if (m_window)
            m_window->showSplashError(ErrorCatalog::userMessage(QStringLiteral("S1003")));
        return;
    }
    ++m_automaticRetries;
    qWarning().noquote() << "[startup][S1003] watchdog het gio, CHUA reveal. elapsed=" << elapsed
                         << "ms | page=" << quoted << "-> TU DONG THU LAI lan" << m_automaticRetries << "/"
                         << kMaxAutomaticRetries;
    // Cached connections are dropped before the reload, so the retry does not reuse them.
    if (m_host && m_host->networkManager())
        m_host->networkManager()->clearConnectionCache();
    if (m_window)
        m_window->showSplashStatus(i18n::tr(QStringLiteral("splash.loading")));
    begin(m_retryTimeoutMs);
}

} // namespace kelm
