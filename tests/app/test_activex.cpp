// The application's ActiveX road on the real services, with tarnax and the
// fake Flash control beside a private copy of the program, against the local
// backend: entering, leaving, a failed entry and an expired portal session.
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "app/application.h"
#include "app/owned.h"
#include "core/deployment.h"
#include "core/keyvaluestore.h"
#include "core/safeapplication.h"
#include "core/tarnax.h"
#include "features/accountcoordinator.h"
#include "features/menucontroller.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/startupcoordinator.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/platformnetworkmanager.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QNetworkCookieJar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

using kelm::Application;
using Nav = kelm::NavigationController;
namespace fake = kelm::fakeflash;

namespace {

// The message boxes shown now.
QList<QMessageBox*> openBoxes()
{
    // Only visible boxes count, so a box that is hidden but not yet deleted is left out.
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

// Writes game/flashMode into the persistent store, which the next Application reads at start; init
// resets it to "activex" before each test.
void storeFlashMode(const char* mode)
{
    kelm::KeyValueStore store;
    store.load();
    QVERIFY(store.setValue("game", "flashMode", QString::fromLatin1(mode)));
}

} // namespace

// Each test builds its own main-instance Application against the shared local backend, after init
// has cleared the fake control's failures and call log and the test network state.
class TestActiveX : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    // The page whose embed points at the loader movie; set once in initTestCase.
    QString m_play;

