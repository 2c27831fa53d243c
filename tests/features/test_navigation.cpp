/*
 * Drives the navigation controller against a game host whose network requests are all answered
 * from memory. The tests compare the order of screen and game-mode signals with the pages actually
 * fetched. Each flows row is a list of text steps that the fixture replays. Receivers record the
 * controller's state as each signal fires, which also shows that state is updated before the
 * signal. Other tests cover refusal logging, a controller without a host, and screen names.
 */
#include "../support/testutil.h"
#include "core/deployment.h"
#include "features/navigationcontroller.h"
#include "game/gamehost.h"
#include "net/memorynetworkreply.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QMutex>
#include <QtTest>

using Nav = kelm::NavigationController;

namespace {

const QString kOrigin = QStringLiteral("https://ui.kelm.test");

// Answers every page of the game view from memory and notes what was asked.
class RecordingPages : public kelm::RequestInterceptor
{
public:
    // Requests in the order they are made. For the web UI host it keeps the last path segment plus
    // the query after its first '&', so "serverlist.html" with query "p=x&a=1" becomes
    // "serverlist.html?a=1". A query without '&' is dropped. URLs on other hosts are kept whole.
    QStringList pages;
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        const QUrl url = request.url();
        if (url.host() == QLatin1String("ui.kelm.test"))
            pages << url.path().section(QLatin1Char('/'), -1) +
                         (url.query().contains(QLatin1String("&"))
                              ? QLatin1Char('?') + url.query().section('&', 1)
                              : QString());
        else
            pages << url.toString();
        // Every request, on any host, gets an empty HTML page, so loads finish without real
        // network access.
        return new kelm::MemoryNetworkReply(op, request, QByteArrayLiteral("text/html"), "<html></html>",
                                            manager);
    }
};

struct Fixture
{
    // Members are built in order, so host and recorder exist before the controller that holds the
    // host's address.
    kelm::GameHost host{nullptr, false};
    RecordingPages pages;
    Nav nav{&host};
    QStringList events;

    Fixture()
    {
        // The recorder is registered before any step runs, so the first load is captured.
        host.networkManager()->addInterceptor(&pages, 1);
        // Each receiver notes what the controller says at that moment.
        QObject::connect(&nav, &Nav::screenChanged, [this](Nav::Screen s) {
            // Reading currentScreen and currentPage inside the receiver records whether they were
            // already updated, as in "screen:Home now=Home page=home.html".
            events << QStringLiteral("screen:%1 now=%2 page=%3")
                          .arg(Nav::screenName(s), Nav::screenName(nav.currentScreen()), nav.currentPage());
        });
        QObject::connect(&nav, &Nav::gameModeChanged, [this](bool on) {
            // The bool prints as 1 or 0, as the expected rows show.
            events << QStringLiteral("mode:%1 now=%2").arg(on).arg(nav.gameMode());
        });
    }

    void run(const QString& step)
    {
        // Words are split on single spaces and missing words read as empty strings, so "show  2"
        // passes an empty URL. Ops that match no branch are ignored.
        const QStringList w = step.split(QLatin1Char(' '));
        const QString op = w.value(0);
        if (op == "nav" || op == "navf")
            nav.navigate(w.value(1), w.value(2), op == "navf");
        else if (op == "show")
            nav.showScreen(w.value(1), Nav::Screen(w.value(2).toInt()));
        else if (op == "set")
            nav.setScreen(Nav::Screen(w.value(1).toInt()));
        else if (op == "game")
            nav.setGameMode(w.value(1) == "1");
        else if (op == "cloud")
            nav.openCloudManager();
        else if (op == "clear")
            nav.clearDeferred();
    }
};

} // namespace

