/*
 * Exercises AccountCoordinator against a local sealed-API backend and a GameHost whose pages are
 * all answered from memory. Each test builds a Fixture that wires the coordinator to a navigation
 * controller, account store, main window and game host. In the Fixture, gameLoaded drives
 * onPageLoaded and screenChanged drives onScreenChanged, so loading a URL is enough to trigger
 * login capture. initTestCase installs deployment settings that name the portal cookie domain and
 * login-game URL, then builds the one ApiClient that every test shares. init wipes the account
 * folder and the backend's log and faults, so no test sees another's records or requests.
 */
#include "../support/localbackend.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/errorcatalog.h"
#include "features/accountcoordinator.h"
#include "features/accountstore.h"
#include "features/navigationcontroller.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "net/apiclient.h"
#include "net/memorynetworkreply.h"
#include "net/networkclient.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using kelm::AccountCoordinator;
using Nav = kelm::NavigationController;

namespace {

// Every page of the game view, answered from memory.
class FixturePages : public kelm::RequestInterceptor
{
public:
    // Answers every request with the same small HTML page, whatever the URL or operation, so each
    // navigate in these tests finishes loading without reaching the network.
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        return new kelm::MemoryNetworkReply(op, request, QByteArrayLiteral("text/html"), "<html>p</html>",
                                            manager);
    }
};

} // namespace

// Holds one backend, network stack and device identity for the whole run; m_api is built once in
// initTestCase and handed to each Fixture that needs a backend.
class TestAccountCoordinator : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;
    QNetworkAccessManager m_nam;
    // m_api points at m_http, which points at m_nam; declaring them in this order makes each one
    // destroyed before the object it points to.
    std::unique_ptr<kelm::NetworkClient> m_http;
    std::unique_ptr<kelm::ApiClient> m_api;
    kelm::DeviceInfo m_device{"machine-1", "AA:BB", "tester"};

    // The members are declared in dependency order: nav and window take &host, and accounts takes
    // the addresses of nav, host, store and window, so all of these must exist before accounts is
    // built.
    struct Fixture
    {
        kelm::AccountStore store;
        kelm::GameHost host{nullptr, false};
        FixturePages pages;
        Nav nav{&host};
        kelm::MainWindow window{&host};
        AccountCoordinator accounts;

        // api may be nullptr; the tests that pass it never reach the backend, or they check the
        // error code reported for a missing backend.
        explicit Fixture(kelm::ApiClient* api) : accounts(&nav, &host, &store, api, &window, nullptr)
        {
            // The interceptor must be registered before any navigate, otherwise load() would go to
            // the network and wait for a reply that never comes.
            host.networkManager()->addInterceptor(&pages, 1);
            QObject::connect(&host, &kelm::GameHost::gameLoaded, &accounts,
                             &AccountCoordinator::onPageLoaded);
            QObject::connect(&nav, &Nav::screenChanged, &accounts, &AccountCoordinator::onScreenChanged);
        }
        // The spy is created before navigate, so a gameLoaded emitted at once is still recorded;
        // the result is false if no load finishes within 10 s.
        bool load(const QString& url)
        {
            QSignalSpy loaded(&host, &kelm::GameHost::gameLoaded);
            host.navigate(url);
            return loaded.wait(10000);
        }
    };

    // Sets the reply the backend gives for path; a failing QVERIFY here only returns from this
    // helper, and the calling test then fails on its own later checks.
    void respond(const QString& path, const QJsonObject& payload)
    {
        QVERIFY(m_backend.apiReply(path, payload));
    }

