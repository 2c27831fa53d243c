#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace kelm {

class GameHost;
class MainWindow;
class ModuleRegistry;
class MqttChannel;
class ResourceManager;

// The first screen flow of the main instance: splash, the home page in the
// game view, a watchdog with automatic retries and then error S1003 on the
// splash. The first reveal starts the remote-command channel, the modules
// and the resource downloads, once per process.
class StartupCoordinator : public QObject
{
    Q_OBJECT
public:
    // The navigation controller sits a layer above; it is reached through
    // these two calls.
    struct Navigation
    {
        std::function<void(const QString& page, const QString& query, bool force)> navigate;
        std::function<QString()> currentPage;
    };

    static constexpr int kFirstTimeoutMs = 10000;
    static constexpr int kRetryTimeoutMs = 8000;
    static constexpr int kMaxAutomaticRetries = 3;

    StartupCoordinator(Navigation navigation, MainWindow* window, GameHost* host, MqttChannel* mqtt,
                       ModuleRegistry* modules, ResourceManager* resources, QObject* parent = nullptr);

    void begin(int timeoutMs);
    void restart();
    void onWatchdogTimeout();

    void setAutomaticRetries(int n) { m_automaticRetries = n; }
    int automaticRetries() const { return m_automaticRetries; }
    bool revealed() const { return m_revealed; }
    bool servicesStarted() const { return m_servicesStarted; }
    // The attempt timeouts (first and automatic retries); tests shorten them.
    void setTimeouts(int firstMs, int retryMs);

public slots:
    void onScreenLoaded(bool ok);

private:
    qint64 elapsedMs() const;
    void startServices();

    Navigation m_navigation;
    MainWindow* m_window;
    GameHost* m_host;
    MqttChannel* m_mqtt;
    ModuleRegistry* m_modules;
    ResourceManager* m_resources;
    QTimer* m_watchdog;
    bool m_revealed = false;
    qint64 m_beginTime = 0;
    int m_automaticRetries = 0;
    bool m_servicesStarted = false;
    int m_firstTimeoutMs = kFirstTimeoutMs;
    int m_retryTimeoutMs = kRetryTimeoutMs;
};

} // namespace kelm
