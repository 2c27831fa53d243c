/*
 * Tests the web-window manager against a local backend whose CA is trusted and whose address is
 * set as the web-UI origin. Each page served is kPage, which pushes every bridge answer into
 * `answers` and every pushed packet into `packets`, so tests read results back through JavaScript.
 * Each test parents a manager to a local QWidget, opens windows by key, waits for `loaded`, then
 * checks entries, titles, routers and window lifetime. `init` resets the language before each
 * test, because one test switches it.
 */
#include "../support/localbackend.h"
#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/i18n.h"
#include "features/webwindowmanager.h"

#include <QSignalSpy>
#include <QWebFrame>
#include <QtTest>

using kelm::WebWindowManager;

namespace {

// Records the answers and events the page gets.
const QByteArray kPage = "<html><head><script>window.answers=[];window.packets=[];"
                         "window.__zvResolve=function(e){answers.push(JSON.stringify(e));};"
                         "window.__zvOnNativePacket=function(p){packets.push(JSON.stringify(p));};"
                         "</script></head><body>page</body></html>";

// Runs the script in the main frame of the window's page and returns its value, used both to call
// `zvNative` and to read the recording arrays.
QVariant js(kelm::WebWindow* w, const QString& script)
{
    return w->view()->page()->mainFrame()->evaluateJavaScript(script);
}

// True only if `loaded` fires within ten seconds and its first argument is true, so a failed load
// fails the test as well.
bool waitLoaded(kelm::WebWindow* w)
{
    QSignalSpy spy(w, &kelm::WebWindow::loaded);
    return spy.wait(10000) && spy.first().first().toBool();
}

} // namespace

