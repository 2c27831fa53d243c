/*
 * Builds the game's web view on a network manager of its own and reacts to its loads. The
 * constructor sets the global web settings and gives the manager its cache, cookie jar and
 * interceptors. It then hooks loadStarted and loadFinished in a fixed order: zoom, login helper,
 * gameLoaded, auto-reload, and later the channel rebinding. navigate, loadStarted and the injector
 * share the notion of a round. m_loadGeneration ties each delayed reload to the load it was
 * scheduled for.
 */
#include "game/gamehost.h"

#include "core/deployment.h"
#include "game/gameframebinder.h"
#include "game/guardedwebview.h"
#include "game/portal.h"
#include "game/swfinjector.h"
#include "net/platformnetworkmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

namespace kelm {

// The host's cookie jar: in memory only, with its cookie list readable.
class OpenCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::QNetworkCookieJar;
};

namespace {

QString webUiOrigin()
{
    QString origin = deployment().string(QLatin1String(DeploymentSettings::WebUiOrigin)).trimmed();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

QString webUiHost()
{
    // Empty when no origin is configured, which makes isWebUiHost false for every URL.
    return QUrl(webUiOrigin()).host(QUrl::FullyDecoded).toLower();
}

QString jsonArrayOf(const QString& text)
{
    // Wraps the text in a one-element JSON array. The scripts below read it back with (...)[0],
    // which yields a properly escaped JavaScript string for any text.
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

GameHost::GameHost(ResourceManager* resources, bool cloneWorker, QObject* parent) : QObject(parent)
{
    // These settings are global and apply to every page in the process, not only this view.
    applyGlobalWebSettings(cloneWorker);

    m_view = new GuardedWebView;
    m_view->setContextMenuPolicy(Qt::NoContextMenu);

    m_nam = new PlatformNetworkManager(this);
    m_nam->addBackendHost(webUiHost());
    resetCookieJar();

    // Clone workers get neither a disk cache here nor a persistent local-storage path.
    if (!cloneWorker) {
        const QString dir =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/webhttp");
        QDir().mkpath(dir);
        auto* cache = new QNetworkDiskCache(m_nam);
        cache->setCacheDirectory(dir);
        cache->setMaximumCacheSize(67108864);
        m_nam->setCache(cache);
    }

    if (resources) {
        m_injector = new SwfInjector(resources, cloneWorker, this);
        m_nam->addInterceptor(m_injector, 0);
    }
    m_crossDomain.reset(new CrossDomainInterceptor);
    m_nam->addInterceptor(m_crossDomain.get(), 1);

    m_view->page()->setNetworkAccessManager(m_nam);

    // Order matters: handlers of one signal run in the order of connection,
    // and the channel's rebinding (connected later) runs after these.
    QWebView* v = m_view;
    connect(v, &QWebView::loadFinished, this, [this](bool) { applyZoom(); });
    connect(v, &QWebView::loadFinished, this, &GameHost::injectLoginHelper);
    connect(v, &QWebView::loadFinished, this, &GameHost::gameLoaded);
    connect(v, &QWebView::loadStarted, this, [this] {
        // Each start bumps the generation, which voids any auto-reload still waiting from an
        // earlier load.
        ++m_loadGeneration;
        qWarning().noquote() << "[webload] loadStarted url=" + currentUrl().toString();
    });
    connect(v, &QWebView::loadFinished, this, [this](bool ok) {
        qWarning().noquote() << "[webload] loadFinished ok=" + boolText(ok)
                             << "url=" + currentUrl().toString();
    });
    connect(v, &QWebView::loadFinished, this, &GameHost::scheduleAutoReload);
    // If navigate() already announced this load, the handler only clears the flag. Any other
    // start, such as a reload, a link followed in the page or an auto-reload, begins a new round
    // here.
    connect(v, &QWebView::loadStarted, this, [this] {
        if (m_navigationAnnounced)
            m_navigationAnnounced = false;
        else
            beginRound();
    });
}

GameHost::~GameHost()
{
    // The page points at our network manager: a view nobody took over goes
    // with us rather than outliving its manager.
    if (m_view && !m_view->parent())
        delete m_view.data();
}

void GameHost::applyGlobalWebSettings(bool cloneWorker)
{
    QWebSettings* s = QWebSettings::globalSettings();
    s->setAttribute(QWebSettings::PluginsEnabled, true);
    s->setAttribute(QWebSettings::JavascriptEnabled, true);
    s->setAttribute(QWebSettings::LocalStorageEnabled, true);
    s->setAttribute(QWebSettings::DeveloperExtrasEnabled, false);
    s->setAttribute(QWebSettings::ZoomTextOnly, false);
    QWebSettings::setMaximumPagesInCache(0);
    if (!cloneWorker) {
        const QString dir =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/webstorage");
        QDir().mkpath(dir);
        s->setLocalStoragePath(dir);
    }
}

GuardedWebView* GameHost::view() const
{
    return m_view.data();
}

QUrl GameHost::currentUrl() const
{
    return m_view ? m_view->url() : QUrl();
}

QWebFrame* GameHost::mainFrame() const
{
    return m_view ? m_view->page()->mainFrame() : nullptr;
}

QString GameHost::uiBaseUrl()
{
    return webUiOrigin() + QStringLiteral("/clientui/kt/");
}

QString GameHost::uiPageUrl(const QString& page, const QString& query)
{
    // The t parameter is the current time in milliseconds, so every call yields a distinct URL of
    // the form page?t=<ms>&query.
    QString url =
        uiBaseUrl() + page + QStringLiteral("?t=") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!query.isEmpty())
        url += QLatin1Char('&') + query;
    return url;
}

QString GameHost::loginScriptUrl()
{
    return webUiOrigin() + QStringLiteral("/clientui/kt/js/vollologin.js");
}

bool GameHost::isWebUiHost(const QUrl& url) const
{
    const QString host = webUiHost();
    return !host.isEmpty() && url.host(QUrl::FullyDecoded).compare(host, Qt::CaseInsensitive) == 0;
}

void GameHost::clearConnectionCache()
{
    m_nam->clearConnectionCache();
    m_connectionClock.restart();
}

void GameHost::navigate(const QString& text)
{
    if (!m_view)
        return;
    const QUrl url = QUrl(text, QUrl::TolerantMode);
    // Two navigate calls before loadStarted fires begin only one round, because the flag stays set
    // until that start clears it.
    if (!m_navigationAnnounced)
        beginRound();
    m_navigationAnnounced = true;
    // Each navigation gets a fresh allowance of two automatic reloads.
    m_reloadCount = 0;
    if (isWebUiHost(url)) {
        // Connections to the web-UI host are dropped only after connectionQuietMs (30000 by
        // default) without a web-UI navigation or clear. The clock restarts every time, so quick
        // successive navigations reuse their connections.
        if (!m_connectionClock.isValid() || m_connectionClock.elapsed() >= m_timing.connectionQuietMs)
            m_nam->clearConnectionCache();
        m_connectionClock.restart();
    }
    m_view->load(url);
}

void GameHost::beginRound()
{
    // A new round swaps the loader once again.
    if (m_injector)
        m_injector->clearRound();
}

void GameHost::scheduleAutoReload(bool ok)
{
    // A success resets the count, so later failures again get two tries.
    if (ok) {
        m_reloadCount = 0;
        return;
    }
    QWebFrame* frame = mainFrame();
    if (!frame)
        return;
    const QUrl url = frame->requestedUrl().isEmpty() ? frame->url() : frame->requestedUrl();
    // Only web-UI pages are retried, and at most twice until a success or a new navigate.
    if (url.isEmpty() || !isWebUiHost(url) || m_reloadCount >= 2)
        return;
    ++m_reloadCount;
    // The delay is the base plus or minus 30%. firstReloadMs 250 gives a spread of 75 and a delay
    // from 175 to 325 ms; secondReloadMs 2500 gives 1750 to 3250 ms.
    const int base = m_reloadCount == 1 ? m_timing.firstReloadMs : m_timing.secondReloadMs;
    const int spread = base * 30 / 100;
    const int delay = base - spread + int(QRandomGenerator::global()->bounded(quint32(2 * spread + 1)));
    qWarning().noquote() << "[webload] auto-reload lan" << m_reloadCount << "sau" << delay
                         << "ms, load hong:" << url.toString();
    clearConnectionCache();
    // The generation and a guarded view pointer are captured, so the timer does nothing if the
    // view is gone or another load has started meanwhile.
    const int generation = m_loadGeneration;
    QPointer<GuardedWebView> view = m_view;
    QTimer::singleShot(delay, this, [this, view, url, generation] {
        if (!view)
            return;
        if (generation != m_loadGeneration) {
            qWarning().noquote() << "[webload] bo auto-reload" << url.toString()
                                 << "- da co dieu huong moi chen vao trong luc cho";
            return;
        }
        view->load(url);
    });
}

void GameHost::prewarm()
{
    if (!m_nam)
        return;
    const QString origin = webUiOrigin();
    // The bodies are never read; each reply deletes itself once finished, and PreferCache lets a
    // cached copy answer instead of the network.
    for (const char* path :
         {"/clientui/kt/js/zvbridge.js", "/clientui/kt/js/i18n.js", "/clientui/kt/css/kt.css"}) {
        QNetworkRequest req(QUrl(origin + QLatin1String(path)));
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
        QNetworkReply* reply = m_nam->get(req);
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
    // The first page is to reuse these connections: its navigation must not
    // clear them, which would strand these fetches until the watchdog.
    m_connectionClock.restart();
    qInfo().noquote() << "[prewarm] ham nong ket noi + asset clientui (zvbridge.js, i18n.js, kt.css)";
}

void GameHost::prefetchLoginScript(int retriesLeft)
{
    // Does nothing once a script body has been kept. AlwaysNetwork bypasses the disk cache for
    // this fetch.
    if (!m_nam || !m_loginScript.isEmpty())
        return;
    QNetworkRequest req{QUrl(loginScriptUrl())};
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = m_nam->get(req);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, retriesLeft] { onLoginScriptFetched(reply, retriesLeft); });
}

void GameHost::onLoginScriptFetched(QNetworkReply* reply, int retriesLeft)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // Only an HTTP 200 with no error and a non-empty body is kept. Anything else retries after
    // loginScriptRetryMs until retriesLeft reaches 0, so prefetchLoginScript(2) makes at most
    // three requests.
    if (status == 200 && reply->error() == QNetworkReply::NoError && !body.isEmpty()) {
        m_loginScript = body;
        qInfo().noquote() << "[vl] prefetch vollologin.js xong," << body.size() << "bytes";
        return;
    }
    qInfo().noquote() << "[vl] prefetch chua duoc (status" << status << ", err" << int(reply->error())
                      << ") - con lai" << retriesLeft;
    if (retriesLeft > 0)
        QTimer::singleShot(m_timing.loginScriptRetryMs, this,
                           [this, retriesLeft] { prefetchLoginScript(retriesLeft - 1); });
}

