#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QNetworkReply;
class QTimer;
class QWebFrame;

namespace kelm {

class CrossDomainInterceptor;
class GameFrameBinder;
class GuardedWebView;
class OpenCookieJar;
class PlatformNetworkManager;
class ResourceManager;
class SwfInjector;

// Owns the game view: the web view that shows the web-UI pages, the portal and
// the game, on a network manager with its own cookie jar, disk cache, loader
// swap and cross-domain answers. Reloads failed web-UI pages, puts the login
// helper into the portal's login page and binds the game channel into the
// frame that holds the movie.
class GameHost : public QObject
{
    Q_OBJECT
public:
    GameHost(ResourceManager* resources, bool cloneWorker, QObject* parent = nullptr);
    ~GameHost() override;

    GuardedWebView* view() const;
    PlatformNetworkManager* networkManager() const { return m_nam; }
    SwfInjector* swfInjector() const { return m_injector; }

    void navigate(const QString& url);
    QUrl currentUrl() const;
    QWebFrame* mainFrame() const;

    static QString uiBaseUrl();
    static QString uiPageUrl(const QString& page, const QString& query);
    static QString loginScriptUrl();

    void prewarm();
    void prefetchLoginScript(int retriesLeft);
    void setLoginPrefill(const QString& accountName) { m_loginPrefill = accountName; }

    void setZoom(double factor);
    void applyZoom();
    double zoom() const { return m_zoom; }

    void setGameRequestInterceptor(GameFrameBinder* channel);

    void resetCookieJar();
    void setCookies(const QStringList& cookies, const QString& domain);
    QStringList exportCookies(const QUrl& url) const;
    QHash<QString, QString> cookiesForUrl(const QUrl& url) const;
    QList<QNetworkCookie> allCookies() const;

    // Waits of the automatic reloads, the login-script retry, the binding
    // tries and the quiet spell after which a web-UI navigation starts on
    // fresh connections; tests shorten them.
    struct Timing
    {
        int firstReloadMs = 250;
        int secondReloadMs = 2500;
        int loginScriptRetryMs = 8000;
        int bindRetryMs = 1000;
        int connectionQuietMs = 30000;
    };
    void setTiming(const Timing& timing) { m_timing = timing; }

    static void applyGlobalWebSettings(bool cloneWorker);

signals:
    void gameLoaded(bool ok);

private:
    void injectLoginHelper(bool ok);
    void scheduleAutoReload(bool ok);
    void beginRound();
    void onLoginScriptFetched(QNetworkReply* reply, int retriesLeft);
    void rebindAfterLoad(bool ok);
    void bindChannel();
    void clearConnectionCache();
    bool isWebUiHost(const QUrl& url) const;
    GameFrameBinder* channel() const;

    QPointer<GuardedWebView> m_view;
    QPointer<OpenCookieJar> m_jar;
    PlatformNetworkManager* m_nam = nullptr;
    SwfInjector* m_injector = nullptr;
    std::unique_ptr<CrossDomainInterceptor> m_crossDomain;
    bool m_navigationAnnounced = false;
    double m_zoom = 1.0;
    QString m_loginPrefill;
    QByteArray m_loginScript;
    GameFrameBinder* m_channel = nullptr;
    QPointer<QObject> m_channelObject;
    bool m_rebindConnected = false;
    QTimer* m_bindTimer = nullptr;
    int m_bindTries = 0;
    int m_reloadCount = 0;
    int m_loadGeneration = 0;
    QElapsedTimer m_connectionClock;
    Timing m_timing;
};

} // namespace kelm