class TestWebWindows : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        // The bridge compares each page's origin with this; `foreignPageGetsNoMethods` swaps it
        // and then restores it.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        QVERIFY(m_backend.page("/clientui/kt/wbconfig.html", kPage));
        QVERIFY(m_backend.page("/clientui/kt/loginclone.html", kPage));
        QVERIFY(m_backend.page("/foreign.html", kPage));
    }
    void init() { kelm::i18n::setLanguage("vi"); }

    void openTwiceGivesOneWindow()
    {
        QWidget main;
        WebWindowManager windows(&main);
        int installed = 0;
        // Counts router installs: reopening must reuse the window, so the count stays at 1.
        windows.setRouterInstaller([&](kelm::BridgeRouter&) { ++installed; });
        windows.openBossConfig();
        kelm::WebWindow* w = windows.entry("bossConfig").window;
        QVERIFY(w);
        QVERIFY(waitLoaded(w));
        QCOMPARE(w->windowTitle(), kelm::i18n::tr("win.bossConfig"));
        QCOMPARE(w->size(), QSize(640, 720));
        QCOMPARE(w->parent(), &main);
        // A custom title that survives the second open shows the existing window was kept and not
        // rebuilt or retitled.
        w->setWindowTitle("changed");
        windows.openBossConfig();
        QCOMPARE(windows.entry("bossConfig").window.data(), w);
        QCOMPARE(w->windowTitle(), QStringLiteral("changed"));
        QCOMPARE(installed, 1);
        QVERIFY(windows.isOpen("bossConfig"));
        QVERIFY(!windows.isOpen("autoClone"));
    }

    void closeFromThePageAndReopen()
    {
        QWidget main;
        WebWindowManager windows(&main);
        windows.openAutoClone();
        QPointer<kelm::WebWindow> w = windows.entry("autoClone").window.data();
        QVERIFY(waitLoaded(w));
        // Synchronous: the page has its answer before the window goes.
        const QString answer = js(w, "zvNative.invokeSync('win.close','{}')").toString();
        QCOMPARE(QJsonDocument::fromJson(answer.toUtf8()).object(),
                 QJsonObject({{"id", ""}, {"ok", true}, {"result", QJsonObject{{"closed", true}}}}));
        // Closed but not yet deleted: not open any more, a request builds a new window.
        QVERIFY(!windows.isOpen("autoClone"));
        windows.openAutoClone();
        QPointer<kelm::WebWindow> second = windows.entry("autoClone").window.data();
        QVERIFY(second && second != w);
        // Polls until the deferred deletion of the first window has run.
        QTRY_VERIFY(w.isNull());
        QVERIFY(windows.isOpen("autoClone"));
        // The window of the entry goes: its entry goes with it.
        second->close();
        QTRY_VERIFY(second.isNull());
        QVERIFY(!windows.isOpen("autoClone"));
    }

    void windowsAreIsolated()
    {
        QWidget main;
        WebWindowManager windows(&main);
        windows.setRouterInstaller([](kelm::BridgeRouter& r) {
            kelm::bridge::MethodSpec echo;
            echo.name = "echo";
            echo.handler = [](const QJsonObject& a, const std::shared_ptr<kelm::bridge::Responder>& resp) {
                resp->ok(a);
            };
            r.registerMethod(echo);
        });
        windows.openBossConfig();
        kelm::WebWindow* a = windows.entry("bossConfig").window;
        QVERIFY(waitLoaded(a));
        windows.openAutoClone();
        kelm::WebWindow* b = windows.entry("autoClone").window;
        QVERIFY(waitLoaded(b));
        // An echo from window a under id `c1` must land only in a's `answers`.
        js(a, "zvNative.invoke('c1','echo','{\"from\":\"a\"}')");
        QTRY_COMPARE(js(a, "answers.length").toInt(), 1);
        // Gives a stray answer 50 ms to reach b before asserting that b got none.
        QTest::qWait(50);
        QCOMPARE(js(b, "answers.length").toInt(), 0);
        // Events reach every window; titles follow the language.
        windows.emitToAll("ui:language", QJsonObject{{"lang", "en"}});
        QTRY_COMPARE(js(a, "packets.length").toInt(), 1);
        QTRY_COMPARE(js(b, "packets.length").toInt(), 1);
        kelm::i18n::setLanguage("en");
        windows.retranslate();
        QCOMPARE(a->windowTitle(), kelm::i18n::tr("win.bossConfig"));
        QCOMPARE(b->windowTitle(), kelm::i18n::tr("win.autoClone"));
        // Each window gets its own router, which is why the echo in a could not answer b.
        QVERIFY(windows.entry("bossConfig").router != windows.entry("autoClone").router);
    }

    void foreignPageGetsNoMethods()
    {
        // The web-UI origin names another port than the page's.
        QUrl other(m_backend.baseUrl());
        // Port 1 makes the configured origin differ from the page's by port alone.
        other.setPort(1);
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", other.toString()}}));
        QWidget main;
        WebWindowManager windows(&main);
        windows.open("x", "t", m_backend.url("/foreign.html").toString(), QSize(100, 100));
        kelm::WebWindow* w = windows.entry("x").window;
        QVERIFY(waitLoaded(w));
        const QString answer = js(w, "zvNative.invokeSync('win.close','{}')").toString();
        // Restored before the assertion, since a failing QVERIFY2 returns and would leave the
        // wrong origin for later tests.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        QVERIFY2(answer.contains("E_DENIED"), qPrintable(answer));
        // The denied `win.close` leaves the window open.
        QVERIFY(windows.isOpen("x"));
    }

    // The window still loads its page when the manager goes: it dies without
    // telling anyone that its load ended.
    void destroyingTheManagerDeletesItsWindows()
    {
        // The first request for the page hangs for 5 s, so the window is still loading when the
        // manager goes out of scope.
        QVERIFY(m_backend.fault("hang",
                                {{"path", "/clientui/kt/wbconfig.html"}, {"count", 1}, {"delayMs", 5000}}));
        QWidget main;
        QPointer<kelm::WebWindow> w;
        bool dying = false;
        int loadedWhileDying = 0;
        {
            WebWindowManager windows(&main);
            windows.openBossConfig();
            w = windows.entry("bossConfig").window.data();
            QVERIFY(w);
            // Counts `loaded` emissions only once `dying` is set, that is, during teardown.
            connect(w, &kelm::WebWindow::loaded, this, [&] { loadedWhileDying += dying; });
            // Waits until the backend has seen the request, so the load is really in flight.
            QTRY_VERIFY(!m_backend.httpRequests("/clientui/kt/wbconfig.html").isEmpty());
            dying = true;
        }
        // The manager's destruction deleted its window, and it never emitted `loaded`.
        QVERIFY(w.isNull());
        QCOMPARE(loadedWhileDying, 0);
    }
};

QTEST_MAIN(TestWebWindows)
#include "test_webwindows.moc"