void GameHost::injectLoginHelper(bool ok)
{
    QWebFrame* frame = mainFrame();
    if (!ok || !frame || !portal::isLoginGamePage(frame->url()))
        return;
    // The prefill account name serves one injection only; it is cleared at the end.
    const bool prefill = !m_loginPrefill.isEmpty();
    const QString prefillPart =
        prefill ? QStringLiteral("window.__zvu=(%1)[0];").arg(jsonArrayOf(m_loginPrefill)) : QString();
    const bool cached = !m_loginScript.isEmpty();
    // A prefetched body is inlined into the page. Otherwise a script element loads loginScriptUrl
    // asynchronously.
    const QString scriptPart =
        cached ? QString::fromUtf8(m_loginScript)
               : QStringLiteral("var s=document.createElement('script');s.src=(%1)[0];s.async=true;"
                                "(document.head||document.documentElement||document.body).appendChild(s);")
                     .arg(jsonArrayOf(loginScriptUrl()));
    // window.__zvvl marks the document as done, so a second run on the same document injects
    // nothing; errors inside are swallowed.
    frame->evaluateJavaScript(
        QStringLiteral("(function(){try{if(window.__zvvl)return;window.__zvvl=1;%1%2}catch(e){}})();")
            .arg(prefillPart, scriptPart));
    qInfo().noquote() << "[vl] them script phu vao man dang nhap" + QString(cached ? " (cached)" : " (src)") +
                             (prefill ? QStringLiteral(" +prefill") : QString());
    m_loginPrefill.clear();
}

