/*
 * Drives the same method set as the program's pages do, from a real QWebView page served by
 * LocalBackend and joined to a BridgeRouter through NativeBridge. initTestCase builds everything
 * once. This includes the deployment settings that point at the backend, a game host whose plugin
 * factory makes MovieStandIn movies that record events, the main host driven by navigation, the
 * router and the home page with its kt helper. Test functions share this state, so init resets the
 * language, deferred navigation, any clone run and backend faults before each row. Answers are
 * checked with matches(), which accepts partial expectations.
 */
#include "../support/flashpluginstandin.h"
#include "../support/localbackend.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/module.h"
#include "core/moduleregistry.h"
#include "features/accountcoordinator.h"
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"
#include "features/languagecoordinator.h"
#include "features/machinenotifier.h"
#include "features/navigationcontroller.h"
#include "features/webmethods.h"
#include "features/webwindowmanager.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "net/apiclient.h"
#include "net/networkclient.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"
#include "traypresenter.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

// The web-UI method set as the program's own pages reach it: a real page of
// the web-UI origin served by the local backend, calling through zvNative,
// against real services.
namespace {

// Keeps a top-level array as an array. Anything that is not an array, malformed text included,
// becomes an object, which is empty for malformed text.
QJsonValue parse(const QByteArray& text)
{
    const QJsonDocument d = QJsonDocument::fromJson(text);
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// Whether `actual` holds everything `expected` names. A string that starts
// with "~" is looked for inside the actual text; a member whose name ends in
// "=" is compared whole.
bool matches(const QJsonValue& expected, const QJsonValue& actual, QString* where, const QString& path = "")
{
    // For example, "~/Desktop/a_b.txt" passes when the actual path contains "/Desktop/a_b.txt"
    // anywhere. A string that is not found falls through to the failure report below.
    if (expected.isString() && expected.toString().startsWith(QLatin1Char('~'))) {
        if (actual.toString().contains(expected.toString().mid(1)))
            return true;
    } else if (expected.isObject() && actual.isObject()) {
        // Only the members named in expected are checked, so {"result":{"maxParallelLimit":10}}
        // also passes when result has other members.
        const QJsonObject e = expected.toObject(), a = actual.toObject();
        for (auto it = e.begin(); it != e.end(); ++it) {
            QString key = it.key();
            const bool whole = key.endsWith(QLatin1Char('='));
            if (whole)
                key.chop(1);
            // Each missing member is reported with its full path, such as "/result/status
            // missing".
            if (!a.contains(key)) {
                *where = path + "/" + key + " missing";
                return false;
            }
            // A member marked "=" must be equal as a whole, with no extra members. An unmarked
            // member is matched again by these rules, with its name added to the path.
            if (whole ? it.value() != a.value(key)
                      : !matches(it.value(), a.value(key), where, path + "/" + key))
                return false;
        }
        return true;
    } else if (expected == actual) {
        return true;
    }
    *where = path + ": " + QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact).left(300);
    return false;
}

// The embedded Flash object makes the game view's plugin factory build a movie, which the game
// methods need before events can reach it.
QByteArray embedPage()
{
    return "<html><body><embed src='/game/Loading.swf' type='application/x-shockwave-flash' width='200' "
           "height='100'></body></html>";
}

} // namespace

