#include "../support/answerspy.h"
#include "../support/flashpluginstandin.h"
#include "../support/localbackend.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/gamechannel.h"
#include "core/cloneargs.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/module.h"
#include "features/accountstore.h"
#include "features/cloneworker.h"
#include "features/gamemethods.h"
#include "features/menucontroller.h"
#include "features/webmethods.h"
#include "features/webwindowmanager.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/screenshot.h"
#include "net/apiclient.h"
#include "net/networkclient.h"
#include "net/platformnetworkmanager.h"
#include "platform/win32/win32_testing.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

using kelm::GameChannel;
using kelmtest::MovieStandIn;
using Nav = kelm::NavigationController;

namespace {

// Turns s into a quoted JavaScript string literal by letting JSON do the escaping: it encodes a
// one-element array compactly and cuts off the brackets, so ["a\"b"] gives "a\"b" with its quotes.
// Quotes, backslashes and control characters in method names or arguments then cannot break the
// script built around them.
QString jsString(const QString& s)
{
    const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// A parse error or a top-level array gives an empty object, so a missing or malformed answer
// compares as {}.
QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// QJsonObject keeps its keys sorted, so the output always lists keys alphabetically. That is why
// every expected envelope below reads error, id, ok, result in that order.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Each test builds its own Game, so menus, windows and the movie never carry over between tests.
// The backend and the API client are shared and live for the whole run.
class TestGameMethods : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    QString m_portal;
    QNetworkAccessManager m_nam;
    // Declared before m_api and therefore destroyed after it, which matters because m_api is given
    // the raw pointer from m_http.get().
    std::unique_ptr<kelm::NetworkClient> m_http;
    std::unique_ptr<kelm::ApiClient> m_api;
    // Device identity handed to the ApiClient.
    kelm::DeviceInfo m_device{"machine-1", "AA:BB", "tester"};

    // The game view with the movie stand-in, the channel and the real services
    // the method set reaches.
    struct Game
    {
        // Members are constructed in declaration order, and later ones take pointers to earlier
        // ones: window to host, channel to bus, nav to host, menus to window and context, windows
        // to window. Reordering these lines would hand out pointers to members that are not yet
        // built.
        kelm::EventBus bus;
        kelm::GameHost host{nullptr, false};
        kelm::MainWindow window{&host};
        GameChannel channel{&bus};
        Nav nav{&host};
        kelm::ModuleContext context;
        kelm::MenuController menus{&window, &context, kelm::MenuTable::build()};
        kelm::KeyValueStore store;
        kelm::AccountStore accounts;
        kelm::WebWindowManager windows{&window};
        // Set in the constructor; it produces a MovieStandIn for each embed on the page.
        kelmtest::FlashPluginStandIn* plugin;
        // QPointer entries become null if a movie is deleted, so movie() can return null even
        // after one was made.
        QList<QPointer<MovieStandIn>> movies;
        // Each bus publication as "topic payload", e.g. game:saleItems {"items":[1,2]}, in the
        // order published.
        QStringList published;
        // Counter for asynchronous call ids; the first call sends "1".
        int nextId = 0;

        explicit Game(kelm::ApiClient* api, kelm::CloneWorker* worker = nullptr)
        {
            // init deletes the store file before each test, so this normally starts from an empty
            // store.
            store.load();
            plugin = new kelmtest::FlashPluginStandIn(host.networkManager(), host.view());
            // Every movie made is appended, so movie() always reaches the newest one.
            plugin->setMovieMaker([this] {
                auto* m = new MovieStandIn;
                movies << m;
                return m;
            });
            host.view()->page()->setPluginFactory(plugin);
            host.setGameRequestInterceptor(&channel);
            menus.build();
            menus.setAllFeaturesEnabled(true);
            menus.refreshVisibility();
            // As the application wires the menu bar to the screen.
            QObject::connect(&nav, &Nav::screenChanged, &menus, &kelm::MenuController::applyScreen);
            // Records every topic on the bus, which lets tests check what a call published as well
            // as what it answered.
            bus.subscribeAll([this](const QString& topic, const QJsonObject& payload) {
                published << topic + " " + compact(payload);
            });
            // Fields not set here keep their defaults; missingServices registers with a
            // default-constructed WebMethodDeps to see how each method copes.
            kelm::WebMethodDeps deps;
            deps.mainWindow = &window;
            deps.navigation = &nav;
            deps.menus = &menus;
            deps.windows = &windows;
            deps.store = &store;
            deps.accounts = &accounts;
            deps.api = api;
            deps.cloneWorker = worker;
            kelm::registerGameMethods(channel, deps);
        }
        // Null before the page has made a movie, or once the last one is gone.
        MovieStandIn* movie() const { return movies.isEmpty() ? nullptr : movies.last().data(); }
        // Without a frame this returns an invalid QVariant; its empty string then parses to an
        // empty object in call().
        QVariant js(const QString& s) const
        {
            return channel.frame() ? channel.frame()->evaluateJavaScript(s) : QVariant();
        }
        // As the movie calls: synchronous methods through _zv_invoke_sync, the
        // others through _zv_invoke, answered into _zv_resolve on a later turn.
        QJsonObject call(const QString& method, const QString& args = QStringLiteral("{}"))
        {
            // The router's sync flag picks the road, mirroring the movie. A synchronous method's
            // envelope comes back as the script's return value, while the others answer later into
            // the movie's resolved list.
            if (channel.router()->methodFor(method).flags & kelm::bridge::kFlagSync)
                return json(
                    js(QStringLiteral("_zv_invoke_sync(%1, %2)").arg(jsString(method), jsString(args)))
                        .toString()
                        .toUtf8());
            MovieStandIn* m = movie();
            if (!m)
                return {};
            // The list length before the call is the marker for a new answer, since earlier
            // answers stay in the list.
            const int before = m->resolved.size();
            const QString id = QString::number(++nextId);
            js(QStringLiteral("_zv_invoke(%1, %2, %3)").arg(jsString(id), jsString(method), jsString(args)));
            QElapsedTimer t;
            t.start();
            // Polls every 5 ms for up to 10 s. qWait spins the event loop, which is what lets the
            // channel deliver the answer.
            while (m->resolved.size() == before && t.elapsed() < 10000)
                QTest::qWait(5);
            // A time-out, or an answer with another call's id, both give an empty object, so a
            // stale or lost answer cannot pass for this one.
            if (m->resolved.size() == before)
                return {};
            QJsonObject envelope = json(m->resolved.last().toUtf8());
            if (envelope.value("id").toString() != id)
                return {};
            // The id is blanked so expected envelopes do not depend on the counter. Synchronous
            // envelopes already carry "id":"", so both roads compare against the same strings.
            envelope.insert("id", "");
            return envelope;
        }
        // Any non-object result, such as null, a bare value or none at all, becomes {}. Tests that
        // must tell these apart use call() instead.
        QJsonObject result(const QString& method, const QString& args = QStringLiteral("{}"))
        {
            return call(method, args).value("result").toObject();
        }
        // Linear search through the menu controller's dynamic items. Items added by the movie are
        // expected here under "swf:" plus the trimmed id, e.g. " x " is found as "swf:x".
        QAction* item(const QString& id)
        {
            for (const kelm::MenuDynamicItem& i : menus.dynamicItems()) {
                if (i.id == id)
                    return i.action;
            }
            return nullptr;
        }
        // value() gives null when the screen has no "utils" menu.
        QMenu* utils(Nav::Screen s) const { return menus.screenMenus(s)->menus.value("utils"); }
    };

    bool load(Game& g)
    {
        QSignalSpy loaded(&g.host, &kelm::GameHost::gameLoaded);
        g.host.navigate(m_portal + "/top");
        return loaded.wait(10000) && loaded.first().first().toBool() &&
               QTest::qWaitFor([&] { return g.movie() != nullptr; });
    }

private slots:
    // The deployment settings are set globally before the ApiClient is built. The movie path is
    // served for any host "*" as a short byte payload, and the page embeds it at 200 by 100.
    void initTestCase()
    {
        QVERIFY(m_backend.start(kelmtest::LocalBackend::sealedApi()));
        m_backend.trustCa();
        m_portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        QJsonObject settings = m_backend.sealedApiSettings();
        settings.insert("webUiOrigin", m_backend.baseUrl());
        kelm::setDeployment(kelm::DeploymentSettings(settings));
        QVERIFY(m_backend.routeBytes("*", "/game/Loading.swf", "FWS\x0a movie"));
        QVERIFY(m_backend.page("/top", "<html><body><embed src='/game/Loading.swf' "
                                       "type='application/x-shockwave-flash' width='200' height='100'>"
                                       "</body></html>"));
        // Both clients live for the whole run; every Game receives m_api.get().
        m_http = std::make_unique<kelm::NetworkClient>(&m_nam);
        m_api = std::make_unique<kelm::ApiClient>(m_http.get(), m_backend.publicKeyPem(), m_backend.baseUrl(),
                                                  &m_device);
    }
    // Runs before every test. Vietnamese is the starting language, which the expected message box
    // title and sys.language answers depend on.
    void init()
    {
        kelm::i18n::setLanguage("vi");
        QDir(kelm::AccountStore::configsDirectory()).removeRecursively();
        QFile::remove(kelm::KeyValueStore::filePath());
        m_backend.clearFaults();
        m_backend.clearLog();
    }

    // Checks the published method list against the router. Every entry has version 1 and a 20000
    // ms time-out, and each is sorted by its sync flag. The QStringList comparisons are
    // order-sensitive, so they pin the order _zv_describe lists the methods in: 12 synchronous and
    // 7 asynchronous, the 19 counted in missingServices.
    void registration()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        const QJsonArray methods =
            json(g.js("_zv_describe()").toString().toUtf8()).value("methods").toArray();
        QStringList sync, async;
        for (const QJsonValue& m : methods) {
            const QJsonObject o = m.toObject();
            QCOMPARE(o.value("v").toInt(), 1);
            QCOMPARE(g.channel.router()->methodFor(o.value("n").toString()).timeoutMs, 20000);
            (o.value("sync").toBool() ? sync : async) << o.value("n").toString();
        }
        QCOMPARE(sync, QStringList({"clone.mode", "clone.result", "game.bossConfigSave", "game.quality",
                                    "game.saleItems", "log.write", "menu.add", "menu.update", "store.get",
                                    "store.set", "sys.language", "ui.contextMenu"}));
        QCOMPARE(async, QStringList({"game.bossBuffs", "game.moduleLoaded", "ui.bossConfig",
                                     "ui.cloudManager", "ui.message", "ui.openWindow", "ui.screenshot"}));
        // The asynchronous ones are refused on the synchronous road.
        QCOMPARE(json(g.js(R"(_zv_invoke_sync("ui.message", '{"text":"x"}'))").toString().toUtf8())
                     .value("error")
                     .toObject()
                     .value("code")
                     .toString(),
                 QStringLiteral("E_NOT_SYNC"));

        // A record without a name or a handler is not registered.
        kelm::BridgeRouter router;
        // An empty name is refused even with a working handler, and the next line refuses a name
        // with an empty handler; neither reaches describe().
        kelm::addGameMethod(router, QString(), 0, [](const QJsonObject&, const auto& r) { r->ok(1); });
        kelm::addGameMethod(router, "x", 0, {});
        QVERIFY(router.describe().value("methods").toArray().isEmpty());
    }