private slots:
    void initTestCase()
    {
        // The backend runs in sealed-API mode; trustCa lets this process accept the backend's TLS
        // certificate.
        QVERIFY(m_backend.start(kelmtest::LocalBackend::sealedApi()));
        m_backend.trustCa();
        QJsonObject settings = m_backend.sealedApiSettings();
        // portalCookieDomain below is what isPortalHost matches against, and the login-game URL is
        // the page that expiredSessionInTheGameReopensLogin loads.
        settings.insert("webUiOrigin", "https://ui.kelm.test");
        settings.insert("portalLoginGameUrl", "https://id.portal.test/login-game?download=direct&mode=keep");
        settings.insert("portalCookieDomain", "portal.test");
        kelm::setDeployment(kelm::DeploymentSettings(settings));
        m_http = std::make_unique<kelm::NetworkClient>(&m_nam);
        m_api = std::make_unique<kelm::ApiClient>(m_http.get(), m_backend.publicKeyPem(), m_backend.baseUrl(),
                                                  &m_device);
    }
    void init()
    {
        // Removes every saved account file, so store.load and the resume checks start from
        // nothing.
        QDir(kelm::AccountStore::configsDirectory()).removeRecursively();
        m_backend.clearLog();
        m_backend.clearFaults();
    }

    // A host matches when it equals the cookie domain or ends in "." plus the domain, ignoring
    // case. "evilportal.test" fails because it has no dot before the domain, "portal.test.evil"
    // fails because the domain is not at the end, and an empty host fails.
    void portalHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("portal");
        QTest::newRow("domain") << "portal.test" << true;
        QTest::newRow("sub-domain") << "ID.Portal.test" << true;
        QTest::newRow("look-alike") << "evilportal.test" << false;
        QTest::newRow("suffix trick") << "portal.test.evil" << false;
        QTest::newRow("empty") << "" << false;
    }
    void portalHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, portal);
        QCOMPARE(AccountCoordinator::isPortalHost(host), portal);
    }

    void loginIsCapturedAndReported()
    {
        Fixture f(m_api.get());
        respond("/api/v5/zing/save", {{"code", 0}});
        // "prefill" opens the login screen with the account field filled in and marks a login as
        // pending until portal cookies are captured.
        f.accounts.openLogin("prefill");
        QVERIFY(f.accounts.loginPending());
        QCOMPARE(f.nav.currentScreen(), Nav::ZingLogin);
        // A load that failed, or a look-alike host, captures nothing.
        f.host.setCookies({"acn= Bob ", "vngauth=tok", "x=1"}, ".portal.test");
        // A load reported as failed captures nothing, even though portal cookies are present.
        f.accounts.onPageLoaded(false);
        QVERIFY(f.accounts.loginPending());
        // Cookies set on the look-alike domain must be ignored both now and when the real portal
        // page loads later; r.cookies checks that below.
        f.host.setCookies({"acn=eve", "vngauth=tok"}, ".evilportal.test");
        QVERIFY(f.load("https://evilportal.test/done"));
        QVERIFY(f.accounts.loginPending());
        // The successful portal load captures the acn cookie " Bob ", which is trimmed and
        // lowercased to the account name "bob", then saves the record and moves on to the server
        // list.
        QVERIFY(f.load("https://id.portal.test/done"));
        QVERIFY(!f.accounts.loginPending());
        QCOMPARE(f.accounts.currentAccount(), QStringLiteral("bob"));
        QCOMPARE(f.store.currentAccount(), QStringLiteral("bob"));
        QCOMPARE(f.nav.currentPage(), QStringLiteral("serverlist.html"));
        const kelm::AccountRecord r = f.store.load("bob");
        QVERIFY(r.cookies.contains("vngauth=tok"));
        QVERIFY(!r.cookies.contains("acn=eve"));
        QVERIFY(f.window.windowTitle().contains("b*"));
        // The backend report is sent asynchronously, so QTRY waits for it; the account name is
        // read from the payload inside the sealed envelope.
        QTRY_COMPARE(m_backend.httpRequests("/api/v5/zing/save").size(), 1);
        QCOMPARE(m_backend.httpRequests("/api/v5/zing/save")[0]["sealed"]
                     .toObject()["payload"]
                     .toObject()["account"],
                 QJsonValue("bob"));
    }

    void resume()
    {
        Fixture f(m_api.get());
        kelm::AccountRecord saved;
        saved.username = "carol";
        saved.cookies = QStringList{"acn=carol", "vngauth=t", "c=3"};
        f.store.setCookies(saved);
        f.accounts.setServerLabel("S9");
        // "Carol" resolves to the stored "carol"; a resume clears the old server label and
        // installs the saved cookies, which the host then returns for the play host.
        QVERIFY(f.accounts.resumeAccount("Carol"));
        QCOMPARE(f.accounts.currentAccount(), QStringLiteral("carol"));
        QVERIFY(f.accounts.serverLabel().isEmpty());
        QCOMPARE(f.host.cookiesForUrl(QUrl("https://play.portal.test/")).value("vngauth"),
                 QStringLiteral("t"));
        QCOMPARE(f.nav.currentPage(), QStringLiteral("serverlist.html"));
        // Fewer than three cookies: the login page opens with the name.
        saved.username = "dan";
        // With only two cookies the record does not count as a saved login, so resume fails and
        // falls back to the login page.
        saved.cookies = QStringList{"a=1", "b=2"};
        f.store.setCookies(saved);
        QVERIFY(!f.accounts.resumeAccount("dan"));
        QCOMPARE(f.nav.currentScreen(), Nav::ZingLogin);
        QVERIFY(f.accounts.loginPending());
        QVERIFY(f.accounts.currentAccount().isEmpty());
    }

    // Four cases: code 0 is accepted; the string code "5" is refused and its message is passed
    // through; a reply with no code member counts as accepted; an empty reply makes the backend
    // fail with status 500, which gives false and some non-empty message.
    void removal_data()
    {
        QTest::addColumn<QJsonObject>("reply"); // empty: the backend is down
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::newRow("accepted") << QJsonObject{{"code", 0}} << true << "";
        QTest::newRow("refused") << QJsonObject{{"code", "5"}, {"message", "no"}} << false << "no";
        QTest::newRow("no code") << QJsonObject{{"other", 1}} << true << "";
        QTest::newRow("down") << QJsonObject() << false << "*";
    }
    void removal()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Fixture f(m_api.get());
        if (reply.isEmpty())
            QVERIFY(m_backend.fault("status", {{"status", 500}}));
        else
            respond("/api/v5/zing/remove", reply);
        kelm::AccountRecord saved;
        saved.username = "erin";
        saved.cookies = QStringList{"a=1"};
        f.store.setCookies(saved);
        f.accounts.setCurrentAccount("Erin");
        int calls = 0;
        // gotOk starts as the opposite of the expected value, so a callback that never runs cannot
        // pass the compare by chance.
        bool gotOk = !ok;
        QString gotMessage;
        // " ERIN " is trimmed and lowercased to match the stored "erin" and the current account
        // set as "Erin".
        f.accounts.removeAccount(" ERIN ", [&](bool o, const QString& m) {
            ++calls;
            gotOk = o;
            gotMessage = m;
        });
        // Local removal and the title happen at once, whatever the backend says.
        QVERIFY(f.accounts.currentAccount().isEmpty());
        QVERIFY(f.store.load("erin").username.isEmpty());
        // The callback runs after the backend answers, so QTRY waits; it must run exactly once.
        QTRY_COMPARE(calls, 1);
        QCOMPARE(gotOk, ok);
        if (message == "*")
            QVERIFY(!gotMessage.isEmpty());
        else
            QCOMPARE(gotMessage, message);
    }

    void removalWithoutNameOrBackend()
    {
        // With no ApiClient, a blank name reports Z1001, a real name reports Z1002, and an empty
        // callback must simply be skipped.
        Fixture f(nullptr);
        QString got;
        f.accounts.removeAccount("  ", [&](bool, const QString& m) { got = m; });
        QVERIFY(got.contains("Z1001"));
        f.accounts.removeAccount("x", [&](bool, const QString& m) { got = m; });
        QVERIFY(got.contains("Z1002"));
        f.accounts.removeAccount("x", {});
    }

    void changeServerPerScreen()
    {
        Fixture f(nullptr);
        // Outside the game, changeServer leaves the server list for home.html without asking
        // anything.
        f.nav.navigate("serverlist.html", QString(), true);
        f.accounts.changeServer();
        QCOMPARE(f.nav.currentPage(), QStringLiteral("home.html"));
        // In the game a question comes first; Cancel leaves the game running.
        f.nav.showScreen("https://play.portal.test/play", Nav::Game);
        f.nav.setGameMode(true);
        // The zero-delay timer is queued before changeServer opens its modal box; the box's own
        // event loop runs it, and it clicks Cancel.
        QTimer::singleShot(0, []() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Cancel)->click();
        });
        f.accounts.changeServer();
        QCOMPARE(f.nav.currentScreen(), Nav::Game);
        QVERIFY(f.nav.gameMode());
        // Same pattern as above, but now clicking Ok, which leaves game mode and goes back to the
        // server list.
        QTimer::singleShot(0, []() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Ok)->click();
        });
        f.accounts.changeServer();
        QCOMPARE(f.nav.currentPage(), QStringLiteral("serverlist.html"));
        QVERIFY(!f.nav.gameMode());
    }

    void expiredSessionInTheGameReopensLogin()
    {
        Fixture f(nullptr);
        f.accounts.setCurrentAccount("gus");
        f.nav.showScreen("https://play.portal.test/play", Nav::Game);
        f.accounts.setServerLabel("S1");
        // Loading the configured login-game URL while on the Game screen means the session has
        // expired, so the login screen reopens with a login pending.
        QVERIFY(f.load("https://id.portal.test/login-game?download=direct&mode=keep"));
        QCOMPARE(f.nav.currentScreen(), Nav::ZingLogin);
        QVERIFY(f.accounts.loginPending());
        // Leaving the game dropped the server label.
        QVERIFY(f.accounts.serverLabel().isEmpty());
    }
};

QTEST_MAIN(TestAccountCoordinator)
#include "test_accountcoordinator.moc"