// Members are destroyed in reverse declaration order. cleanupTestCase resets the bridge, page,
// router, clones and windows before that happens.
class TestWebUiPage : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    // Shared by the HTTP client, the API client and the resource manager.
    QNetworkAccessManager m_nam;
    std::unique_ptr<kelm::NetworkClient> m_http;
    std::unique_ptr<kelm::ApiClient> m_api;
    kelm::DeviceInfo m_device{"machine-1", "AA:BB", "tester"};

    // The game view with the movie stand-in, so events reach a movie.
    kelm::EventBus m_bus;
    std::unique_ptr<kelm::GameHost> m_gameHost;
    std::unique_ptr<kelm::GameChannel> m_channel;
    // Set by the movie maker each time a movie is made, and cleared on its own when that movie is
    // deleted, so a check of m_movie waits for a live one.
    QPointer<kelmtest::MovieStandIn> m_movie;

    // The services of the method set.
    std::unique_ptr<kelm::KeyValueStore> m_store;
    std::unique_ptr<kelm::AccountStore> m_accountStore;
    std::unique_ptr<kelm::GameHost> m_host; // the main view the navigation drives
    std::unique_ptr<kelm::NavigationController> m_nav;
    std::unique_ptr<kelm::AccountCoordinator> m_accounts;
    QList<Balloon> m_balloons;
    std::unique_ptr<kelm::MachineNotifier> m_notifier;
    std::unique_ptr<kelm::ResourceManager> m_resources;
    kelm::ModuleContext m_context;
    std::unique_ptr<kelm::ModuleRegistry> m_modules;
    std::unique_ptr<kelm::LanguageCoordinator> m_language;
    std::unique_ptr<QWidget> m_mainWidget;
    std::unique_ptr<kelm::WebWindowManager> m_windows;
    std::unique_ptr<kelm::AutoCloneCoordinator> m_clones;
    std::unique_ptr<kelm::BridgeRouter> m_router;
    // Kept so effects can register the set again with a shorter timeout and then restore these
    // deps.
    kelm::WebMethodDeps m_deps;

    // The calling page.
    std::unique_ptr<QWebView> m_page;
    std::unique_ptr<kelm::NativeBridge> m_bridge;

    // Evaluates the script in the main frame of the calling page and returns the script's value.
    QVariant js(const QString& script) { return m_page->page()->mainFrame()->evaluateJavaScript(script); }

    // Calls a method from the page through the fixture pages' helper; `args`
    // is a script expression.
    QJsonObject callFromPage(const QString& method, const QString& args, bool sync)
    {
        // Wrapping the name in a JSON array escapes it as a script string literal, so "store.get"
        // becomes ["store.get"][0] in the script.
        const QString m = QString::fromUtf8(QJsonDocument(QJsonArray{method}).toJson(QJsonDocument::Compact));
        // The envelope crosses back as JSON text from JSON.stringify and is parsed here.
        if (sync)
            return QJsonDocument::fromJson(
                       js(QStringLiteral("JSON.stringify(kt.sync(%1[0], (%2)))").arg(m, args))
                           .toString()
                           .toUtf8())
                .object();
        // __answer is cleared first, so a stale answer from an earlier call cannot be read as this
        // one's.
        js(QStringLiteral("window.__answer = null; kt.call(%1[0], (%2), function (e) { window.__answer = "
                          "JSON.stringify(e); });")
               .arg(m, args));
        // After 60 s without an answer, __answer is still null and the call returns an empty
        // object.
        QTest::qWaitFor([&] { return !js("window.__answer").isNull(); }, 60000);
        return QJsonDocument::fromJson(js("window.__answer").toString().toUtf8()).object();
    }

    // Passes only when loadFinished arrives within 60 s and reports success.
    bool loadPage(const QString& path)
    {
        QSignalSpy loaded(m_page.get(), &QWebView::loadFinished);
        m_page->load(m_backend.url(path));
        return loaded.wait(60000) && loaded.first().first().toBool();
    }

    // Each cookie has the form c0=v0, c1=v1 and so on; "short" gets two of them and is not resumed
    // by account.enter.
    void saveAccount(const QString& user, int cookies)
    {
        kelm::AccountRecord r;
        r.username = user;
        for (int i = 0; i < cookies; ++i)
            r.cookies << QStringLiteral("c%1=v%1").arg(i);
        m_accountStore->setCookies(r);
    }

