/*
 * Runs StartupCoordinator against a local HTTP backend and a real game view. It checks that a home
 * page that never finishes loading is retried three times before the S1003 error and retry button
 * appear. It also checks that a failed load reveals nothing, and that later reveals never start
 * the modules or the resource download again. Each test builds a Flow, which wires the
 * coordinator's navigation callbacks to a GameHost and connects the host's gameLoaded signal and
 * the splash retry button to the coordinator. initTestCase publishes one resource and the home
 * page; init clears faults, the request log and the downloaded file before every test.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/moduleregistry.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/splashscreen.h"
#include "game/startupcoordinator.h"
#include "net/resourcemanager.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

using kelm::StartupCoordinator;

namespace {

// Module whose start only increments a counter owned by its creator, so a test can see how many
// times the registry started its modules; every other hook does nothing.
class CountingModule : public kelm::Module
{
public:
    explicit CountingModule(int* starts) : m_starts(starts) {}
    QString name() const override { return QStringLiteral("counting"); }
    QString displayName() const override { return name(); }
    QString version() const override { return QStringLiteral("1"); }
    void attach(kelm::ModuleContext&) override {}
    void start() override { ++*m_starts; }
    void stop() override {}
    void detach() override {}

private:
    int* m_starts;
};

} // namespace

class TestStartupCoordinator : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    // A watchdog interval no test run reaches.
    static constexpr int kNever = 3600000;

    // The flow as the application builds it, on a real game view.
    struct Flow
    {
        // Declared first because members are built in declaration order and both the window and
        // the coordinator take the host's address.
        kelm::GameHost host{nullptr, false};
        kelm::MainWindow window{&host};
        QNetworkAccessManager nam;
        kelm::ResourceManager resources{&nam};
        kelm::ModuleContext context;
        // The registry takes the context's address, so the context must be declared above it.
        kelm::ModuleRegistry modules{&context};
        // Last page name passed to navigate, which currentPage hands back to the coordinator.
        QString page;
        int moduleStarts = 0;
        // Created in the constructor body, once every member it points at exists.
        std::unique_ptr<StartupCoordinator> startup;

        Flow()
        {
            kelm::ModuleList list;
            list.push_back(std::make_unique<CountingModule>(&moduleStarts));
            modules.attachModules(std::move(list));
            StartupCoordinator::Navigation nav;
            // Stores the page name before navigating, so currentPage reports the page the
            // coordinator last asked for even while it is still loading; the third argument is not
            // used here.
            nav.navigate = [this](const QString& name, const QString& query, bool) {
                page = name;
                host.navigate(kelm::GameHost::uiPageUrl(name, query));
            };
            nav.currentPage = [this] { return page; };
            startup.reset(new StartupCoordinator(nav, &window, &host, nullptr, &modules, &resources));
            // Default timeouts for tests that set none of their own; the test that fires the
            // watchdog by hand replaces them with kNever.
            startup->setTimeouts(300, 200);
            // Page loads reach the coordinator only through this connection.
            QObject::connect(&host, &kelm::GameHost::gameLoaded, startup.get(),
                             &StartupCoordinator::onScreenLoaded);
            // Clicking retry restarts the whole sequence, which the first test sees as the
            // automatic retry count dropping back to zero.
            QObject::connect(window.splash(), &kelm::SplashScreen::retryRequested, startup.get(),
                             &StartupCoordinator::restart);
        }
        QString splashText() const { return window.splash()->statusLabel()->text(); }
        // True once the window's page stack shows the game view instead of the splash.
        bool showsView() const { return window.pages()->currentWidget() == host.view(); }
    };

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        const QByteArray res = "resource bytes";
        QVERIFY(m_backend.routeBytes("GET", "/res/a.bin", res));
        // The resource list entry carries the MD5 of exactly the bytes the backend serves, so a
        // finished download matches its hash.
        const QJsonObject entry{
            {"name", "a.bin"},
            {"url", m_backend.httpBaseUrl() + "/res/a.bin"},
            {"hash", QString(QCryptographicHash::hash(res, QCryptographicHash::Md5).toHex())}};
        // Points the web UI at the backend and lists the single resource; every Flow built later
        // reads these settings.
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"webUiOrigin", m_backend.baseUrl()}, {"resourceList", QJsonArray{entry}}}));
        QVERIFY(m_backend.page("/clientui/kt/home.html", "<html><body>home</body></html>"));
        // Splash text is compared through tr, so it follows the language set here.
        kelm::i18n::setLanguage("vi");
    }

    void init()
    {
        m_backend.clearFaults();
        m_backend.clearLog();
        // Deleting the downloaded file makes each test fetch a.bin again, which
        // servicesStartOnceAcrossReveals counts.
        QFile::remove(kelm::ResourceManager::resourcePath("a.bin"));
    }

    // The watchdog is fired by hand once the backend has seen the attempt's
    // request, so every attempt is counted however slow the machine.
    void neverLoadingPageRetriesThenShowsS1003()
    {
        // With keep-alive on, the client could reuse a connection, so four distinct connection ids
        // below show that each attempt opened its own.
        QVERIFY(m_backend.keepAlive(true));
        // The home page would answer only after 300 s, far past any wait here, so no attempt loads
        // by itself.
        QVERIFY(m_backend.fault("hang", {{"path", "/clientui/kt/home.html"}, {"delayMs", 300000}}));
        Flow f;
        // Neither timer fires during the test; the loop below calls onWatchdogTimeout instead.
        f.startup->setTimeouts(kNever, kNever);
        kelmtest::MessageCapture log;
        f.startup->begin(kNever);
        QCOMPARE(f.splashText(), kelm::i18n::tr("splash.loading"));
        // Waits until the backend has seen request number seen, then fires the watchdog. From 0
        // this covers the first attempt plus three automatic retries, and the fourth firing shows
        // the error. From 4 the requests counted run from 5 to 8.
        const auto attempts = [&](int from) {
            for (int seen = from + 1; seen <= from + 4; ++seen) {
                QTRY_COMPARE_WITH_TIMEOUT(m_backend.httpRequests("/clientui/kt/home.html").size(), seen,
                                          60000);
                f.startup->onWatchdogTimeout();
            }
        };
        attempts(0);
        QVERIFY(f.window.splash()->retryButton()->isVisibleTo(f.window.splash()));
        QCOMPARE(f.splashText(), kelm::ErrorCatalog::userMessage("S1003"));
        // Each of the three automatic retries logs its own number exactly once.
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(log.count(QStringLiteral("-> TU DONG THU LAI lan %1 / 3").arg(i)), 1);
        // Four firings happen but only three log this line; the give-up line is counted
        // separately.
        QCOMPARE(log.count("[startup][S1003] watchdog het gio, CHUA reveal. elapsed="), 3);
        QVERIFY(log.find("[startup][S1003] watchdog").contains("ms | page= \"home.html\""));
        QCOMPARE(log.count("[startup][S1003] het 3 lan tu dong thu lai van CHUA reveal -> hien loi."), 1);
        QVERIFY(!f.startup->revealed());
        QVERIFY(!f.showsView());

        // Four attempts, each on a connection of its own.
        QList<int> conns;
        for (const QJsonObject& r : m_backend.httpRequests("/clientui/kt/home.html"))
            conns << r.value("conn").toInt();
        QCOMPARE(conns.size(), 4);
        QCOMPARE(QSet<int>(conns.begin(), conns.end()).size(), 4);

        // Retry runs the whole sequence again.
        f.window.splash()->retryButton()->click();
        // restart zeroes the automatic retry count before its first attempt.
        QCOMPARE(f.startup->automaticRetries(), 0);
        attempts(4);
        // The capture holds both runs, so the give-up line and the last-retry line each count two.
        QCOMPARE(log.count("lan tu dong thu lai van CHUA reveal -> hien loi."), 2);
        QCOMPARE(log.count("-> TU DONG THU LAI lan 3 / 3"), 2);
        QCOMPARE(m_backend.httpRequests("/clientui/kt/home.html").size(), 8);
        QVERIFY(m_backend.keepAlive(false));

        // A late load after the error still reveals and starts the services.
        m_backend.clearFaults();
        // With the hang fault cleared the page loads, and gameLoaded still reaches onScreenLoaded,
        // so the view is revealed after S1003 and the module starts exactly once.
        QSignalSpy loaded(&f.host, &kelm::GameHost::gameLoaded);
        f.host.navigate(kelm::GameHost::uiPageUrl("home.html", ""));
        QVERIFY(loaded.wait(60000));
        QVERIFY(f.startup->revealed());
        QVERIFY(f.showsView());
        QCOMPARE(f.moduleStarts, 1);
    }

    // The watchdog's own timer: a page that never loads ends in S1003 after
    // the first attempt and three automatic retries.
    void watchdogTimerRetriesThenShowsS1003()
    {
        QVERIFY(m_backend.fault("hang", {{"path", "/clientui/kt/home.html"}, {"delayMs", 300000}}));
        Flow f;
        kelmtest::MessageCapture log;
        // With a 300 ms interval the coordinator's own timer drives all four attempts; the test
        // only waits for the retry button.
        f.startup->begin(300);
        QTRY_VERIFY_WITH_TIMEOUT(f.window.splash()->retryButton()->isVisibleTo(f.window.splash()), 60000);
        QCOMPARE(f.splashText(), kelm::ErrorCatalog::userMessage("S1003"));
        QCOMPARE(log.count("[startup][S1003] watchdog het gio, CHUA reveal. elapsed="), 3);
        QCOMPARE(log.count("[startup][S1003] het 3 lan tu dong thu lai van CHUA reveal -> hien loi."), 1);
        QVERIFY(!f.startup->revealed());
    }

    // A load reported as failed reveals nothing and starts no module, and the watchdog intervals
    // here are too long to fire during the test.
    void failedLoadLeavesTheWatchdogToDecide()
    {
        Flow f;
        f.startup->setTimeouts(100000, 100000);
        f.startup->begin(100000);
        f.startup->onScreenLoaded(false);
        QVERIFY(!f.startup->revealed());
        QVERIFY(!f.showsView());
        QCOMPARE(f.moduleStarts, 0);
    }

    void servicesStartOnceAcrossReveals()
    {
        Flow f;
        kelmtest::MessageCapture log;
        QSignalSpy ready(&f.resources, &kelm::ResourceManager::allResourcesReady);
        f.startup->begin(kNever);
        // The first load of home.html reveals the view and starts the services.
        QTRY_VERIFY_WITH_TIMEOUT(f.startup->revealed(), 60000);
        QVERIFY(f.showsView());
        QVERIFY(log.count("[startup] reveal webview sau"));
        // Readiness may already have been signalled before the spy could wait, so the count is
        // checked first; on failure the resource log lines are printed.
        QVERIFY2(ready.count() || ready.wait(60000), qPrintable(log.lines().filter("Resource").join("\n")));
        // Later pages reveal again but start nothing twice.
        for (int i = 0; i < 2; ++i) {
            // Shows the splash again, so showsView below proves a fresh reveal.
            f.window.showSplashStatus("x");
            QSignalSpy loaded(&f.host, &kelm::GameHost::gameLoaded);
            f.host.navigate(kelm::GameHost::uiPageUrl("home.html", ""));
            QVERIFY(loaded.wait(60000));
            QVERIFY(f.showsView());
        }
        // One reveal for the first load and one for each of the two later loads.
        QCOMPARE(log.count("[startup] reveal webview sau"), 3);
        QCOMPARE(f.moduleStarts, 1);
        QVERIFY(f.startup->servicesStarted());
        // a.bin was fetched only once, so the resource download did not run again.
        QCOMPARE(m_backend.httpRequests("/res/a.bin").size(), 1);
    }
};

QTEST_MAIN(TestStartupCoordinator)
#include "test_startupcoordinator.moc"
