/*
 * Tests for CloneWorker, run through a Fixture that wires together an AccountStore, a GameHost, a
 * NavigationController and a portal interceptor. The interceptor answers every request with the
 * same small HTML page. The worker reports its progress as lines through a sink. The fixture
 * checks each line's framing, keeps the JSON part, and phases() flattens each entry into phase
 * plus code plus failScore so a whole run compares as one string list. initTestCase sets the
 * deployment URLs once, and init empties the configs directory before every test so saved accounts
 * never carry over.
 */
#include "core/deployment.h"
#include "features/accountstore.h"
#include "features/cloneworker.h"
#include "features/navigationcontroller.h"
#include "game/gamehost.h"
#include "net/memorynetworkreply.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkCookieJar>
#include <QSignalSpy>
#include <QtTest>

using kelm::CloneWorker;

namespace {

// The portal as the child sees it: the play page, or a redirect to login.
class FixturePortal : public kelm::RequestInterceptor
{
public:
    // Every intercepted URL in request order; the success test checks that the first one carries
    // the svid.
    QStringList asked;
    // Returns the same text/html body whatever the URL, so the play page and the login page differ
    // only by their URL, never by their content.
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        asked << request.url().toString();
        return new kelm::MemoryNetworkReply(op, request, QByteArrayLiteral("text/html"), "<html>game</html>",
                                            manager);
    }
};

// Members are built in declaration order and destroyed in reverse, so host exists before nav takes
// its address, and worker is destroyed before the host, store and navigation controller it points
// to.
struct Fixture
{
    kelm::AccountStore store;
    kelm::GameHost host{nullptr, true};
    kelm::NavigationController nav{&host};
    FixturePortal portal;
    QList<QJsonObject> lines;
    std::unique_ptr<CloneWorker> worker;
    QList<int> exits;

    explicit Fixture(const QStringList& args)
    {
        // The interceptor is installed before the worker exists, so even the first request goes to
        // the fixture.
        host.networkManager()->addInterceptor(&portal, 1);
        worker = std::make_unique<CloneWorker>(&nav, &host, &store, kelm::parseCloneArgs(args));
        // Small values keep waits short; tests that must see no page load between steps raise both
        // to 100000.
        worker->setTiming({10, 10});
        worker->setLineSink([this](const QByteArray& line) {
            // A failed QVERIFY only returns from the lambda, so a badly framed line fails the test
            // without being recorded; mid(8) drops the 8-byte "ZVCLONE " prefix.
            QVERIFY(line.startsWith("ZVCLONE ") && line.endsWith("\n"));
            lines << QJsonDocument::fromJson(line.mid(8)).object();
        });
        // Without this connection the worker never hears of a page load and never writes "loaded".
        QObject::connect(&host, &kelm::GameHost::gameLoaded, worker.get(), &CloneWorker::onPageLoaded);
    }
    // Cookies are c0=v0, c1=v1 and so on; these tests save 3 for a usable login and 2 for one the
    // worker ends with code 4.
    void save(const QString& user, int cookies)
    {
        kelm::AccountRecord r;
        r.username = user;
        for (int i = 0; i < cookies; ++i)
            r.cookies << QStringLiteral("c%1=v%1").arg(i);
        store.setCookies(r);
    }
    // Example: {"phase":"retry","failScore":2} becomes "retry2", {"phase":"result","code":3}
    // becomes "result3", and an entry with neither key stays "enter".
    QStringList phases() const
    {
        QStringList out;
        for (const QJsonObject& l : lines)
            out << l.value("phase").toString() +
                       (l.contains("code") ? QString::number(l.value("code").toInt()) : "") +
                       (l.contains("failScore") ? QString::number(l.value("failScore").toInt()) : "");
        return out;
    }
};

} // namespace