private slots:
    // Order matters: the deployment is set before the clients and the method set are built, and
    // the page is loaded last.
    void initTestCase()
    {
        // The backend is started with the sealed API, and its CA is trusted so that requests to
        // its base URL are accepted.
        QVERIFY(m_backend.start(kelmtest::LocalBackend::sealedApi()));
        m_backend.trustCa();
        // Points the web-UI origin, the backend and the portal's login and cookie domain at the
        // local backend, so every request in these tests stays local.
        QJsonObject settings = m_backend.sealedApiSettings();
        const QString base = m_backend.baseUrl();
        settings.insert("webUiOrigin", base);
        settings.insert("backendBaseUrl", base);
        settings.insert("portalLoginGameUrl", base + "/login-game");
        settings.insert("portalCookieDomain", "localhost");
        kelm::setDeployment(kelm::DeploymentSettings(settings));
        QVERIFY(m_backend.page("/login-game", "<html><body>login</body></html>"));
        // Serves the movie bytes that embedPage's embed asks for.
        QVERIFY(m_backend.routeBytes("*", "/game/Loading.swf", "FWS\x0a movie"));
        QVERIFY(m_backend.page("/game", embedPage()));
        m_http = std::make_unique<kelm::NetworkClient>(&m_nam);
        // Built with the backend's public key and base URL and the test device.
        m_api = std::make_unique<kelm::ApiClient>(m_http.get(), m_backend.publicKeyPem(), m_backend.baseUrl(),
                                                  &m_device);

        // A second GameHost, separate from the main view, hosts the movie that game.send and the
        // boss configs reach through m_channel.
        m_gameHost = std::make_unique<kelm::GameHost>(nullptr, false);
        m_channel = std::make_unique<kelm::GameChannel>(&m_bus);
        auto* plugin = new kelmtest::FlashPluginStandIn(m_gameHost->networkManager(), m_gameHost->view());
        plugin->setMovieMaker([this] { return m_movie = new kelmtest::MovieStandIn; });
        m_gameHost->view()->page()->setPluginFactory(plugin);
        m_gameHost->setGameRequestInterceptor(m_channel.get());
        m_context.gameChannel = m_channel.get();

        m_store = std::make_unique<kelm::KeyValueStore>();
        m_store->load();
        m_accountStore = std::make_unique<kelm::AccountStore>();
        // Shown at 320x240; effects hides it to provoke the screenshot error.
        m_host = std::make_unique<kelm::GameHost>(nullptr, false);
        m_host->view()->resize(320, 240);
        m_host->view()->show();
        m_nav = std::make_unique<kelm::NavigationController>(m_host.get());
        m_accounts = std::make_unique<kelm::AccountCoordinator>(
            m_nav.get(), m_host.get(), m_accountStore.get(), m_api.get(), nullptr, nullptr);
        m_notifier = std::make_unique<kelm::MachineNotifier>(std::make_unique<RecordingTray>(&m_balloons));
        m_resources = std::make_unique<kelm::ResourceManager>(&m_nam);
        m_modules = std::make_unique<kelm::ModuleRegistry>(&m_context);
        m_language = std::make_unique<kelm::LanguageCoordinator>(m_store.get(), nullptr, nullptr,
                                                                 kelm::LanguageCoordinator::PageBridgeRef());
        m_mainWidget = std::make_unique<QWidget>();
        m_windows = std::make_unique<kelm::WebWindowManager>(m_mainWidget.get());
        m_clones = std::make_unique<kelm::AutoCloneCoordinator>(m_accountStore.get(), m_windows.get(),
                                                                m_notifier.get());
        // clone.start launches this helper program in place of the real one.
        m_clones->setProgram(kelmtest::binPath("kelm_fake_clone_child"));

        kelm::WebMethodDeps deps;
        deps.notifier = m_notifier.get();
        deps.resources = m_resources.get();
        deps.navigation = m_nav.get();
        deps.modules = m_modules.get();
        deps.moduleContext = &m_context;
        deps.gameHost = m_host.get();
        deps.device = &m_device;
        deps.api = m_api.get();
        deps.store = m_store.get();
        deps.accounts = m_accountStore.get();
        deps.windows = m_windows.get();
        deps.gameChannel = m_channel.get();
        deps.clones = m_clones.get();
        // Copied out for effects, which registers the set again from it.
        m_deps = deps;
        m_router = std::make_unique<kelm::BridgeRouter>();
        kelm::registerWebMethods(*m_router, deps, nullptr, m_accounts.get(), m_language.get());
        kelm::AccountCoordinator* accounts = m_accounts.get();
        kelm::LanguageCoordinator* language = m_language.get();
        // Every web window gets its own router carrying the same method set. deps is captured by
        // value and the coordinators as raw pointers owned by the test.
        m_windows->setRouterInstaller([deps, accounts, language](kelm::BridgeRouter& r) {
            kelm::registerWebMethods(r, deps, nullptr, accounts, language);
        });

        m_page = std::make_unique<QWebView>();
        // Attached to the frame before the page loads.
        m_bridge = std::make_unique<kelm::NativeBridge>(m_router.get());
        m_bridge->attachFrame(m_page->page()->mainFrame());
        QVERIFY(loadPage("/clientui/kt/home.html"));
        // The page's kt helper must exist before any callFromPage.
        QCOMPARE(js("typeof kt.call").toString(), QStringLiteral("function"));

        // Three saved accounts; the fixture pages later expect three rows of accounts.
        saveAccount("saved", 3);
        saveAccount("hang", 3);
        saveAccount("short", 2);
    }

    // Runs before every row of every test function, undoing what the previous row may have
    // changed.
    void init()
    {
        kelm::i18n::setLanguage("vi");
        m_nav->clearDeferred();
        // A clone.start row leaves a run going, so the run is stopped and the reset waits until it
        // reports not running.
        m_clones->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!m_clones->status().value("running").toBool(), 60000);
        m_backend.clearFaults();
    }

    // Tears down the page side, the router and the clone and window managers explicitly before the
    // remaining members are destroyed.
    void cleanupTestCase()
    {
        m_bridge.reset();
        m_page.reset();
        m_router.reset();
        m_clones.reset();
        m_windows.reset();
    }

    // The rows share one router, store and navigation, in order: "store.set" writes page/k before
    // "store.get" reads it and "store.remove" deletes it.
    void methods_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");     // script expression: an object, or the raw text
        QTest::addColumn<bool>("sync");        // through the synchronous entry
        QTest::addColumn<QString>("expected"); // what the envelope must hold (see matches())
        QTest::addColumn<QString>("screen");   // the main view's screen afterwards, when named

        // A script string of 1 << 20, that is 1048576, characters.
        const QString bigText = "'x'.repeat(1 << 20)";
        // Nests the value n levels deep in arrays; 200 levels are stored, while 5000 are refused
        // as bad args.
        const QString deep = "(function (n) { var o = 1; for (var i = 0; i < n; ++i) o = [o]; "
                             "return {ns: 'deep', key: 'k', value: o}; })";
        auto row = [](const char* tag, const QString& method, const QString& args, bool sync,
                      const QString& expected, const QString& screen = QString()) {
            QTest::newRow(tag) << method << args << sync << expected << screen;
        };
        // The error member is marked "=", so the code and the message must match exactly and the
        // error carries nothing else.
        auto refused = [](const QString& code, const QString& message) {
            return QStringLiteral("{\"ok\":false,\"error=\":{\"code\":\"%1\",\"message\":\"%2\"}}")
                .arg(code, message);
        };
        const QString badArgs = refused("E_BAD_ARGS", "args must be a JSON object");

        // System.
        row("sys.info", "sys.info", "{}", true,
            "{\"ok\":true,\"result\":{\"bridge\":1,\"version\":\"153\",\"buildNumber\":153,\"baseUrl\":\"" +
                m_backend.baseUrl() + "\"}}");
        row("sys.language", "sys.language", "{}", true,
            "{\"result\":{\"lang\":\"vi\",\"available=\":[{\"code\":\"vi\",\"name\":\"Tiếng Việt\"},"
            "{\"code\":\"en\",\"name\":\"English\"}]}}");
        row("ui.setLanguage en", "ui.setLanguage", "{lang: ' en '}", true, "{\"result=\":{\"lang\":\"en\"}}");
        row("ui.setLanguage number", "ui.setLanguage", "{lang: 5}", true,
            refused("E_BAD_ARGS", "lang required"));
        row("session.info", "session.info", "{}", true,
            "{\"result=\":{\"deviceId\":\"machine-1\",\"deviceName\":\"tester\",\"mac\":\"AA:BB\","
            "\"screen\":\"\",\"gameMode\":false}}");
        // A name with parent parts answers allReady true and an empty path rather than a refusal.
        row("res.info", "res.info", "{name: '../../etc/passwd'}", true,
            "{\"result=\":{\"allReady\":true,\"path\":\"\"}}");
        row("module.list", "module.list", "{}", true, "{\"result=\":[]}");
        row("log.write huge", "log.write", "{level: 'error', message: " + bigText + "}", true,
            "{\"result=\":{\"logged\":true}}");

        // Store, with bad input.
        row("store.set", "store.set", "{ns: 'page', key: 'k', value: {a: [1, 'é']}}", true,
            "{\"result=\":{\"saved\":true}}");
        row("store.get", "store.get", "{ns: ' page ', key: 'k'}", true,
            "{\"result=\":{\"value\":{\"a\":[1,\"é\"]}}}");
        // A non-string namespace and an array key read as a missing value, not as a refusal.
        row("store.get wrong types", "store.get", "{ns: 5, key: ['k']}", true,
            "{\"result=\":{\"value\":null}}");
        // "Net" is reserved whatever its case.
        row("store.set reserved", "store.set", "{ns: 'Net', key: 'k', value: 1}", true,
            refused("E_BAD_ARGS", "ns reserved"));
        row("store.set separator in key", "store.set", "{ns: 'page', key: '../k', value: 1}", true,
            refused("E_BAD_ARGS", "invalid ns/key or write failed"));
        row("store.set huge key", "store.set", "{ns: 'page', key: " + bigText + ", value: 1}", true,
            refused("E_BAD_ARGS", "invalid ns/key or write failed"));
        // A 1 MiB value is saved, while a 1 MiB key is refused.
        row("store.set huge value", "store.set", "{ns: 'page', key: 'big', value: " + bigText + "}", true,
            "{\"result=\":{\"saved\":true}}");
        row("store.set deep value", "store.set", deep + "(200)", true, "{\"result=\":{\"saved\":true}}");
        row("store.set too deep", "store.set", deep + "(5000)", true, badArgs);
        row("store.remove", "store.remove", "{ns: 'page', key: 'k'}", true,
            "{\"result=\":{\"removed\":true}}");
        row("store.list", "store.list", "{ns: 'nothing'}", true, "{\"result=\":{}}");

        // Envelope refusals.
        row("args not an object", "store.get", "'[1, 2]'", false, badArgs);
        // "{ns:" is not JSON at all and gets the same refusal through the sync entry.
        row("args not JSON", "store.get", "'{ns:'", true, badArgs);
        row("unknown method", "no.such", "{}", false,
            "{\"ok\":false,\"error=\":{\"code\":\"E_UNKNOWN_METHOD\",\"message\":\"no.such\"}}");
        // net.call through the synchronous entry is refused with E_NOT_SYNC, naming the method.
        row("async-only method called synchronously", "net.call", "{path: '/api/x'}", true,
            refused("E_NOT_SYNC", "net.call"));

        // UI.
        row("ui.navigate", "ui.navigate", "{page: 'serverlist.html'}", false,
            "{\"result=\":{\"requested\":true}}", "ServerList");
        // A page with a parent part is still answered requested:true; no screen is checked for it.
        row("ui.navigate unknown page", "ui.navigate", "{page: '../home.html'}", false,
            "{\"result=\":{\"requested\":true}}");
        row("ui.navigate wrong type", "ui.navigate", "{page: 12}", false,
            refused("E_BAD_ARGS", "page required"));
        row("ui.toast", "ui.toast", "{id: 'page-toast', message: 'm'}", false,
            "{\"result=\":{\"shown\":true}}");
        row("ui.clipboard.write", "ui.clipboard.write", "{text: ' x '}", true,
            "{\"result=\":{\"copied\":true}}");
        row("ui.openUrl javascript", "ui.openUrl", "{url: 'javascript:alert(1)'}", true,
            refused("E_BAD_ARGS", "http/https url required"));
        row("ui.openUrl file", "ui.openUrl", "{url: 'file:///etc/passwd'}", true,
            refused("E_BAD_ARGS", "http/https url required"));
        // The expected path starts with "~", so matches() looks only for "/Desktop/a_b.txt" inside
        // the returned path.
        row("ui.saveTextFile parent parts", "ui.saveTextFile", "{name: '../../a b.txt', text: 'hi'}", false,
            "{\"result\":{\"path\":\"~/Desktop/a_b.txt\"}}");
        row("ui.saveTextFile backslashes", "ui.saveTextFile", "{name: '..\\\\..\\\\c.txt', text: 'hi'}",
            false, "{\"result\":{\"path\":\"~/Desktop/c.txt\"}}");
        row("ui.saveTextFile dot dot", "ui.saveTextFile", "{name: '..', text: 'hi'}", false,
            refused("E_INTERNAL", "cannot write file"));
        row("ui.saveTextFile separators only", "ui.saveTextFile", "{name: '/\\\\/', text: 'hi'}", false,
            refused("E_BAD_ARGS", "name required"));
        // A name of 1 MiB gets past the name check and fails at the write.
        row("ui.saveTextFile huge name", "ui.saveTextFile", "{name: " + bigText + ", text: 'hi'}", false,
            refused("E_INTERNAL", "cannot write file"));
        row("ui.bossConfig", "ui.bossConfig", "{}", false, "{\"result=\":{\"opened\":true}}");
        row("ui.setGameMode", "ui.setGameMode", "{on: true}", true, "{\"result=\":{\"gameMode\":true}}");
        row("ui.setGameMode wrong type", "ui.setGameMode", "{on: 'true'}", true,
            "{\"result=\":{\"gameMode\":false}}");

        // Accounts, against the local backend.
        row("account.current", "account.current", "{}", true, "{\"ok\":true,\"result\":{}}");
        // " SAVED " finds the account "saved", which has three cookies, and resumes it to
        // ServerList. "short", with two cookies, is not resumed and goes to the login screen
        // instead.
        row("account.enter saved", "account.enter", "{username: ' SAVED '}", false,
            "{\"result=\":{\"resumed\":true}}", "ServerList");
        row("account.enter two cookies", "account.enter", "{username: 'short'}", false,
            "{\"result=\":{\"resumed\":false}}", "ZingLogin");
        row("account.enter huge name", "account.enter", "{username: " + bigText + "}", false,
            "{\"result=\":{\"resumed\":false}}", "ZingLogin");
        row("account.enter wrong type", "account.enter", "{username: {}}", false,
            refused("E_BAD_ARGS", "username required"));
        row("account.login", "account.login", "{}", false, "{\"result=\":{\"started\":true}}", "ZingLogin");
        row("account.serverList", "account.serverList", "{}", false, "{\"result=\":{\"requested\":true}}",
            "ServerList");
        row("account.remove", "account.remove", "{username: 'gone'}", false,
            "{\"result=\":{\"removed\":true}}");
        // Only the limit is checked, since the account list changes with the accounts earlier rows
        // left behind.
        row("clone.accounts", "clone.accounts", "{}", true, "{\"result\":{\"maxParallelLimit\":10}}");

        // Clone check-in with a fake child.
        row("clone.start", "clone.start", "{accounts: [{username: 'hang', server: 7}], maxParallel: 1}",
            false, "{\"result\":{\"started\":true,\"status\":{\"running\":true,\"total\":1}}}");
        row("clone.start wrong type", "clone.start", "{accounts: 'hang'}", false,
            refused("E_BAD_ARGS", "accounts required"));
        // Runs after init has stopped the previous row's run, so it reports running false.
        row("clone.status", "clone.status", "{}", true, "{\"result\":{\"running\":false}}");
        row("clone.stop", "clone.stop", "{}", false, "{\"result=\":{\"stopped\":true}}");
        row("clone.exportFile empty", "clone.exportFile", "{text: ''}", false,
            refused("E_BAD_ARGS", "text required"));

        // Game, backend and updates.
        row("game.enter ftp", "game.enter", "{url: 'ftp://x.test/'}", false,
            refused("E_BAD_ARGS", "http/https url required"));
        row("game.enter object", "game.enter", "{url: {href: 'https://x.test/'}}", false,
            refused("E_BAD_ARGS", "http/https url required"));
        // The backend's play-game address moves the main view to the Game screen.
        row("game.enter", "game.enter",
            "{url: '" + m_backend.baseUrl() + "/play-game?_svid=1', serverLabel: 'S1'}", false,
            "{\"result=\":{\"entered\":true}}", "Game");
        // The svid "7&x" comes back HTML-escaped inside the body, which is matched as a substring.
        row("game.playGameInfo", "game.playGameInfo", "{svid: '7&x'}", false,
            "{\"result\":{\"ok\":true,\"status\":200,\"body\":\"~<p id='svid'>7&amp;x</p>\"}}");
        row("game.playGameInfo no svid", "game.playGameInfo", "{svid: 7}", false,
            refused("E_BAD_ARGS", "svid required"));
        row("game.send", "game.send", "{event: 'page.ping', data: [1]}", false,
            "{\"result=\":{\"sent\":true}}");
        row("game.send no event", "game.send", "{event: ' '}", false,
            refused("E_BAD_ARGS", "event required"));
        row("game.bossConfigReload", "game.bossConfigReload", "{configs: []}", false,
            "{\"result=\":{\"delivered\":true}}");
        row("game.bossConfigReload text", "game.bossConfigReload", "{configs: '[]'}", false,
            refused("E_BAD_ARGS", "configs array required"));
        // With standardFields false, the echo must be exactly the body sent.
        row("net.call", "net.call", "{path: '/api/v5/echo', body: {a: 1}, standardFields: false}", false,
            "{\"result\":{\"ok\":true,\"path\":\"/api/v5/echo\",\"echo=\":{\"a\":1}}}");
        // Otherwise the backend echoes the device id and build number as well.
        row("net.call standard fields", "net.call", "{path: '/api/v5/echo', body: 'x'}", false,
            "{\"result\":{\"echo\":{\"deviceId\":\"machine-1\",\"buildNumber\":153}}}");
        // A path that climbs out of /api/ with ".." is refused before anything is sent.
        row("net.call outside the api", "net.call", "{path: '/api/../logs/report'}", false,
            refused("E_NETWORK", "path must start with /api/"));
        row("update.check", "update.check", "{}", false,
            "{\"result\":{\"status\":1,\"errorCode\":\"U1001\"}}");
        row("update.install", "update.install", "{}", false,
            "{\"ok\":false,\"error\":{\"code\":\"E_INTERNAL\"}}");
    }
    // Each row is one call from the page, then its envelope, id and screen are checked.
    void methods()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        QFETCH(bool, sync);
        QFETCH(QString, expected);
        QFETCH(QString, screen);
        // These rows need a live movie, so the game view is loaded and the channel bound first.
        if (method.startsWith("game.send") || method.startsWith("game.bossConfigReload")) {
            QSignalSpy loaded(m_gameHost.get(), &kelm::GameHost::gameLoaded);
            m_gameHost->navigate(m_backend.baseUrl() + "/game");
            QVERIFY(loaded.wait(60000));
            QTRY_VERIFY_WITH_TIMEOUT(m_channel->isBound() && m_movie, 60000);
        }
        const QJsonObject answer = callFromPage(method, args, sync);
        QString where;
        QVERIFY2(matches(parse(expected.toUtf8()), answer, &where),
                 qPrintable(where + " in " + QJsonDocument(answer).toJson(QJsonDocument::Compact).left(400)));
        // Synchronous answers carry an empty id, and asynchronous ones carry the id the helper
        // gave.
        QCOMPARE(answer.value("id").toString().isEmpty(), sync);
        if (!screen.isEmpty())
            QCOMPARE(kelm::NavigationController::screenName(m_nav->currentScreen()), screen);
    }

    // What the calls above did beyond their answers.
    void effects()
    {
        // The play-game information request: three parameters, the svid's
        // ampersand encoded; the portal not answering in time is a result.
        // It goes with the game view's cookies: the portal session.
        m_backend.clearLog();
        // The portal cookie is set on the main host, and the request must carry exactly this
        // cookie.
        m_host->setCookies({"portalsess=abc"}, "localhost");
        callFromPage("game.playGameInfo", "{svid: 'a&b', track: 't t'}", false);
        // The first logged request to /play-game is the one this call made.
        const QJsonObject asked = m_backend.httpRequests("/play-game").value(0);
        // "a&b" becomes a%26b, "t t" becomes t%20t, and checkAgree=True sits between them.
        QCOMPARE(asked.value("query").toString(), QStringLiteral("_svid=a%26b&checkAgree=True&track=t%20t"));
        QCOMPARE(asked.value("headers").toObject().value("Cookie").toString(),
                 QStringLiteral("portalsess=abc"));
        // A short time-out here only, against a portal that keeps the request
        // far longer than the test runs.
        kelm::WebMethodDeps quick = m_deps;
        quick.playGameInfoTimeoutMs = 200;
        // Registering again on the same router replaces the methods, so only the next call uses
        // the 200 ms timeout.
        kelm::registerWebMethods(*m_router, quick, nullptr, m_accounts.get(), m_language.get());
        // The backend holds one /play-game request for 300 s, far past the timeout.
        QVERIFY(m_backend.fault("hang", {{"path", "/play-game"}, {"count", 1}, {"delayMs", 300000}}));
        // A timed-out request is answered as a result with ok false, status 0 and an empty body,
        // not as an error.
        QCOMPARE(callFromPage("game.playGameInfo", "{svid: '1'}", false).value("result").toObject(),
                 QJsonObject({{"ok", false}, {"status", 0}, {"body", ""}}));
        // Registered again with the saved deps, so later calls get the normal timeout.
        kelm::registerWebMethods(*m_router, m_deps, nullptr, m_accounts.get(), m_language.get());

        // Boss settings reach the movie as text, then the reload.
        QSignalSpy loaded(m_gameHost.get(), &kelm::GameHost::gameLoaded);
        m_gameHost->navigate(m_backend.baseUrl() + "/game");
        QVERIFY(loaded.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->isBound() && m_movie, 60000);
        // Events already recorded are skipped, so only this call's two events are compared.
        const int before = m_movie->events.size();
        callFromPage("game.bossConfigReload", "{configs: [{id: 1}]}", false);
        // The configs arrive serialised as text under "data", followed by an empty reload event.
        QCOMPARE(m_movie->events.mid(before),
                 QStringList({"{\"data\":\"[{\\\"id\\\":1}]\",\"event\":\"loadbossbuff\"}",
                              "{\"data\":{},\"event\":\"reloadbossbuff\"}"}));

        // A capture failure carries the capture's own text (the capture
        // itself needs a real screen; its own tests run it under Xvfb).
        m_host->view()->hide();
        // With the main view hidden, the error carries the capture's own message, "window is not
        // visible".
        QCOMPARE(callFromPage("ui.screenshot", "{}", false).value("error").toObject(),
                 QJsonObject({{"code", "E_INTERNAL"}, {"message", "window is not visible"}}));
        m_host->view()->show();

        // A web window's page has the same set plus its own close, and its
        // boss settings reach the movie.
        m_windows->openBossConfig();
        // QPointer, so the deletion of the closed window can be waited for below.
        QPointer<kelm::WebWindow> window = m_windows->entry("bossConfig").window.data();
        QVERIFY(window);
        QWebFrame* frame = window->view()->page()->mainFrame();
        QTRY_COMPARE_WITH_TIMEOUT(
            frame->evaluateJavaScript("typeof kt === 'object' && !!document.getElementById('push')").toBool(),
            true, 60000);
        // 41 is the main page's 40 methods plus the window's own close.
        QCOMPARE(frame->evaluateJavaScript("kt.sync('sys.capabilities').result.length").toInt(), 41);
        const int sent = m_movie->events.size();
        // Fills the window page's form and presses its push button, as a user would.
        frame->evaluateJavaScript("document.getElementById('configs').value = '[{\"id\":2}]';"
                                  "document.getElementById('push').click();");
        QTRY_VERIFY_WITH_TIMEOUT(
            m_movie->events.mid(sent).contains("{\"data\":\"[{\\\"id\\\":2}]\",\"event\":\"loadbossbuff\"}"),
            60000);
        // The pushed configs are also kept in the store under bossConfig/configs.
        QCOMPARE(m_store->value("bossConfig", "configs"), QJsonValue(QJsonArray{QJsonObject{{"id", 2}}}));
        frame->evaluateJavaScript("document.getElementById('close').click();");
        // Closing from the page unregisters the window at once; the object itself is deleted
        // later.
        QVERIFY(!m_windows->isOpen("bossConfig"));
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 60000);

        // A removal the backend refuses still removes the file here.
        saveAccount("refused", 3);
        // Makes the backend refuse the removal with code 5 and this message.
        QVERIFY(m_backend.apiReply("/api/v5/zing/remove", {{"code", 5}, {"message", "không cho"}}));
        // "Refused" finds the account "refused", and the backend's message comes back under
        // E_NETWORK.
        QCOMPARE(callFromPage("account.remove", "{username: 'Refused'}", false).value("error").toObject(),
                 QJsonObject({{"code", "E_NETWORK"}, {"message", "không cho"}}));
        // The local record is gone even though the backend refused.
        QVERIFY(m_accountStore->load("refused").username.isEmpty());
        // A successful reply is restored for any later removal.
        QVERIFY(m_backend.apiReply("/api/v5/zing/remove", {{"code", 0}}));

        // clone.stop ends a running check-in.
        callFromPage("clone.start", "{accounts: [{username: 'hang', server: 7}], maxParallel: 1}", false);
        // The run is reported as running right after the start answer.
        QVERIFY(m_clones->status().value("running").toBool());
        callFromPage("clone.stop", "{}", false);
        QTRY_VERIFY_WITH_TIMEOUT(!m_clones->status().value("running").toBool(), 60000);
    }

    void capabilitiesFromThePage()
    {
        // The main page's set holds 40 methods.
        const QJsonArray methods = callFromPage("sys.capabilities", "{}", true).value("result").toArray();
        QCOMPARE(methods.size(), 40);
        // The 18 methods that are answered through the synchronous entry; every other method must
        // report sync false.
        const QStringList syncNames{
            "sys.info",   "sys.language",   "ui.setLanguage",  "sys.capabilities", "session.info",
            "store.get",  "store.set",      "store.remove",    "store.list",       "ui.clipboard.write",
            "ui.openUrl", "ui.setGameMode", "account.current", "clone.accounts",   "clone.status",
            "res.info",   "module.list",    "log.write"};
        for (const QJsonValue& v : methods) {
            const QJsonObject m = v.toObject();
            const QString name = m.value("n").toString();
            QCOMPARE(m.value("sync").toBool(), syncNames.contains(name));
            // Every method reports version 1 except game.enter, which reports 2.
            QCOMPARE(m.value("v").toInt(), name == "game.enter" ? 2 : 1);
        }
    }

    // The fixture pages of the development run fill themselves from the
    // methods when they load.
    void fixturePages_data()
    {
        // Each row loads a fixture page and reads what the page filled in from the methods on
        // load.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        // The build number from sys.info and one table row for each of the three accounts saved in
        // initTestCase.
        QTest::newRow("home") << "home.html"
                              << "document.getElementById('build').textContent + ' ' + "
                                 "document.querySelectorAll('#accounts tr').length"
                              << "153 3";
        QTest::newRow("server list") << "serverlist.html"
                                     << "document.querySelectorAll('#servers tr').length"
                                     << "3";
        QTest::newRow("settings") << "settings.html"
                                  << "document.getElementById('lang').options.length"
                                  << "2";
        QTest::newRow("clone check-in") << "loginclone.html"
                                        << "document.querySelectorAll('#accounts tr').length"
                                        << "3";
    }
    void fixturePages()
    {
        QFETCH(QString, page);
        QFETCH(QString, script);
        QFETCH(QString, expected);
        QVERIFY(loadPage("/clientui/kt/" + page));
        QCOMPARE(js(script).toString(), expected);
        // The page puts refusals under #out, so no children there means no call was refused while
        // the page loaded.
        QCOMPARE(js("document.getElementById('out').children.length").toInt(), 0); // no refusal shown
    }

    // The home page names the device, or shows its id alone when it has no name.
    void homePageShowsTheDevice_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("named") << "tester"
                               << "tester / machine-1";
        QTest::newRow("no name") << ""
                                 << "machine-1";
    }
    // The device name is swapped only while the page loads, where the page reads it, and restored
    // before the check so that later tests see the original.
    void homePageShowsTheDevice()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        const QString kept = m_device.userName;
        m_device.userName = name;
        QVERIFY(loadPage("/clientui/kt/home.html"));
        m_device.userName = kept;
        QCOMPARE(js("document.getElementById('device').textContent").toString(), shown);
    }

    // The check-in page labels each account's server box, says in words why
    // a start was refused, and clears that once a run starts.
    void checkInPageSaysWhyAStartWasRefused()
    {
        // Three server labels, one for each saved account, in Vietnamese because init set "vi".
        QVERIFY(loadPage("/clientui/kt/loginclone.html"));
        QCOMPARE(js("document.querySelectorAll('#accounts label').length").toInt(), 3);
        QCOMPARE(js("document.querySelector('#accounts label').textContent").toString().trimmed(),
                 QStringLiteral("ID máy chủ"));
        // Ticks every account's .pick box, sets its .server box and presses start.
        const auto startWith = [this](const QString& server) {
            js(QStringLiteral("Array.prototype.forEach.call(document.querySelectorAll('#accounts tr'), "
                              "function (row) { row.querySelector('.pick').checked = true; "
                              "row.querySelector('.server').value = '%1'; });"
                              "document.getElementById('start').click();")
                   .arg(server));
        };
        const auto error = [this] { return js("document.getElementById('error').textContent").toString(); };
        // With empty servers the start is refused. The refusal is shown as words after the prefix
        // "Không bắt đầu được: ", with no raw JSON, so the text contains no '{'.
        startWith(QString());
        QTRY_VERIFY(!error().isEmpty());
        QVERIFY2(error().startsWith(QStringLiteral("Không bắt đầu được: ")) && !error().contains('{'),
                 qPrintable(error()));
        // The refusal goes to #error, not to the general #out list.
        QCOMPARE(js("document.getElementById('out').children.length").toInt(), 0);
        // Server 7 lets the run start, and the earlier error text is then cleared.
        startWith(QStringLiteral("7"));
        QTRY_VERIFY(m_clones->status().value("running").toBool());
        QTRY_COMPARE(error(), QString());
    }
};

// QTEST_MAIN makes the application object that the web views and widgets need.
QTEST_MAIN(TestWebUiPage)
#include "test_webuipage.moc"