    // Each row gives a method, its raw argument text and the whole compacted envelope expected
    // back, with keys in sorted order and the id blanked by call().
    void answers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("expected"); // the whole envelope
        // A successful call whose result is an empty object.
        const QString ok = R"({"id":"","ok":true,"result":{}})";
        auto error = [](const char* code, const char* message) {
            return QStringLiteral(R"({"error":{"code":"%1","message":"%2"},"id":"","ok":false})")
                .arg(code, message);
        };
        // menu.add answers with this one message whatever is wrong: id 0 or -1 as a number or
        // padded text, a blank or array id, an empty caption, or an event that is not a string.
        const QString ids = error("E_BAD_ARGS", "id, caption, event required");
        QTest::newRow("message empty") << "ui.message"
                                       << "{}" << error("E_BAD_ARGS", "text required");
        QTest::newRow("message a number") << "ui.message"
                                          << R"({"text":5})" << error("E_BAD_ARGS", "text required");
        QTest::newRow("window other key")
            << "ui.openWindow"
            << R"({"key":"autoClone"})" << error("E_DENIED", "unknown window key");
        QTest::newRow("window no key") << "ui.openWindow"
                                       << "{}" << error("E_DENIED", "unknown window key");
        QTest::newRow("store blank key") << "store.get"
                                         << R"({"key":"   "})" << error("E_BAD_ARGS", "key required");
        QTest::newRow("store signs key")
            << "store.set"
            << R"({"key":"###","value":1})" << error("E_BAD_ARGS", "key required");
        QTest::newRow("store number key") << "store.set"
                                          << R"({"key":12,"value":1})" << error("E_BAD_ARGS", "key required");
        QTest::newRow("menu id 0") << "menu.add"
                                   << R"({"id":0,"caption":"c","event":"e"})" << ids;
        QTest::newRow("menu id -1 text") << "menu.add"
                                         << R"({"id":" -1 ","caption":"c","event":"e"})" << ids;
        QTest::newRow("menu id -1") << "menu.add"
                                    << R"({"id":-1,"caption":"c","event":"e"})" << ids;
        QTest::newRow("menu id blank") << "menu.add"
                                       << R"({"id":"  ","caption":"c","event":"e"})" << ids;
        QTest::newRow("menu id array") << "menu.add"
                                       << R"({"id":[7],"caption":"c","event":"e"})" << ids;
        QTest::newRow("menu no caption") << "menu.add"
                                         << R"({"id":7,"caption":"","event":"e"})" << ids;
        QTest::newRow("menu event a number") << "menu.add"
                                             << R"({"id":7,"caption":"c","event":3})" << ids;
        QTest::newRow("update no id") << "menu.update"
                                      << R"({"remove":true})" << error("E_BAD_ARGS", "id required");
        // An unknown id is not an error; it answers ok with found false.
        QTest::newRow("update unknown") << "menu.update"
                                        << R"({"id":"zz"})"
                                        << R"({"id":"","ok":true,"result":{"found":false}})";
        QTest::newRow("module no name") << "game.moduleLoaded"
                                        << R"({"name":true})" << error("E_BAD_ARGS", "name required");
        QTest::newRow("module other") << "game.moduleLoaded"
                                      << R"({"name":"Shop"})" << ok;
        QTest::newRow("quality") << "game.quality"
                                 << R"({"value":3})" << ok;
        // log.write accepts fields of any type and still answers ok.
        QTest::newRow("log, wrong types") << "log.write"
                                          << R"({"owner":1,"text":[],"level":{}})" << ok;
        QTest::newRow("boss window") << "ui.bossConfig"
                                     << "{}" << ok;
        QTest::newRow("clone mode") << "clone.mode"
                                    << "{}"
                                    << R"({"id":"","ok":true,"result":{"value":false}})";
        // Without a clone worker, clone.result answers ok and does nothing visible.
        QTest::newRow("clone result, main program") << "clone.result"
                                                    << R"({"value":2})" << ok;
        // Arguments that are not a JSON object are refused before the method runs, and this
        // envelope carries no id at all.
        QTest::newRow("not an object")
            << "store.get"
            << "[1]"
            << R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"ok":false})";
    }
    // Each row gets a fresh Game and page, so menu items or stored keys from one row cannot affect
    // the next.
    void answers()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        QFETCH(QString, expected);
        Game g(m_api.get());
        QVERIFY(load(g));
        QCOMPARE(compact(g.call(method, args)), expected);
    }

    void storeKeepsTheMoviesSettings()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        // Keys are normalised before use and kept under the "swf" namespace: "  a/b c " loses its
        // outer and inner spaces and turns / into ., giving "a.bc".
        QCOMPARE(g.result("store.set", R"({"key":"  a/b c ","value":{"n":5}})"), json(R"({"saved":true})"));
        QCOMPARE(g.store.value("swf", "a.bc").toObject(), json(R"({"n":5})"));
        // The bare value, not wrapped.
        QCOMPARE(compact(g.call("store.get", R"({"key":"a/b c"})")),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"n":5}})"));
        // A different spelling that normalises to the same "a.bc" reads the same value.
        QCOMPARE(g.call("store.get", R"({"key":"a/bc"})").value("result").toObject(), json(R"({"n":5})"));
        // Without a value the key is removed; a key never stored answers no result.
        QCOMPARE(g.result("store.set", R"({"key":"a.bc"})"), json(R"({"saved":true})"));
        QVERIFY(g.store.value("swf", "a.bc").isUndefined());
        // The answer has no result field at all, rather than a null result.
        QCOMPARE(compact(g.call("store.get", R"({"key":"a.bc"})")), QStringLiteral(R"({"id":"","ok":true})"));

        // Cut to 64 characters, however long.
        const QString huge(4 * 1024 * 1024, 'k');
        QCOMPARE(g.result("store.set", QStringLiteral(R"({"key":"%1","value":"v"})").arg(huge)),
                 json(R"({"saved":true})"));
        QCOMPARE(g.store.value("swf", QString(64, 'k')).toString(), QStringLiteral("v"));
        QCOMPARE(kelm::gameStoreKey(QString(70, 'x')), QString(64, 'x'));
        // Worked case: the spaces, é and ü are dropped, / becomes ., and -_.Z9 stays, giving
        // ".-_.Z9".
        QCOMPARE(kelm::gameStoreKey(" é/ü-_.Z9 "), QStringLiteral(".-_.Z9"));
        // A huge value is stored as it is.
        QCOMPARE(g.result("store.set", QStringLiteral(R"({"key":"big","value":"%1"})").arg(huge)),
                 json(R"({"saved":true})"));
        // Values have no length cut, unlike keys.
        QCOMPARE(g.store.value("swf", "big").toString().size(), huge.size());
    }

    // sys.language reports the current language and the available ones in order, vi first then en,
    // and follows a later setLanguage straight away.
    void languageAndLog()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        const QJsonObject lang = g.result("sys.language");
        QCOMPARE(lang.value("lang").toString(), QStringLiteral("vi"));
        const QJsonArray available = lang.value("available").toArray();
        QCOMPARE(available.size(), 2);
        QCOMPARE(available.at(0).toObject().value("code").toString(), QStringLiteral("vi"));
        QCOMPARE(available.at(1).toObject().value("code").toString(), QStringLiteral("en"));
        kelm::i18n::setLanguage("en");
        QCOMPARE(g.result("sys.language").value("lang").toString(), QStringLiteral("en"));

        // The captured message is "[swf]" plus the owner in brackets and the text; the level does
        // not appear in it.
        kelmtest::MessageCapture log;
        QCOMPARE(g.result("log.write", R"({"owner":"boss","text":"hi","level":"warn"})"), QJsonObject());
        QCOMPARE(log.count("[swf][boss] hi"), 1);
    }

    // A 10 ms timer watches for the active modal widget. It records the box's title, text, style
    // and buttons, checks its parent is the main window, and accepts it so the test continues. A
    // QCOMPARE failing inside the lambda only leaves the lambda; the later checks on the recorded
    // values catch it.
    void messageBoxAfterTheAnswer()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        QString title, text, style;
        bool defaultOk = false;
        int boxes = 0;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            ++boxes;
            title = box->windowTitle();
            text = box->text();
            style = box->styleSheet();
            defaultOk = box->defaultButton() == static_cast<QPushButton*>(box->button(QMessageBox::Ok)) &&
                        box->buttons().size() == 1;
            QCOMPARE(box->parentWidget(), &g.window);
            box->accept();
        });
        // Started before the call so the box is caught whenever it opens.
        closer.start(10);
        // Answered before the box shows: the movie's call never waits on it.
        g.js(R"(_zv_invoke("m", "ui.message", '{"text":"Đã xong"}'))");
        QTRY_COMPARE(g.movie()->resolved.size(), 1);
        QCOMPARE(g.movie()->resolved.first(), QStringLiteral(R"({"id":"m","ok":true,"result":{}})"));
        QTRY_COMPARE(boxes, 1);
        // The title is in Vietnamese because init set the language to vi.
        QCOMPARE(title, QStringLiteral("Thông báo"));
        QCOMPARE(text, QStringLiteral("Đã xong"));
        QCOMPARE(style, QStringLiteral("QLabel{min-width: 350px;}"));
        QVERIFY(defaultOk);
        // No rate limit: calls back to back each get their box.
        g.js(
            R"(_zv_invoke("m2", "ui.message", '{"text":"2"}'); _zv_invoke("m3", "ui.message", '{"text":"3"}'))");
        QTRY_COMPARE(g.movie()->resolved.size(), 3);
        QTRY_COMPARE(boxes, 3);
    }

    // Expected file name prefixes. Letters and digits of any script are kept and other characters
    // dropped ("Đợt 1: boss!" gives "Đợt1boss"), while - and _ survive. The result is cut to 24
    // characters, and an empty result or a non-string prefix falls back to "KelmTool". A clipboard
    // flag that is not a boolean, such as "no", counts as true.
    void screenshots_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("clipboard");
        QTest::newRow("letters of any script") << R"({"prefix":"Đợt 1: boss!"})"
                                               << "Đợt1boss" << true;
        QTest::newRow("30 letters") << QStringLiteral(R"({"prefix":"%1"})").arg(QString(30, 'b'))
                                    << QString(24, 'b') << true;
        QTest::newRow("punctuation only") << R"({"prefix":"!?/ :"})"
                                          << "KelmTool" << true;
        QTest::newRow("prefix a number") << R"({"prefix":42,"clipboard":false})"
                                         << "KelmTool" << false;
        QTest::newRow("clipboard as text") << R"({"prefix":"a-b_c","clipboard":"no"})"
                                           << "a-b_c" << true;
        QTest::newRow("huge prefix")
            << QStringLiteral(R"({"prefix":"%1"})").arg(QString(1 << 20, QChar(0x1EA0)))
            << QString(24, QChar(0x1EA0)) << true;
    }
    // The clock is fixed so the file name's date and time part is known. The Win32 test layer is
    // reset and given a painter, so the capture reads pixels from it rather than from the screen.
    void screenshots()
    {
        QFETCH(QString, args);
        QFETCH(QString, prefix);
        QFETCH(bool, clipboard);
        Game g(m_api.get());
        QVERIFY(load(g));
        kelm::win32test::resetUser32();
        kelm::screenshot::setClock([] { return QDateTime(QDate(2025, 3, 2), QTime(14, 3, 5, 42)); });
        g.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g.window));
        // What the window manager would render for the window.
        const QRect r = g.window.frameGeometry();
        // QRect's right() and bottom() are inclusive while a Win32 RECT's are exclusive, hence the
        // +1: a 200 pixel wide frame at left 0 has right() 199 and RECT right 200.
        const HWND h = kelm::win32test::adoptWindow(quint64(g.window.winId()), nullptr, L"Qt5QWindowIcon",
                                                    RECT{r.left(), r.top(), r.right() + 1, r.bottom() + 1});
        // Paints the first ten columns one colour and the rest another, so the capture has a known
        // image.
        kelm::win32test::setWindowPainter(h, [](int x, int) { return x < 10 ? 0xff0000u : 0xffffffu; });
        // Cleared first so the clipboard check below reflects only this call.
        QApplication::clipboard()->clear();

        const QJsonObject answer = g.result("ui.screenshot", args);
        // Restores the normal clock before any check can fail and leave it fixed.
        kelm::screenshot::setClock({});
        const QString path = answer.value("path").toString();
        QCOMPARE(QFileInfo(path).fileName(), prefix + "_20250302_140305042.png");
        QVERIFY(QFile::exists(path));
        QCOMPARE(answer.value("clipboard").toBool(), clipboard);
        QCOMPARE(QApplication::clipboard()->image().isNull(), !clipboard);
        // Removes the captured file so later rows and runs do not accumulate images.
        QFile::remove(path);
    }

    // Three failure cases: a window that is not visible, a window deleted after dispatch, and a
    // window already deleted when dispatched.
    void screenshotFailures()
    {
        // A hidden window cannot be captured: the capture's own error.
        Game g(m_api.get());
        QVERIFY(load(g));
        QCOMPARE(
            compact(g.call("ui.screenshot")),
            QStringLiteral(
                R"({"error":{"code":"E_INTERNAL","message":"window is not visible"},"id":"","ok":false})"));

        // The window gone before the capture: the job goes with it, the call waits for its time-out.
        GameChannel channel(nullptr);
        // A bare channel with no bus, whose deps hold only this window, so nothing but the
        // screenshot path is exercised.
        auto* window = new kelm::MainWindow;
        kelm::WebMethodDeps deps;
        deps.mainWindow = window;
        kelm::registerGameMethods(channel, deps);
        kelmtest::AnswerSpy answered(channel.router());
        // Dispatched, then the window is deleted before the event loop turns, so the capture job
        // never runs.
        channel.router()->dispatch("s", "ui.screenshot", {});
        delete window;
        QTest::qWait(20);
        QVERIFY(answered.isEmpty());
        // No answer yet: the call stays pending on the router until its own time-out.
        QCOMPARE(channel.router()->pendingCount(), 1);
        // Gone at the call.
        channel.router()->dispatch("t", "ui.screenshot", {});
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(
            compact(answered.first()),
            QStringLiteral(R"({"error":{"code":"E_INTERNAL","message":"no window"},"id":"t","ok":false})"));
    }

    // Window keys match regardless of case, so "BOSSCONFIG" opens the "bossConfig" window and no
    // other.
    void windowsAndContextMenu()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        QCOMPARE(compact(g.call("ui.openWindow", R"({"key":"BOSSCONFIG"})")),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
        QVERIFY(g.windows.isOpen("bossConfig"));
        QVERIFY(!g.windows.isOpen("autoClone"));

        // ui.contextMenu keeps the given items array on the channel and answers an empty result.
        QCOMPARE(g.result("ui.contextMenu", R"({"items":[{"id":"a","caption":"A"}]})"), QJsonObject());
        QCOMPARE(g.channel.contextMenuItems, QJsonArray({QJsonObject{{"id", "a"}, {"caption", "A"}}}));
        // An items value that is not an array clears the stored items.
        QCOMPARE(g.result("ui.contextMenu", R"({"items":"a"})"), QJsonObject());
        QVERIFY(g.channel.contextMenuItems.isEmpty());
    }

    // Starts on the game screen in game mode with one movie item added, so the switch to the cloud
    // screen can be seen dropping it.
    void cloudManagerLeavesTheGame()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        g.nav.setScreen(Nav::Game);
        g.nav.setGameMode(true);
        QCOMPARE(g.result("menu.add", R"({"id":1,"caption":"c","event":"e"})"), json(R"({"added":true})"));
        QCOMPARE(compact(g.call("ui.cloudManager")), QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
        // Waited on because the switch happens after the call has answered.
        QTRY_COMPARE(g.nav.currentScreen(), Nav::Cloud);
        QVERIFY(!g.nav.gameMode());
        QCOMPARE(g.nav.currentPage(), QStringLiteral("cloud.html"));
        // Leaving the game screens drops the game's items.
        QVERIFY(g.menus.dynamicItems().isEmpty());
    }

    // Covers the life of a movie menu item: adding, clicking, renaming, updating, removing and
    // moving between screens.
    void menuItemsReachTheMenuBar()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        g.nav.setScreen(Nav::Game);
        // Only a boolean true toggleMode makes the item checkable; the next item's toggleMode 1
        // leaves it plain.
        QCOMPARE(g.result("menu.add", R"({"id":7,"caption":"Auto","event":"auto.toggle","toggleMode":true})"),
                 json(R"({"added":true})"));
        QCOMPARE(
            g.result("menu.add", R"({"id":" x ","caption":"Plain","event":"plain.click","toggleMode":1})"),
            json(R"({"added":true})"));
        QAction* toggle = g.item("swf:7");
        QAction* plain = g.item("swf:x");
        QVERIFY(toggle && plain);
        QVERIFY(toggle->isCheckable());
        QVERIFY(!plain->isCheckable());
        // The action is parented to the menu controller, not to the menu it is shown in.
        QCOMPARE(toggle->parent(), &g.menus);
        QVERIFY(g.utils(Nav::Game)->actions().contains(toggle));
        QVERIFY(toggle->isVisible());

        // Clicks go into the movie as game events.
        toggle->trigger();
        toggle->trigger();
        plain->trigger();
        QCOMPARE(g.movie()->events, QStringList({R"({"data":{"checked":true},"event":"auto.toggle"})",
                                                 R"({"data":{"checked":false},"event":"auto.toggle"})",
                                                 R"({"data":{"checked":false},"event":"plain.click"})"}));

        // Named again: one item, the new caption and event, wired once.
        g.movie()->events.clear();
        // The same id again, after trimming, updates the existing item. The count stays at 2, and
        // one trigger gives exactly one event, so the click is not connected twice.
        QCOMPARE(g.result("menu.add", R"({"id":"x","caption":"Plain 2","event":"plain.other"})"),
                 json(R"({"added":true})"));
        QCOMPARE(g.menus.dynamicItems().size(), 2);
        QCOMPARE(plain->text(), QStringLiteral("Plain 2"));
        plain->trigger();
        QCOMPARE(g.movie()->events, QStringList{R"({"data":{"checked":false},"event":"plain.other"})"});

        // Checked by the movie itself: no event back; on a plain item nothing changes.
        g.movie()->events.clear();
        // Setting checked from the movie changes the action without sending an event back to the
        // movie.
        QCOMPARE(g.result("menu.update", R"({"id":7,"checked":true})"), json(R"({"found":true})"));
        QVERIFY(toggle->isChecked());
        // A "checked" of another type reads as false.
        QCOMPARE(g.result("menu.update", R"({"id":7,"checked":"yes"})"), json(R"({"found":true})"));
        QVERIFY(!toggle->isChecked());
        QCOMPARE(g.result("menu.update", R"({"id":"x","checked":true})"), json(R"({"found":true})"));
        QVERIFY(!plain->isChecked());
        QVERIFY(g.movie()->events.isEmpty());

        // Caption, enable and visible; values of other types count as true.
        QCOMPARE(g.result("menu.update", R"({"id":7,"caption":"","enable":false,"visible":"no"})"),
                 json(R"({"found":true})"));
        QCOMPARE(toggle->text(), QStringLiteral("Auto"));
        QVERIFY(!toggle->isEnabled());
        QVERIFY(toggle->isVisible());
        QCOMPARE(g.result("menu.update", R"({"id":7,"caption":"Auto 2","enable":"x"})"),
                 json(R"({"found":true})"));
        QCOMPARE(toggle->text(), QStringLiteral("Auto 2"));
        QVERIFY(toggle->isEnabled());
        QCOMPARE(g.result("menu.update", R"({"id":7,"visible":false})"), json(R"({"found":true})"));
        QVERIFY(!toggle->isVisible());

        // Removed once; the action goes on the next turn.
        QPointer<QAction> gone = plain;
        QCOMPARE(g.result("menu.update", R"({"id":"x","remove":true})"),
                 json(R"({"found":true,"removed":true})"));
        // A second remove of the same id finds nothing.
        QCOMPARE(g.result("menu.update", R"({"id":"x","remove":true})"), json(R"({"found":false})"));
        QVERIFY(!g.utils(Nav::Game)->actions().contains(plain));
        QTRY_VERIFY(!gone);

        // Between the game screens the items stay; elsewhere they go.
        g.nav.setScreen(Nav::GameAx);
        QCOMPARE(g.menus.dynamicItems().size(), 1);
        QVERIFY(g.utils(Nav::GameAx)->actions().contains(toggle));
        // A dynamic item added directly under an id without the "swf:" prefix, to show that
        // leaving the game screens drops only the movie's items.
        g.menus.dynamicItems().append({"native", new QAction("n", &g.menus), QString(), nullptr, true});
        g.nav.setScreen(Nav::Home);
        QCOMPARE(g.menus.dynamicItems().size(), 1);
        QCOMPARE(g.menus.dynamicItems().first().id, QStringLiteral("native"));
    }

    // An item added before any screen is set sits in no menu. A visible flag given meanwhile is
    // only remembered, and the next placement applies it.
    void menuItemOutsideAnyMenu()
    {
        Game g(m_api.get());
        QVERIFY(load(g));
        // No screen yet: the item sits in no menu and stays hidden.
        QCOMPARE(g.result("menu.add", R"({"id":3,"caption":"c","event":"e"})"), json(R"({"added":true})"));
        QAction* a = g.item("swf:3");
        QVERIFY(a && !a->isVisible());
        QCOMPARE(g.result("menu.update", R"({"id":3,"visible":false})"), json(R"({"found":true})"));
        QVERIFY(!g.menus.dynamicItems().first().visible);
        QCOMPARE(g.result("menu.update", R"({"id":3,"visible":true})"), json(R"({"found":true})"));
        QVERIFY(!a->isVisible());
        QVERIFY(g.menus.dynamicItems().first().visible);
        // The next placement shows it.
        g.nav.setScreen(Nav::Game);
        QVERIFY(a->isVisible());
        QVERIFY(g.utils(Nav::Game)->actions().contains(a));

        // A huge caption is only text.
        const QString huge(1 << 20, 'c');
        QCOMPARE(g.result("menu.update", QStringLiteral(R"({"id":3,"caption":"%1"})").arg(huge)),
                 json(R"({"found":true})"));
        QCOMPARE(a->text().size(), huge.size());
    }

    // The backend serves one boss config "b1" before the page loads, so buff lists are known. The
    // test walks through no account, a saved account, a bad reply and an unreachable backend.
    void bossData()
    {
        QVERIFY(
            m_backend.apiReply("/api/v5/boss-config/all", {{"data", QJsonArray{QJsonObject{{"id", "b1"}}}}}));
        Game g(m_api.get());
        QVERIFY(load(g));
        const QJsonObject defaults = json(R"({"bossConfigAutoJoin":false,"bossConfigAutoRevive":false,)"
                                          R"("bossConfigId":"","bossConfigMode":0,"bossGoodsAmount":9999,)"
                                          R"("bossGoodsIndex":0})");
        // No current account: the defaults, and nothing saved or published.
        QJsonObject expected = defaults;
        expected.insert("bossConfigBuffs", QJsonArray{QJsonObject{{"id", "b1"}}});
        // With no current account, game.moduleLoaded for the boss panel answers the defaults plus
        // the fetched buff list. game.bossConfigSave answers saved false and publishes nothing;
        // only the module topic is published.
        QCOMPARE(g.result("game.moduleLoaded", R"({"name":"autoworldbossPanel"})"), expected);
        QCOMPARE(g.result("game.bossConfigSave", R"({"bossConfigId":"x"})"), json(R"({"saved":false})"));
        QCOMPARE(g.published, QStringList{R"(game:moduleLoaded {"name":"autoworldbossPanel"})"});

        // With an account: saved with the usual readings, published unchanged, read back.
        g.published.clear();
        // Set as "Alice" but loaded back below as "alice".
        g.accounts.setCurrentAccount("Alice");
        const QByteArray save =
            R"({"bossConfigId":"b1","bossConfigAutoJoin":true,"bossConfigAutoRevive":"yes",)"
            R"("bossConfigMode":2.5,"bossGoodsIndex":3,"extra":1})";
        // The stored config keeps only known fields read by type. "yes" for a boolean reads as
        // false, 2.5 for the mode reads as 0, and "extra" is dropped. The published payload is
        // still the whole argument object as sent.
        QCOMPARE(g.result("game.bossConfigSave", QString::fromUtf8(save)), json(R"({"saved":true})"));
        QCOMPARE(g.published, QStringList{"game:bossConfigSaved " + compact(json(save))});
        expected = json(R"({"bossConfigAutoJoin":true,"bossConfigAutoRevive":false,"bossConfigId":"b1",)"
                        R"("bossConfigMode":0,"bossGoodsAmount":9999,"bossGoodsIndex":3})");
        QCOMPARE(kelm::bossConfigToJson(g.accounts.load("alice").bossConfig), expected);
        expected.insert("bossConfigBuffs", QJsonArray{QJsonObject{{"id", "b1"}}});
        // Other spellings of the panel's name, in other cases, get the same boss answer.
        QCOMPARE(g.result("game.moduleLoaded", R"({"name":"AUTOWORLDBOSS"})"), expected);

        QCOMPARE(g.result("game.bossBuffs", R"({"ignored":1})"),
                 QJsonObject({{"configs", QJsonArray{QJsonObject{{"id", "b1"}}}}}));
        // The standard fields only: the call's own arguments are not sent.
        const QList<QJsonObject> sent = m_backend.httpRequests("/api/v5/boss-config/all");
        QVERIFY(!sent.isEmpty());
        // The sealed payload sent to the backend equals the API client's standard fields, whatever
        // arguments the call carried.
        QCOMPARE(sent.last().value("sealed").toObject().value("payload").toObject(), m_api->standardFields());
        // A reply whose data is not an array gives an empty configs list, not an error.
        QVERIFY(m_backend.apiReply("/api/v5/boss-config/all", {{"data", "not a list"}}));
        QCOMPARE(g.result("game.bossBuffs"), QJsonObject({{"configs", QJsonArray()}}));

        // The backend unreachable: bossBuffs fails, moduleLoaded still answers.
        QVERIFY(m_backend.fault("status", {{"count", -1}, {"status", 503}}));
        kelmtest::MessageCapture log;
        const QJsonObject failed = g.call("game.bossBuffs");
        QCOMPARE(failed.value("error").toObject().value("code").toString(), QStringLiteral("E_NETWORK"));
        QVERIFY(!failed.value("error").toObject().value("message").toString().isEmpty());
        expected.insert("bossConfigBuffs", QJsonArray());
        QCOMPARE(g.result("game.moduleLoaded", R"({"name":"AutoWorldBoss"})"), expected);
        QCOMPARE(log.count("[swf] khong tai duoc danh sach cau hinh boss:"), 1);
        m_backend.clearFaults();

        g.published.clear();
        // game.saleItems answers an empty result and publishes its arguments under game:saleItems.
        QCOMPARE(g.result("game.saleItems", R"({"items":[1,2]})"), QJsonObject());
        QCOMPARE(g.published, QStringList{R"(game:saleItems {"items":[1,2]})"});
    }

    void missingServices()
    {
        // Every method is there whatever is missing; each answers as it can.
        GameChannel channel(nullptr);
        // With every service missing, all 19 methods are still registered. Each answers with a
        // harmless default: null, saved, added or found false, or an empty result, and no method
        // fails outright.
        kelm::registerGameMethods(channel, kelm::WebMethodDeps());
        kelm::BridgeRouter* router = channel.router();
        QCOMPARE(router->describe().value("methods").toArray().size(), 19);
        auto sync = [router](const char* m, const QByteArray& args) {
            return compact(router->dispatchSync(m, json(args)));
        };
        QCOMPARE(sync("store.get", R"({"key":"a"})"), QStringLiteral(R"({"id":"","ok":true,"result":null})"));
        QCOMPARE(sync("store.set", R"({"key":"a","value":1})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"saved":false}})"));
        QCOMPARE(sync("menu.add", R"({"id":1,"caption":"c","event":"e"})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"added":false}})"));
        QCOMPARE(sync("menu.update", R"({"id":1})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"found":false}})"));
        QCOMPARE(sync("game.bossConfigSave", "{}"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"saved":false}})"));
        QCOMPARE(sync("clone.result", R"({"value":1})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));

        // The at() indices below assume answers arrive in dispatch order.
        kelmtest::AnswerSpy answered(router);
        router->dispatch("1", "game.bossBuffs", {});
        router->dispatch("2", "game.moduleLoaded", json(R"({"name":"AutoWorldBossX"})"));
        router->dispatch("3", "ui.cloudManager", {});
        router->dispatch("4", "ui.openWindow", json(R"({"key":"bossconfig"})"));
        QTRY_COMPARE(answered.size(), 4);
        QCOMPARE(compact(answered.at(0)),
                 QStringLiteral(
                     R"({"error":{"code":"E_INTERNAL","message":"api unavailable"},"id":"1","ok":false})"));
        // With no API client, moduleLoaded still answers the default BossConfig plus an empty buff
        // list; only bossBuffs reports the missing API.
        QJsonObject defaults = kelm::bossConfigToJson(kelm::BossConfig());
        defaults.insert("bossConfigBuffs", QJsonArray());
        QCOMPARE(answered.at(1).value("result").toObject(), defaults);
        QCOMPARE(compact(answered.at(2)), QStringLiteral(R"({"id":"3","ok":true,"result":{}})"));
        QCOMPARE(compact(answered.at(3)), QStringLiteral(R"({"id":"4","ok":true,"result":{}})"));
    }

    // Runs a real clone worker for user "abc" on server 7, whose cookies are stored first. Its
    // output lines are collected so the check-in can be followed through clone.mode and
    // clone.result.
    void cloneCheckIn()
    {
        kelm::AccountStore accounts;
        kelm::AccountRecord rec;
        rec.username = "abc";
        rec.cookies = QStringList{"a=1", "b=2", "c=3"};
        QVERIFY(accounts.setCookies(rec));
        kelm::GameHost host(nullptr, true);
        Nav nav(&host);
        kelm::CloneWorker worker(
            &nav, &host, &accounts,
            kelm::parseCloneArgs({"--clone-worker", "--clone-user=abc", "--clone-svid=7"}));
        worker.setTiming({100000, 100000});
        QStringList lines;
        worker.setLineSink([&](const QByteArray& line) { lines << QString::fromUtf8(line.trimmed()); });
        GameChannel channel(nullptr);
        kelm::WebMethodDeps deps;
        deps.cloneWorker = &worker;
        kelm::registerGameMethods(channel, deps);
        auto call = [&](const char* m, const QByteArray& args) {
            return compact(channel.router()->dispatchSync(m, json(args)));
        };
        // clone.mode reports false until the worker has started, and false again once the check-in
        // has ended.
        QCOMPARE(call("clone.mode", "{}"), QStringLiteral(R"({"id":"","ok":true,"result":{"value":false}})"));
        worker.start();
        QCOMPARE(call("clone.mode", "{}"), QStringLiteral(R"({"id":"","ok":true,"result":{"value":true}})"));
        // The text 2 passes 2; a word passes 4, which ends the check-in with 3.
        QCOMPARE(call("clone.result", R"({"value":"2"})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
        QVERIFY(lines.last().contains(R"("failScore":2)"));
        QCOMPARE(call("clone.result", R"({"value":"two"})"),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
        QVERIFY(lines.last().contains(R"("code":3)"));
        QCOMPARE(call("clone.mode", "{}"), QStringLiteral(R"({"id":"","ok":true,"result":{"value":false}})"));
        // The child ends its process with that code.
        QCOMPARE(QCoreApplication::exec(), 3);
    }
};

// QTEST_MAIN supplies the application object the message boxes and windows need. The moc include
// is required because the test class with Q_OBJECT is declared in this file.
QTEST_MAIN(TestGameMethods)
#include "test_gamemethods.moc"