class TestNavigation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Page-only navigation is expected to load from this origin, whose host the recorder
        // shortens to page names.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    }

    void flows_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("loaded");

        QTest::newRow("same page twice reloads and announces")
            << QStringList{"nav home.html", "nav home.html"}
            << QStringList{"screen:Home now=Home page=home.html", "screen:Home now=Home page=home.html"}
            << QStringList{"home.html", "home.html"};
        QTest::newRow("query is passed on")
            << QStringList{"nav serverlist.html a=1"}
            << QStringList{"screen:ServerList now=ServerList page=serverlist.html"}
            << QStringList{"serverlist.html?a=1"};
        // Three requests in game mode leave only home.html deferred; leaving the mode signals
        // first, then replays that request forced.
        QTest::newRow("only the last deferred request is replayed, forced, after the mode")
            << QStringList{"game 1", "nav serverlist.html", "nav cloud.html", "nav home.html", "game 0"}
            << QStringList{"mode:1 now=1", "mode:0 now=0", "screen:Home now=Home page=home.html"}
            << QStringList{"home.html"};
        // A forced request loads at once even in game mode and does not replace the deferred
        // serverlist.html, which replays after the mode ends.
        QTest::newRow("forced request in game mode loads and keeps the deferred one")
            << QStringList{"game 1", "nav serverlist.html", "navf cloud.html", "game 0"}
            << QStringList{"mode:1 now=1", "screen:Cloud now=Cloud page=cloud.html", "mode:0 now=0",
                           "screen:ServerList now=ServerList page=serverlist.html"}
            << QStringList{"cloud.html", "serverlist.html"};
        // "Home.html" with a capital and "x.html" are not page names, so cloud.html stays
        // deferred.
        QTest::newRow("unknown page does not replace the deferred one")
            << QStringList{"game 1", "nav cloud.html", "nav Home.html", "nav x.html", "game 0"}
            << QStringList{"mode:1 now=1", "mode:0 now=0", "screen:Cloud now=Cloud page=cloud.html"}
            << QStringList{"cloud.html"};
        // Setting the mode to its current value emits nothing, so four steps give two signals.
        QTest::newRow("game mode set twice, cleared while off")
            << QStringList{"game 1", "game 1", "game 0", "game 0"}
            << QStringList{"mode:1 now=1", "mode:0 now=0"} << QStringList();
        QTest::newRow("cloud manager outside game mode")
            << QStringList{"cloud"} << QStringList{"screen:Cloud now=Cloud page=cloud.html"}
            << QStringList{"cloud.html"};
        // Opening the cloud manager in game mode leaves the mode, replays the deferred page, then
        // loads cloud.html.
        QTest::newRow("cloud manager replays the deferred page first")
            << QStringList{"game 1", "nav home.html", "cloud"}
            << QStringList{"mode:1 now=1", "mode:0 now=0", "screen:Home now=Home page=home.html",
                           "screen:Cloud now=Cloud page=cloud.html"}
            << QStringList{"home.html", "cloud.html"};
        QTest::newRow("clearing drops the deferred request and leaves game mode")
            << QStringList{"game 1", "nav home.html", "clear", "game 0"}
            << QStringList{"mode:1 now=1", "mode:0 now=0"} << QStringList();
        // An outside URL is announced with an empty page, set 6 announces GameAx without a load,
        // and an empty URL yields neither signal nor load.
        QTest::newRow("outside pages and the ActiveX screen")
            << QStringList{"nav home.html", "show https://portal.test/login-game 3", "set 6", "show  2"}
            << QStringList{"screen:Home now=Home page=home.html",
                           "screen:ZingLogin now=ZingLogin page=", "screen:GameAx now=GameAx page="}
            << QStringList{"home.html", "https://portal.test/login-game"};
        // Screen announcements do not end game mode, so home.html stays deferred until game 0.
        QTest::newRow("screen announcements leave game mode on")
            << QStringList{"game 1", "show https://portal.test/play 2", "set 6", "nav home.html", "game 0"}
            << QStringList{"mode:1 now=1",
                           "screen:Game now=Game page=", "screen:GameAx now=GameAx page=", "mode:0 now=0",
                           "screen:Home now=Home page=home.html"}
            << QStringList{"https://portal.test/play", "home.html"};
    }
    void flows()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, events);
        QFETCH(QStringList, loaded);
        Fixture f;
        for (const QString& s : steps)
            f.run(s);
        QCOMPARE(f.events, events);
        // Loads finish asynchronously: wait until the count matches, then 50 ms more so a late
        // extra load would still show up in the list.
        QTRY_COMPARE(f.pages.pages.size(), loaded.size());
        QTest::qWait(50);
        QCOMPARE(f.pages.pages, loaded);
    }

    void refusalsAreLogged()
    {
        Fixture f;
        // A new controller starts at screen 0, which has no name.
        QCOMPARE(int(f.nav.currentScreen()), 0);
        kelmtest::MessageCapture cap;
        f.nav.navigate("Home.html", QString(), true);
        // Only the wrong-case name's refusal is counted; neither call emits a signal.
        f.nav.navigate("", QString(), true);
        QCOMPARE(cap.count("[Nav] TU CHOI: ten trang khong co trong bang trang: Home.html"), 1);
        QVERIFY(f.events.isEmpty());
        f.nav.setGameMode(true);
        // A request that is not forced in game mode is logged and stored, and the screen stays 0.
        f.nav.navigate("serverlist.html", QString(), false);
        QCOMPARE(cap.count("[Nav] hoan (game-mode), giu lenh cuoi: serverlist.html"), 1);
        QVERIFY(f.nav.hasDeferred());
        QCOMPARE(int(f.nav.currentScreen()), 0);
    }

    void withoutHostNothingLoads()
    {
        // With no host, navigate and showScreen emit nothing, but setScreen still changes and
        // announces the screen.
        Nav nav(nullptr);
        int screens = 0;
        connect(&nav, &Nav::screenChanged, this, [&]() { ++screens; });
        nav.navigate("home.html", QString(), true);
        nav.showScreen("https://x.test/", Nav::Game);
        QCOMPARE(screens, 0);
        nav.setScreen(Nav::GameAx);
        QCOMPARE(screens, 1);
        QCOMPARE(nav.currentScreen(), Nav::GameAx);
    }

    void screenNames()
    {
        QCOMPARE(Nav::screenName(Nav::ServerList), QStringLiteral("ServerList"));
        // Values 0 and 7 both map to "?".
        QCOMPARE(Nav::screenName(Nav::Screen(0)), QStringLiteral("?"));
        QCOMPARE(Nav::screenName(Nav::Screen(7)), QStringLiteral("?"));
    }
};

QTEST_MAIN(TestNavigation)
#include "test_navigation.moc"