void GameHost::setZoom(double factor)
{
    if (factor <= 0)
        return;
    m_zoom = factor;
    applyZoom();
}

void GameHost::applyZoom()
{
    if (m_view && !qFuzzyCompare(m_view->zoomFactor(), m_zoom))
        m_view->setZoomFactor(m_zoom);
}

GameFrameBinder* GameHost::channel() const
{
    // m_channelObject is a QPointer that clears when the binder's object is destroyed, so a dead
    // channel reads as null instead of leaving m_channel dangling.
    return m_channelObject ? m_channel : nullptr;
}

void GameHost::setGameRequestInterceptor(GameFrameBinder* binder)
{
    // The old legacy interceptor is removed only while the old channel is still alive.
    if (GameFrameBinder* previous = channel()) {
        if (RequestInterceptor* legacy = previous->legacyProtocol())
            m_nam->removeInterceptor(legacy);
    }
    m_channel = binder;
    m_channelObject = binder ? binder->binderObject() : nullptr;
    if (!binder)
        return;
    if (RequestInterceptor* legacy = binder->legacyProtocol())
        m_nam->addInterceptor(legacy, 0);
    // Connected once, and after the constructor's handlers, so rebinding runs last on each
    // loadFinished.
    if (!m_rebindConnected && m_view) {
        m_rebindConnected = true;
        connect(m_view.data(), &QWebView::loadFinished, this, &GameHost::rebindAfterLoad);
    }
}

