/*
 * Tests GameHost against a local backend that serves pages, records every HTTP request and can set
 * response headers: page URLs, the cookie jar, automatic reloads after failed loads, clearing of
 * pooled connections, the login script and its prefill, asset prewarming, rebinding of the game
 * channel to the frame that holds the loader movie, zoom, and the on-disk folders and cache.
 * initTestCase starts the backend once, trusts its CA and sets the deployment so that the web-UI
 * origin is the backend's base URL and the portal is the same server reached through 127.0.0.1.
 * Most cases shorten GameHost::Timing, navigate and wait for gameLoaded through load, then check
 * the backend's request log, which init clears, or the log lines caught by MessageCapture.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "game/gameframebinder.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "net/platformnetworkmanager.h"

#include <QApplication>
#include <QDir>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

using kelm::GameHost;

namespace {

// The channel's side of the binding, as the host sees it: finds the frame
// whose document embeds the loader movie and records what the host asks.
class RecordingBinder : public QObject, public kelm::GameFrameBinder
{
public:
    // The host reaches the channel's QObject through this call; here it is the binder itself.
    QObject* binderObject() override { return this; }
    // Depth-first: the root frame is checked before its children, which are searched in order, and
    // the first frame whose document holds an embed with a src containing Loading.swf is returned.
    QWebFrame* locateGameFrame(QWebFrame* root) const override
    {
        // The interface method is const, so the counter is bumped through const_cast; recursive
        // calls on child frames are counted too, so one search of a page with frames adds more
        // than one.
        ++const_cast<RecordingBinder*>(this)->searches;
        if (!root)
            return nullptr;
        if (!root->findFirstElement(QStringLiteral("embed[src*='Loading.swf']")).isNull())
            return root;
        for (QWebFrame* child : root->childFrames()) {
            if (QWebFrame* hit = locateGameFrame(child))
                return hit;
        }
        return nullptr;
    }
    void bindFrame(QWebFrame* frame) override
    {
        // Records the frame and counts the bind so tests can check that every load binds again.
        bound = frame;
        isBoundFlag = true;
        ++binds;
    }
    void unbindFrame() override
    {
        // Each unbind clears the record, so a stale frame is never reported as bound.
        bound = nullptr;
        isBoundFlag = false;
        ++unbinds;
    }
    bool isBound() const override { return isBoundFlag; }
    // No legacy protocol interceptor is supplied.
    kelm::RequestInterceptor* legacyProtocol() const override { return nullptr; }

    // QPointer becomes null if the frame is destroyed, so bound never dangles.
    QPointer<QWebFrame> bound;
    bool isBoundFlag = false;
    int searches = 0;
    int binds = 0;
    int unbinds = 0;
};

} // namespace

class TestGameHost : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    QString m_ui;     // web-UI origin
    QString m_portal; // the portal, another host of the same server

    // Port 0 makes the OS pick a free port; the server is destroyed on return, so connections to
    // that port are refused at once and a load fails fast.
    static int closedPort()
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    // The spy is made before navigate so that an early gameLoaded is not missed; the result is
    // true only if the signal arrives within 10 s and its first argument equals expectOk.
    bool load(GameHost& host, const QString& url, bool expectOk = true)
    {
        QSignalSpy loaded(&host, &GameHost::gameLoaded);
        host.navigate(url);
        return loaded.wait(10000) && loaded.first().first().toBool() == expectOk;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        m_ui = m_backend.baseUrl();
        // Same port as the web-UI origin but a different host name, so the host treats it as
        // another site.
        m_portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"webUiOrigin", m_ui}, {"portalLoginGameUrl", m_portal + "/login-game"}}));
        QVERIFY(m_backend.page("/clientui/kt/home.html", "<html><body>home</body></html>"));
        QVERIFY(m_backend.page("/clientui/kt/cloud.html", "<html><body>cloud</body></html>"));
    }

    // Each case sees only its own requests in the backend log.
    void init() { m_backend.clearLog(); }

    // The rows show that t, a millisecond timestamp, always comes first, and any query is appended
    // after it with an ampersand.
    void pageUrls_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("no query") << "home.html"
                                  << ""
                                  << "/clientui/kt/home\\.html\\?t=(\\d+)$";
        QTest::newRow("query") << "home.html"
                               << "lang=vi"
                               << "/clientui/kt/home\\.html\\?t=(\\d+)&lang=vi$";
        QTest::newRow("two items") << "cloud.html"
                                   << "a=1&b=2"
                                   << "/clientui/kt/cloud\\.html\\?t=(\\d+)&a=1&b=2$";
    }
    void pageUrls()
    {
        QFETCH(QString, page);
        QFETCH(QString, query);
        QFETCH(QString, pattern);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString url = GameHost::uiPageUrl(page, query);
        const QRegularExpressionMatch m =
            QRegularExpression("^" + QRegularExpression::escape(m_ui) + pattern).match(url);
        QVERIFY2(m.hasMatch(), qPrintable(url));
        // The timestamp is at least the time taken just before the call, so it is the current time
        // in milliseconds since the epoch.
        QVERIFY(m.captured(1).toLongLong() >= before);
        QCOMPARE(GameHost::uiBaseUrl(), m_ui + "/clientui/kt/");
        QCOMPARE(GameHost::loginScriptUrl(), m_ui + "/clientui/kt/js/vollologin.js");
    }

    void cookiesSetExportedAndReset()
    {
        GameHost host(nullptr, false);
        kelmtest::MessageCapture log;
        // Entries with an empty name ("=x") or no '=' ("b") are dropped; a value is split at the
        // first '=', so "c=v=w" gives value "v=w"; "d=" is kept with an empty value.
        host.setCookies({"a=1", "=x", "b", "c=v=w", "d="}, "127.0.0.1");
        const QUrl portal(m_portal + "/play");
        QStringList got = host.exportCookies(portal);
        got.sort();
        QCOMPARE(got, (QStringList{"a=1", "c=v=w", "d="}));
        QCOMPARE(host.cookiesForUrl(portal).value("c"), QStringLiteral("v=w"));
        // An empty URL or another host gets none of the cookies set for 127.0.0.1.
        QVERIFY(host.exportCookies(QUrl()).isEmpty());
        QVERIFY(host.exportCookies(QUrl("http://elsewhere.test/")).isEmpty());

        // The portal's own Set-Cookie lands in the same jar and goes back with
        // the next request.
        QVERIFY(m_backend.page("/setcookie", "<html>c</html>", 200,
                               {{"Set-Cookie", QJsonArray{"sid=s1; Path=/", "lang=vi; Path=/"}}}));
        QVERIFY(m_backend.page("/echo", "<html>e</html>"));
        QVERIFY(load(host, m_portal + "/setcookie"));
        QCOMPARE(host.cookiesForUrl(portal).value("sid"), QStringLiteral("s1"));
        // Five cookies: a, c and d set by hand plus sid and lang from the Set-Cookie headers.
        QCOMPARE(host.allCookies().size(), 5);
        QVERIFY(load(host, m_portal + "/echo"));
        // The backend records each request's headers; the Cookie header must carry both the
        // server's cookie and the hand-set one.
        const QString sent =
            m_backend.httpRequests("/echo").last().value("headers").toObject().value("Cookie").toString();
        QVERIFY2(sent.contains("sid=s1") && sent.contains("a=1"), qPrintable(sent));

        // Resetting gives an empty jar that setCookies fills again as usual.
        host.resetCookieJar();
        QVERIFY(host.allCookies().isEmpty());
        QVERIFY(host.exportCookies(portal).isEmpty());
        host.setCookies({"n=2"}, "127.0.0.1");
        QCOMPARE(host.allCookies().size(), 1);
        // A jar that is not the host's own is never read.
        host.networkManager()->setCookieJar(new QNetworkCookieJar);
        QVERIFY(host.allCookies().isEmpty());
    }

    // Only web-UI pages are reloaded: one failed navigation there gives three gameLoaded(false)
    // signals, the first load plus two reloads, while a portal page gives one.
    void autoReload_data()
    {
        QTest::addColumn<bool>("webUi");
        QTest::addColumn<int>("loads");
        QTest::newRow("web-UI page: two reloads") << true << 3;
        QTest::newRow("portal page: none") << false << 1;
    }
    void autoReload()
    {
        QFETCH(bool, webUi);
        QFETCH(int, loads);
        GameHost host(nullptr, false);
        GameHost::Timing t;
        // Short delays so both reloads happen well within the wait.
        t.firstReloadMs = 20;
        t.secondReloadMs = 40;
        host.setTiming(t);
        kelmtest::MessageCapture log;
        // Nothing listens there: every load fails at once. The web-UI host is
        // known by its name, whatever the port.
        const QString broken = QStringLiteral("%1://%2:%3/clientui/kt/broken.html")
                                   .arg(webUi ? "https" : "http", webUi ? "localhost" : "127.0.0.1")
                                   .arg(closedPort());
        QSignalSpy loaded(&host, &GameHost::gameLoaded);
        host.navigate(broken);
        // Waits up to 10 s for the expected number of failed loads.
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), loads, 10000);
        for (const auto& args : loaded)
            QVERIFY(!args.first().toBool());
        // Scheduling happens inside loadFinished: after the last failure no
        // further reload is pending.
        QCOMPARE(log.count("[webload] auto-reload lan"), loads - 1);
        if (!webUi)
            return;
        QVERIFY(log.count("[webload] auto-reload lan 1 sau"));
        // The second reload's line ends with its delay and the failed URL.
        QVERIFY(log.find("[webload] auto-reload lan 2 sau").endsWith("ms, load hong: " + broken));

        // A successful load resets the count: the next failures reload again.
        QVERIFY(load(host, m_ui + "/clientui/kt/home.html"));
        loaded.clear();
        host.navigate(broken);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 3, 10000);
        QCOMPARE(log.count("[webload] auto-reload lan 1 sau"), 2);
    }

    void reloadOvertakenByNewNavigationIsDropped()
    {
        GameHost host(nullptr, false);
        GameHost::Timing t;
        // Long enough that the new navigation always comes first.
        t.firstReloadMs = 3000;
        host.setTiming(t);
        kelmtest::MessageCapture log;
        QVERIFY(load(host, QStringLiteral("https://localhost:%1/clientui/kt/broken.html").arg(closedPort()),
                     false));
        QVERIFY(load(host, m_ui + "/clientui/kt/home.html"));
        // The long timeout covers the 3000 ms delay; when the timer fires, the reload is dropped
        // with a log line instead of running.
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[webload] bo auto-reload"), 60000);
        QVERIFY(
            log.find("[webload] bo auto-reload").endsWith("- da co dieu huong moi chen vao trong luc cho"));
        // Only the one reload scheduled after the failure was ever logged.
        QCOMPARE(log.count("[webload] auto-reload lan"), 1);
    }

    // With a quiet time of 30000 ms two quick loads reuse one connection; with 0 any gap counts as
    // quiet, so pooled connections are cleared before the second load.
    void connectionCacheClearedAfterQuietSpell_data()
    {
        QTest::addColumn<int>("quietMs");
        QTest::addColumn<bool>("reused");
        QTest::newRow("burst keeps connections") << 30000 << true;
        QTest::newRow("after a quiet spell") << 0 << false;
    }
    void connectionCacheClearedAfterQuietSpell()
    {
        QFETCH(int, quietMs);
        QFETCH(bool, reused);
        // The backend keeps connections open only while keep-alive is on; it is switched off again
        // before the checks so later cases are unaffected.
        QVERIFY(m_backend.keepAlive(true));
        GameHost host(nullptr, false);
        GameHost::Timing t;
        t.connectionQuietMs = quietMs;
        host.setTiming(t);
        QVERIFY(load(host, GameHost::uiPageUrl("home.html", "")));
        QVERIFY(load(host, GameHost::uiPageUrl("cloud.html", "")));
        QVERIFY(m_backend.keepAlive(false));
        // conn identifies the TCP connection that carried each request, so equal values mean the
        // connection was reused.
        const int first = m_backend.httpRequests("/clientui/kt/home.html").last().value("conn").toInt();
        const int second = m_backend.httpRequests("/clientui/kt/cloud.html").last().value("conn").toInt();
        QCOMPARE(first == second, reused);
    }

    // The rows show that the script is added only when the URL path is exactly /login-game, with
    // or without a query; a longer path, or the login URL placed inside another page's query, does
    // not count.
    void loginHelper_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("injected");
        QTest::newRow("login page") << "/login-game" << true;
        QTest::newRow("login page, query") << "/login-game?next=1" << true;
        QTest::newRow("other path, login url in query") << "/play?back=%1/login-game" << false;
        QTest::newRow("longer path") << "/login-game-old" << false;
    }
    void loginHelper()
    {
        QFETCH(QString, path);
        QFETCH(bool, injected);
        GameHost host(nullptr, false);
        // Only the third row contains %1, where the portal URL is put into the query.
        const QString p = path.arg(m_portal);
        // The backend serves the path alone, without its query.
        const QString route = QUrl(m_portal + p).path();
        QVERIFY(m_backend.page(route, "<html><head></head><body>login</body></html>"));
        // Each run of the script increments a page-level counter, so the tests can count
        // executions.
        QVERIFY(m_backend.page("/clientui/kt/js/vollologin.js", "window.__vlRuns=(window.__vlRuns||0)+1;",
                               200, {}, "application/javascript"));
        kelmtest::MessageCapture log;
        // A quote and a closing script tag check that the prefill reaches the page unchanged; it
        // is read back exactly below.
        host.setLoginPrefill(QStringLiteral("al\"ice</script>"));
        QVERIFY(load(host, m_portal + p));
        QWebFrame* f = host.mainFrame();
        // __zvvl is 1 only on pages where the helper was added.
        QCOMPARE(f->evaluateJavaScript("window.__zvvl").toInt(), injected ? 1 : 0);
        if (!injected) {
            QCOMPARE(log.count("[vl] them script"), 0);
            return;
        }
        QCOMPARE(f->evaluateJavaScript("window.__zvu").toString(), QStringLiteral("al\"ice</script>"));
        QVERIFY(log.count("[vl] them script phu vao man dang nhap (src) +prefill"));
        // Without a prefetched script the page loads it from its URL.
        QTRY_COMPARE(f->evaluateJavaScript("window.__vlRuns").toInt(), 1);
    }

    void prefetchedLoginScriptAndOneShotPrefill()
    {
        GameHost host(nullptr, false);
        QVERIFY(m_backend.page("/login-game", "<html><body>login</body></html>"));
        QVERIFY(m_backend.page("/clientui/kt/js/vollologin.js", "window.__vlRuns=(window.__vlRuns||0)+1;",
                               200, {}, "application/javascript"));
        kelmtest::MessageCapture log;
        // Zero retries: a single fetch, which succeeds here.
        host.prefetchLoginScript(0);
        // 39 bytes is the length of the counter script served above.
        QTRY_VERIFY2(log.count("[vl] prefetch vollologin.js xong, 39 bytes"),
                     qPrintable(log.lines().join("\n")));
        host.setLoginPrefill("bob");
        QVERIFY(load(host, m_portal + "/login-game"));
        QWebFrame* f = host.mainFrame();
        QCOMPARE(f->evaluateJavaScript("window.__vlRuns").toInt(), 1);
        QCOMPARE(f->evaluateJavaScript("window.__zvu").toString(), QStringLiteral("bob"));
        // With a prefetched copy the script is inlined rather than loaded from its URL.
        QVERIFY(log.count("[vl] them script phu vao man dang nhap (cached) +prefill"));
        // The page flag keeps a second injection in the same page from running.
        emit host.view()->loadFinished(true);
        QCOMPARE(f->evaluateJavaScript("window.__vlRuns").toInt(), 1);
        QCOMPARE(log.count("[vl] them script phu vao man dang nhap (cached)"), 2);
        // A new load runs the script afresh, without the prefill.
        QVERIFY(load(host, m_portal + "/login-game"));
        QCOMPARE(host.mainFrame()->evaluateJavaScript("window.__vlRuns").toInt(), 1);
        QVERIFY(host.mainFrame()->evaluateJavaScript("window.__zvu").isNull());
    }

    void loginScriptPrefetchRetries()
    {
        GameHost host(nullptr, false);
        GameHost::Timing t;
        t.loginScriptRetryMs = 10;
        host.setTiming(t);
        QVERIFY(m_backend.page("/clientui/kt/js/vollologin.js", "", 404));
        kelmtest::MessageCapture log;
        // Two retries mean three attempts in all; with a 404 each one fails and is logged.
        host.prefetchLoginScript(2);
        // Waits for the third attempt, the one logged with a count of 0.
        QTRY_VERIFY(log.count("- con lai 0"));
        QCOMPARE(log.count("[vl] prefetch chua duoc (status 404"), 3);
        QCOMPARE(m_backend.httpRequests("/clientui/kt/js/vollologin.js").size(), 3);
    }

    void prewarmFetchesTheThreeAssets()
    {
        GameHost host(nullptr, false);
        for (const char* p :
             {"/clientui/kt/js/zvbridge.js", "/clientui/kt/js/i18n.js", "/clientui/kt/css/kt.css"})
            QVERIFY(m_backend.page(p, "x"));
        QVERIFY(m_backend.page("/clientui/kt/home.html", "<html><body>home</body></html>"));
        kelmtest::MessageCapture log;
        host.prewarm();
        QVERIFY(log.count("[prewarm] ham nong ket noi + asset clientui"));
        // The first page, right after, keeps the warm connections: the fetches go out.
        host.navigate(m_ui + "/clientui/kt/home.html");
        // Three prewarmed assets plus the page make four requests; i18n.js is fetched once.
        QTRY_COMPARE(m_backend.httpRequests().size(), 4);
        QCOMPARE(m_backend.httpRequests("/clientui/kt/js/i18n.js").size(), 1);
    }

    void channelRebindsAfterEveryLoad()
    {
        GameHost host(nullptr, false);
        GameHost::Timing t;
        // A 5 ms retry keeps the 15 further searches well within QTRY's timeout.
        t.bindRetryMs = 5;
        host.setTiming(t);
        RecordingBinder binder;
        host.setGameRequestInterceptor(&binder);
        // The movie sits in an iframe, so the bound frame must be that child rather than the main
        // frame.
        QVERIFY(m_backend.page("/play", "<html><body><iframe src='/frame'></iframe></body></html>"));
        // The made-up MIME type keeps any plugin from loading while the embed stays in the DOM.
        QVERIFY(m_backend.page("/frame",
                               "<html><body><embed src='/game/Loading.swf' type='application/x-kelm-none'>"
                               "</body></html>"));
        QVERIFY(load(host, m_portal + "/play"));
        QCOMPARE(binder.binds, 1);
        QVERIFY(binder.bound && binder.bound != host.mainFrame());
        QVERIFY(!binder.bound->findFirstElement("embed").isNull());
        // Loading again unbinds the old frame before binding the new one.
        QVERIFY(load(host, m_portal + "/play"));
        QCOMPARE(binder.unbinds, 1);
        QCOMPARE(binder.binds, 2);

        // A page without the movie: one try now and 15 more, then nothing.
        QVERIFY(m_backend.page("/nomovie", "<html><body>none</body></html>"));
        // The nomovie page has no child frames, so each search is one locateGameFrame call.
        binder.searches = 0;
        QVERIFY(load(host, m_portal + "/nomovie"));
        QCOMPARE(binder.unbinds, 2);
        // One search right after the load plus 15 retries gives 16.
        QTRY_COMPARE(binder.searches, 16);
        // Waiting longer shows that no 17th search follows.
        QTest::qWait(50);
        QCOMPARE(binder.searches, 16);

        // Detached, the host binds nothing.
        host.setGameRequestInterceptor(nullptr);
        QVERIFY(load(host, m_portal + "/play"));
        QCOMPARE(binder.binds, 2);
    }

    void zoomFollowsEveryLoad()
    {
        GameHost host(nullptr, false);
        host.setZoom(0.8);
        QCOMPARE(float(host.view()->zoomFactor()), 0.8f);
        // Zero and negative factors are ignored, so the zoom stays at 0.8.
        host.setZoom(0);
        host.setZoom(-1);
        QCOMPARE(host.zoom(), 0.8);
        // The view's zoom is changed directly, then a load must set it back to the host's 0.8.
        host.view()->setZoomFactor(1.0);
        QVERIFY(load(host, GameHost::uiPageUrl("home.html", "")));
        QCOMPARE(float(host.view()->zoomFactor()), 0.8f);
    }

    void foldersAndCacheOnlyInTheMainInstance()
    {
        const QString storage =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/webstorage");
        const QString cache =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/webhttp");
        QDir(storage).removeRecursively();
        QDir(cache).removeRecursively();
        {
            GameHost clone(nullptr, true);
            // The clone has no HTTP cache and creates neither folder, even after a load.
            QVERIFY(!clone.networkManager()->cache());
            QVERIFY(load(clone, GameHost::uiPageUrl("home.html", "")));
            QVERIFY(!QFileInfo::exists(storage));
            QVERIFY(!QFileInfo::exists(cache));
        }
        GameHost main(nullptr, false);
        auto* disk = qobject_cast<QNetworkDiskCache*>(main.networkManager()->cache());
        QVERIFY(disk);
        // The main instance uses a disk cache of 67108864 bytes (64 × 1024 × 1024) in the cache
        // location's webhttp folder and creates the webstorage folder.
        QCOMPARE(disk->maximumCacheSize(), qint64(67108864));
        QCOMPARE(QDir(disk->cacheDirectory()).absolutePath(), QDir(cache).absolutePath());
        QVERIFY(QFileInfo(storage).isDir());
        // Only the web-UI origin counts as a backend host; the portal on the same port does not,
        // since its host name differs.
        QVERIFY(main.networkManager()->isBackendHost(QUrl(m_ui)));
        QVERIFY(!main.networkManager()->isBackendHost(QUrl(m_portal)));
    }
};

QTEST_MAIN(TestGameHost)
#include "test_gamehost.moc"