    // Started as a user finds it: the first web-UI page is shown.
    static bool shown(Application& app)
    {
        // Waits up to ten seconds for the start-up coordinator to report the first page revealed.
        app.start();
        return QTest::qWaitFor([&] { return app.startupCoordinator()->revealed(); }, 10000);
    }
    // game.enter's road.
    bool enter(Application& app, const QString& url)
    {
        // False when no navigator is set or when the navigator returns false for the URL.
        const auto& navigator = app.accountCoordinator()->activeXNavigation();
        return navigator && navigator(url);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(kelmtest::installTarnaxWithFakeControl());
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        const QString base = m_backend.baseUrl();
        // The web UI and the portal login share the local backend; the cookie domain localhost
        // matches the sid cookie set in enterAndLeave.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", base},
                                                                 {"portalLoginGameUrl", base + "/login-game"},
                                                                 {"portalCookieDomain", "localhost"}}));
        m_play = base + "/play";
        // /play carries the loader embed that entry resolves, and /plain has none, which drives
        // the failed-entry test. The two clientui pages are the screens that later navigations
        // show.
        QVERIFY(m_backend.page("/play", "<html><body><embed src='/cdn/Loading.swf?v=3'></body></html>"));
        QVERIFY(m_backend.page("/plain", "<html><body>no loader here</body></html>"));
        QVERIFY(m_backend.page("/login-game", "<html><body>login</body></html>"));
        QVERIFY(m_backend.page("/clientui/kt/serverlist.html", "<html><body>servers</body></html>"));
        QVERIFY(m_backend.page("/clientui/kt/home.html", "<html><body>home</body></html>"));
    }

    void init()
    {
        fake::clearFailures();
        fake::clearCalls();
        kelm::win32test::resetNetwork();
        storeFlashMode("activex");
    }

    void enterAndLeave()
    {
        {
            // This 125 percent size appears below as scale=1.25 on the LoadMovie URL.
            kelm::KeyValueStore store;
            store.load();
            QVERIFY(store.setValue("game", "sizePercent", 125));
        }
        kelmtest::MessageCapture log;
        Application app{kelm::CloneLaunchArgs()};
        QVERIFY(shown(app));
        QVERIFY(app.activeXWidget() && app.activeXSession());
        Nav* nav = app.navigation();
        kelm::MainWindow* window = app.mainWindow();
        // The ActiveX widget is already a page of the stack before any entry.
        QCOMPARE(window->pages()->indexOf(app.activeXWidget()) >= 0, true);
        // The portal's session goes with the entry into WinINet.
        QNetworkCookie sid("sid", "abc");
        // Its domain matches portalCookieDomain, so entering copies it to the WinINet store that
        // cookies() counts.
        sid.setDomain("localhost");
        QVERIFY(app.gameHost()->networkManager()->cookieJar()->insertCookie(sid));

        // Should see one change on entry, a second on leaving, and none for the later server-list
        // navigation.
        QSignalSpy modes(nav, &Nav::gameModeChanged);
        QVERIFY(enter(app, m_play));
        QTRY_COMPARE(int(nav->currentScreen()), int(Nav::GameAx));
        QCOMPARE(window->pages()->currentWidget(), app.activeXWidget());
        QCOMPARE(modes.size(), 1);
        QVERIFY(nav->gameMode());
        QCOMPARE(app.menuController()->currentScreen(), int(Nav::Game));
        QVERIFY(window->exitConfirmation());
        // The logged URL is the embed's relative src resolved against the backend origin.
        QCOMPARE(log.count("[tarnax] vao game: " + m_backend.baseUrl() + "/cdn/Loading.swf?v=3"), 1);
        // The stored game size reaches the movie; the portal cookie reached WinINet.
        QStringList loads;
        // rfind with position 0 is a prefix test, so only LoadMovie calls are kept.
        for (const std::string& call : fake::calls())
            if (call.rfind("LoadMovie", 0) == 0)
                loads << QString::fromStdString(call);
        // Entry appends native=1 and the stored size as a factor: 125 percent becomes scale=1.25.
        QCOMPARE(loads, QStringList{"LoadMovie 0 " + m_backend.baseUrl() +
                                    "/cdn/Loading.swf?v=3&native=1&scale=1.25"});
        QCOMPARE(int(kelm::win32test::cookies().size()), 1);
        QVERIFY(app.activeXWidget()->hasControl());

        // Leaving the ActiveX screen stops the session and shows the web view.
        nav->setGameMode(false);
        nav->navigate("home.html", QString(), true);
        QCOMPARE(window->pages()->currentWidget(), app.gameHost()->view());
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
        QVERIFY(kelm::win32test::cookies().empty());
        // Polled, because the control may be released after navigate returns.
        QTRY_VERIFY(!app.activeXWidget()->hasControl());
        QVERIFY(!window->exitConfirmation());
        // Another screen change after that touches nothing of the ActiveX road.
        nav->navigate("serverlist.html", QString(), true);
        QCOMPARE(window->pages()->currentWidget(), app.gameHost()->view());
        QCOMPARE(modes.size(), 2);
    }

    void npapiModeNeverTouchesTheControl()
    {
        // In npapi mode entry is refused before the control is ever called, so the fake logs no
        // calls and no request filter is left.
        storeFlashMode("npapi");
        Application app{kelm::CloneLaunchArgs()};
        QVERIFY(shown(app));
        QVERIFY(!enter(app, m_play));
        QVERIFY(!app.activeXWidget()->hasControl());
        QVERIFY(fake::calls().empty());
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
    }

    void controlThatCannotBeCreatedFallsBack()
    {
        // DoVerb fails with E_FAIL, so in-place activation fails during entry; enter must return
        // false, log once and leave no filter.
        fake::setFailure("DoVerb", E_FAIL);
        kelmtest::MessageCapture log;
        Application app{kelm::CloneLaunchArgs()};
        QVERIFY(shown(app));
        QVERIFY(!enter(app, m_play));
        QCOMPARE(log.count("[tarnax] khong dung duoc control: DoVerb(INPLACEACTIVATE)"), 1);
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
    }

    // A failed entry shows one box, however often it fails meanwhile, and ends
    // on the server list.
    void failedEntryShowsOneBox()
    {
        kelmtest::MessageCapture log;
        Application app{kelm::CloneLaunchArgs()};
        QVERIFY(shown(app));
        Nav* nav = app.navigation();
        kelm::TarnaxGameSession* session = app.activeXSession();
        QString text;
        int boxesSeen = 0;
        // Polls every 10 ms. The first visible box has its text recorded and triggers a second
        // failure, and later ticks press OK on every open box.
        QTimer probe;
        bool secondSent = false;
        connect(&probe, &QTimer::timeout, [&] {
            const QList<QMessageBox*> boxes = openBoxes();
            if (boxes.isEmpty())
                return;
            // Keeps the largest number of boxes ever open at once; it must stay 1 even after the
            // second failure.
            boxesSeen = qMax(boxesSeen, boxes.size());
            if (!secondSent) {
                secondSent = true;
                text = boxes.first()->text();
                // From a timer of its own, so a box it might open does not hold up this probe.
                QTimer::singleShot(0, session, [session] { emit session->failed(QStringLiteral("second")); });
                return;
            }
            for (QMessageBox* box : boxes)
                box->button(QMessageBox::Ok)->click();
        });
        probe.start(10);
        // enter accepts /plain, but the page has no loader embed, so the failure comes afterwards
        // and ends on the server list.
        QVERIFY(enter(app, m_backend.baseUrl() + "/plain"));
        QTRY_COMPARE(int(nav->currentScreen()), int(Nav::ServerList));
        probe.stop();
        QCOMPARE(boxesSeen, 1);
        QVERIFY(text.startsWith(QString::fromUtf8("Không vào được game bằng chế độ ActiveX.\n\n")));
        // Both failures are logged, the first with its reason and the second with the injected
        // text, though only one box ever shows.
        QCOMPARE(log.count("[tarnax] vao game that bai: "), 2);
        QCOMPARE(log.count("[tarnax] vao game that bai: second"), 1);
        QVERIFY(!nav->gameMode());
        QCOMPARE(app.mainWindow()->pages()->currentWidget(), app.gameHost()->view());
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
    }

    void expiredPortalSessionOpensTheLogin()
    {
        kelmtest::MessageCapture log;
        Application app{kelm::CloneLaunchArgs()};
        QVERIFY(shown(app));
        Nav* nav = app.navigation();
        QVERIFY(enter(app, m_play));
        QTRY_COMPARE(int(nav->currentScreen()), int(Nav::GameAx));
        // The switch to the login screen happens within the emit, as the plain QCOMPAREs show;
        // only the web view's load of /login-game is polled.
        emit app.activeXSession()->needsRelogin();
        QCOMPARE(log.count("[tarnax] phien Zing het han -> chuyen ve man dang nhap"), 1);
        QCOMPARE(int(nav->currentScreen()), int(Nav::ZingLogin));
        QVERIFY(!nav->gameMode());
        QCOMPARE(app.mainWindow()->pages()->currentWidget(), app.gameHost()->view());
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
        QTRY_COMPARE(app.gameHost()->view()->url().path(), QStringLiteral("/login-game"));
    }

    void teardownReleasesTheStackInOrder()
    {
        // Collects member names as the application is destroyed while an ActiveX session is
        // active.
        QStringList released;
        kelm::TeardownObserver::set([&](const char* name) { released << QString::fromLatin1(name); });
        {
            Application app{kelm::CloneLaunchArgs()};
            QVERIFY(shown(app));
            QVERIFY(enter(app, m_play));
            QTRY_COMPARE(int(app.navigation()->currentScreen()), int(Nav::GameAx));
        }
        // Cleared so no later teardown appends to this list after it is gone.
        kelm::TeardownObserver::set({});
        const QStringList order{"web windows", "ActiveX session", "entry resolver", "ActiveX widget",
                                "module registry"};
        for (int i = 1; i < order.size(); ++i)
            QVERIFY2(released.indexOf(order[i - 1]) < released.indexOf(order[i]), qPrintable(order[i]));
        QVERIFY(released.indexOf("web windows") >= 0);
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
    }

    // Every arrival on the game screen gives the plug-in's menu hook its tries again.
    void gameScreenRestartsTheHookTries()
    {
        Application app{kelm::CloneLaunchArgs()};
        app.start();
        // A ten-minute retry interval keeps the timer from changing npapiHookTries during the
        // test. Each arrival on Game resets it to 1, even from Game itself, and Home leaves it
        // alone.
        app.setNpapiHookRetryInterval(600000);
        app.navigation()->setScreen(Nav::Game);
        QCOMPARE(app.npapiHookTries, 1);
        app.npapiHookTries = 7;
        app.navigation()->setScreen(Nav::Game);
        QCOMPARE(app.npapiHookTries, 1);
        app.navigation()->setScreen(Nav::Home);
        QCOMPARE(app.npapiHookTries, 1);
    }
};

int main(int argc, char** argv)
{
    // A non-negative result is returned as the exit code at once; the tests run only when it is
    // negative.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    kelm::SafeApplication app(argc, argv);
    // Set before any store or Application is built by the tests.
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestActiveX t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_activex.moc"