class TestCloneWorker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The play URL puts the svid in place of %1; the cookie domain is what the success test
        // relies on for both http and https pages.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{
            {"portalPlayGameUrl", "https://play.portal.test/play-game?_svid=%1&agree=true&download=direct"},
            {"portalLoginGameUrl", "https://id.portal.test/login-game?download=direct&mode=keep"},
            {"portalCookieDomain", ".Portal.test"},
            {"webUiOrigin", "https://ui.kelm.test"}}));
    }
    void init() { QDir(kelm::AccountStore::configsDirectory()).removeRecursively(); }

    void playUrl_data()
    {
        QTest::addColumn<QString>("svid");
        QTest::addColumn<QString>("url");
        QTest::newRow("plain") << "101"
                               << "https://play.portal.test/play-game?_svid=101&agree=true&download=direct";
        // Percent-encoding expected: space to %20, & to %26, / to %2F, é as UTF-8 bytes %C3%A9,
        // while ~ stays as is.
        QTest::newRow("encoded")
            << "a b&c/é~"
            << "https://play.portal.test/play-game?_svid=a%20b%26c%2F%C3%A9~&agree=true&download=direct";
    }
    void playUrl()
    {
        QFETCH(QString, svid);
        QFETCH(QString, url);
        QCOMPARE(CloneWorker::playGameUrl(svid), url);
    }

    void entersTheGameAndReportsSuccess()
    {
        // The user is given as Abc but saved as abc; the test expects the worker to select abc and
        // report that spelling.
        Fixture f({"--clone-worker", "--clone-user=Abc", "--clone-svid=7", "--clone-label=L"});
        f.save("abc", 3);
        f.worker->start();
        QVERIFY(f.worker->isRunning());
        QCOMPARE(f.store.currentAccount(), QStringLiteral("abc"));
        // The enter line is already written when start() returns.
        QCOMPARE(f.lines.value(0), QJsonObject({{"phase", "enter"}, {"username", "abc"}}));
        // The saved cookies go to the portal's domain, its http pages too.
        QTRY_VERIFY(!f.portal.asked.isEmpty());
        QVERIFY(f.portal.asked.first().contains("_svid=7"));
        QCOMPARE(f.host.cookiesForUrl(QUrl("https://play.portal.test/")).value("c2"), QStringLiteral("v2"));
        QCOMPARE(f.host.cookiesForUrl(QUrl("http://play.portal.test/")).value("c2"), QStringLiteral("v2"));
        QVERIFY(f.nav.gameMode());
        QTRY_COMPARE(f.phases().value(1), QStringLiteral("loaded"));
        // Two reports of 1 raise the fail score to 1 and then 2, giving retry1 and retry2; the 0
        // ends the run with result0.
        f.worker->reportGameResult(1);
        f.worker->reportGameResult(1);
        f.worker->reportGameResult(0);
        QVERIFY(f.phases().contains("retry1") && f.phases().contains("retry2"));
        QCOMPARE(f.phases().last(), QStringLiteral("result0"));
        QVERIFY(f.worker->hasResult());
        QCOMPARE(f.worker->resultCode(), 0);
        // After the result nothing counts.
        const int n = f.lines.size();
        f.worker->reportGameResult(5);
        f.worker->onPageLoaded(true);
        QCOMPARE(f.lines.size(), n);
    }

    void failScores_data()
    {
        QTest::addColumn<QList<int>>("reports");
        QTest::addColumn<QStringList>("tail");
        // Scores add up and the run ends with code 3 once the total reaches 4: 1+1+1 still
        // retries, and the fourth 1 ends it; 2+2 gives retry2 and then result3; a single 4 ends at
        // once.
        QTest::newRow("four ones") << QList<int>{1, 1, 1, 1}
                                   << QStringList{"retry1", "retry2", "retry3", "result3"};
        QTest::newRow("two twos") << QList<int>{2, 2} << QStringList{"retry2", "result3"};
        QTest::newRow("one big") << QList<int>{4} << QStringList{"result3"};
        // 1 plus 2147483647 passes the int range; the row expects code 3, not a wrapped score.
        QTest::newRow("huge after a retry") << QList<int>{1, 2147483647} << QStringList{"retry1", "result3"};
        // Any negative report counts as 1, so the later 0 still ends with result0.
        QTest::newRow("negative counts one") << QList<int>{-7, 0} << QStringList{"retry1", "result0"};
    }
    void failScores()
    {
        QFETCH(QList<int>, reports);
        QFETCH(QStringList, tail);
        Fixture f({"--clone-worker", "--clone-user=abc", "--clone-svid=7"});
        f.save("abc", 3);
        f.worker->setTiming({100000, 100000}); // no page loads in between
        f.worker->start();
        for (int r : reports)
            f.worker->reportGameResult(r);
        // mid(1) drops the enter line that every started run writes first.
        QCOMPARE(f.phases().mid(1), tail);
    }

    void portalLoginPageEndsWith4()
    {
        Fixture f({"--clone-worker", "--clone-user=abc", "--clone-svid=7"});
        f.save("abc", 3);
        f.worker->setTiming({100000, 100000});
        f.worker->start();
        QSignalSpy loaded(&f.host, &kelm::GameHost::gameLoaded);
        // The login URL loads the same page as the play URL; only its address makes the worker end
        // with code 4.
        f.host.navigate("https://id.portal.test/login-game?download=direct&mode=keep");
        QTRY_VERIFY(f.worker->hasResult());
        QCOMPARE(f.phases(), QStringList({"enter", "result4"}));
        // A failed load before it wrote nothing.
    }

    void noSavedLogin()
    {
        // With only 2 saved cookies the worker writes no enter line and stops at once with code 4.
        Fixture f({"--clone-worker", "--clone-user=abc", "--clone-svid=7"});
        f.save("abc", 2);
        f.worker->start();
        QCOMPARE(f.phases(), QStringList{"result4"});
        QVERIFY(!f.worker->isRunning());
        QCOMPARE(f.worker->resultCode(), 4);
    }

    void missingServices()
    {
        // With every service null the worker must end immediately with code 3; the expected bytes
        // list keys in sorted order, as compact QJsonDocument output writes them.
        CloneWorker w(nullptr, nullptr, nullptr,
                      kelm::parseCloneArgs({"--clone-worker", "--clone-user=abc"}));
        QList<QByteArray> lines;
        w.setLineSink([&](const QByteArray& l) { lines << l; });
        w.start();
        QCOMPARE(lines,
                 QList<QByteArray>{"ZVCLONE {\"code\":3,\"phase\":\"result\",\"username\":\"abc\"}\n"});
    }

    void overallTimeoutEndsWith3()
    {
        // The default 10 ms timing stays, but the 50 ms overall limit ends the run with code 3
        // before any result is reported.
        Fixture f({"--clone-worker", "--clone-user=abc", "--clone-svid=7", "--clone-timeout=50"});
        f.save("abc", 3);
        f.worker->start();
        QTRY_VERIFY(f.worker->hasResult());
        QCOMPARE(f.phases().last(), QStringLiteral("result3"));
    }
};

QTEST_MAIN(TestCloneWorker)
#include "test_cloneworker.moc"