void GameHost::rebindAfterLoad(bool ok)
{
    GameFrameBinder* ch = channel();
    if (!ok || !ch)
        return;
    // The binding from the previous document is released first, and the try count restarts.
    if (ch->isBound())
        ch->unbindFrame();
    m_bindTries = 0;
    bindChannel();
}

void GameHost::bindChannel()
{
    GameFrameBinder* ch = channel();
    if (!ch || !m_view)
        return;
    if (QWebFrame* frame = ch->locateGameFrame(mainFrame())) {
        ch->bindFrame(frame);
        return;
    }
    // While the frame is missing, retries every bindRetryMs. Tries 0..14 each schedule a retry, so
    // there are at most 16 attempts per load. The single-shot timer is created once and reused.
    if (m_bindTries++ < 15) {
        if (!m_bindTimer) {
            m_bindTimer = new QTimer(this);
            m_bindTimer->setSingleShot(true);
            connect(m_bindTimer, &QTimer::timeout, this, &GameHost::bindChannel);
        }
        m_bindTimer->start(m_timing.bindRetryMs);
    }
}

void GameHost::resetCookieJar()
{
    if (!m_nam)
        return;
    auto* jar = new OpenCookieJar;
    m_nam->setCookieJar(jar); // deletes the jar it replaces
    // m_jar is a QPointer, so it reads null if the manager deletes this jar later.
    m_jar = jar;
}

void GameHost::setCookies(const QStringList& cookies, const QString& domain)
{
    if (!m_nam || !m_jar)
        return;
    for (const QString& text : cookies) {
        const int eq = text.indexOf(QLatin1Char('='));
        // Each entry is split at the first '=': 'a=b=c' gives name a and value b=c. Entries
        // without '=' or with an empty name are skipped.
        if (eq <= 0)
            continue;
        QNetworkCookie cookie(text.left(eq).toUtf8(), text.mid(eq + 1).toUtf8());
        cookie.setDomain(domain);
        cookie.setPath(QStringLiteral("/"));
        m_jar->insertCookie(cookie);
    }
}

QStringList GameHost::exportCookies(const QUrl& url) const
{
    QStringList out;
    if (!m_nam || !m_jar || !url.isValid())
        return out;
    for (const QNetworkCookie& c : m_jar->cookiesForUrl(url))
        out << QString::fromUtf8(c.name()) + QLatin1Char('=') + QString::fromUtf8(c.value());
    return out;
}

QHash<QString, QString> GameHost::cookiesForUrl(const QUrl& url) const
{
    QHash<QString, QString> out;
    if (!m_nam || !m_jar || !url.isValid())
        return out;
    // A later cookie with the same name overwrites an earlier one in the hash.
    for (const QNetworkCookie& c : m_jar->cookiesForUrl(url))
        out.insert(QString::fromUtf8(c.name()), QString::fromUtf8(c.value()));
    return out;
}

QList<QNetworkCookie> GameHost::allCookies() const
{
    // Returns nothing when the manager's jar is no longer the one this host installed.
    if (!m_nam || !m_jar || m_nam->cookieJar() != m_jar.data())
        return {};
    return m_jar->allCookies();
}

} // namespace kelm

#include "gamehost.moc"
