/*
 * Exercises GameChannel, which connects the program's BridgeRouter to the game movie in two modes.
 * In WebKit mode it finds the frame holding the player embed and publishes the gameApp object and
 * the _zv_* script functions there. In ActiveX mode a TarnaxWidget's FlashCall XML is parsed, and
 * answers go back through CallFunction or the call's return value. A local HTTP backend serves the
 * pages, and each Game fixture wires a GameHost, an EventBus and a channel to plugin-made movie
 * widgets that record what the channel hands them. The tests cover frame discovery, answers on a
 * later turn, rebinding and what it drops, origin checks, "__proto__" keys, liveness probing, the
 * older _tool_client_msg protocol and its POST route, and crash reports from a child copy of the
 * program; initTestCase must run first, since it links the native libraries, installs the fake
 * control and registers every page.
 */
#include "../support/flashpluginstandin.h"
#include "../support/heapuse.h"
#include "../support/localbackend.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "bridge/legacygameprotocol.h"
#include "bridge/legacyroutes.h"
#include "consolepage.h"
#include "core/deployment.h"
#include "core/eventbus.h"
#include "core/externalinterface.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "core/tarnax.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/platformnetworkmanager.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"

#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

#include <cstdlib>
#include <filesystem>

namespace fake = kelm::fakeflash;
using kelm::GameChannel;
using kelm::GameHost;
using kelm::TarnaxWidget;
using kelmtest::MovieStandIn;
using ResponderPtr = std::shared_ptr<kelm::bridge::Responder>;

namespace {

// Builds the MethodSpec the router registers. Flags default to none, and callers pass
// kelm::bridge::kFlagSync for the methods the tests reach through synchronous calls.
kelm::bridge::MethodSpec method(const char* name, kelm::bridge::Handler handler, quint32 flags = 0)
{
    kelm::bridge::MethodSpec spec;
    spec.name = QString::fromLatin1(name);
    spec.flags = flags;
    spec.handler = std::move(handler);
    return spec;
}

// Every caller uses the default source, the path where initTestCase serves movie bytes, so each
// page built here holds a player the channel can find.
QByteArray embedPage(const char* src = "/game/Loading.swf")
{
    return QByteArray("<html><body><embed src='") + src +
           "' type='application/x-shockwave-flash' width='200' height='100'></body></html>";
}

// Stand-ins for the game methods the older protocol reaches: each call is
// recorded as "method args"; ui.message, game.moduleLoaded and game.bossBuffs
// answer only asynchronously, as the real ones do. A result of kStandInFails
// answers with a failure.
const QJsonValue kStandInFails = QJsonObject{{"standInFails", true}};

// Each registered handler appends "name compact-args" to *calls before answering, so rows can
// compare exactly which method was reached and with what arguments. A result equal to
// kStandInFails turns into an E_NETWORK failure instead of an answer.
void addGameMethodStandIns(kelm::BridgeRouter* r, QStringList* calls)
{
    const auto add = [r, calls](const char* name, bool sync,
                                std::function<QJsonValue(const QJsonObject&)> result) {
        // The name is copied into a QString and captured by value, since the handler runs long
        // after this lambda returns.
        const QString n = QString::fromLatin1(name);
        r->registerMethod(method(
            name,
            [n, calls, result](const QJsonObject& a, const ResponderPtr& rr) {
                *calls << n + " " + kelm::bridge::compactJson(a);
                const QJsonValue v = result(a);
                if (v == kStandInFails)
                    rr->fail(kelm::bridge::ErrorCode::E_NETWORK);
                else
                    rr->ok(v);
            },
            sync ? kelm::bridge::kFlagSync : 0));
    };
    const auto empty = [](const QJsonObject&) { return QJsonObject(); };
    // These answer at once with an empty object and are registered as synchronous.
    for (const char* name :
         {"log.write", "store.set", "game.quality", "clone.result", "menu.add", "menu.update",
          "game.bossConfigSave", "game.saleItems", "ui.openWindow", "ui.bossConfig", "ui.cloudManager"})
        add(name, true, empty);
    // Only the key "a/b" has a value. Any other key answers Undefined, which the "readData, never
    // stored" row sees as a reply with no data field.
    add("store.get", true, [](const QJsonObject& a) {
        return a.value("key") == "a/b" ? QJsonValue("stored") : QJsonValue(QJsonValue::Undefined);
    });
    // The answer {"value":false} is what the queryAutoCloneMode rows expect as the reply's data.
    add("clone.mode", true, [](const QJsonObject&) { return QJsonObject{{"value", false}}; });
    add("ui.message", false, empty);
    // "Broken" fails, names starting with AutoWorldBoss answer bossHp, and others answer an empty
    // object. The rows show that only the boss answer reaches the movie, as a worldBossConfig
    // message.
    add("game.moduleLoaded", false, [](const QJsonObject& a) -> QJsonValue {
        const QString name = a.value("name").toString();
        if (name == "Broken")
            return kStandInFails;
        return name.startsWith("AutoWorldBoss") ? QJsonObject{{"bossHp", 1}} : QJsonObject();
    });
    // The callApi row expects this list back as JSON text in the reply's data: "[1,\"x\"]".
    add("game.bossBuffs", false, [](const QJsonObject&) {
        return QJsonObject{{"configs", QJsonArray{1, "x"}}};
    });
}

// The calls into the control since the fake's record was cleared.
QStringList callsIntoControl()
{
    QStringList out;
    for (const std::string& c : fake::calls()) {
        // rfind at position 0 is a prefix test. The 13 characters dropped are "CallFunction " with
        // its trailing space, leaving the invoke XML.
        if (c.rfind("CallFunction ", 0) == 0)
            out << QString::fromStdString(c.substr(13));
    }
    return out;
}

// What the ActiveX game session does with the control's FlashCalls: the
// movie's functions by name, onto the channel's gate.
void routeFlashCalls(TarnaxWidget* widget, kelm::ActiveXGate* gate)
{
    // Unparseable XML is ignored. Calls with too few arguments fall through every branch and are
    // ignored too.
    QObject::connect(widget, &TarnaxWidget::flashCall, widget, [widget, gate](const QString& xml) {
        kelm::ExternalInterfaceCall call;
        if (!kelm::parseInvokeXml(xml, &call))
            return;
        const QStringList& a = call.args;
        QString answer;
        if (call.name == "_zv_invoke" && a.size() >= 3)
            gate->invoke(a[0], a[1], a[2]);
        else if (call.name == "_zv_invoke_sync" && a.size() >= 2)
            answer = gate->invokeSync(a[0], a[1]);
        else if (call.name == "_zv_describe")
            answer = gate->describe();
        else if (call.name == "_tool_client_msg" && !a.isEmpty())
            gate->onGameMsg(a[0]);
        // Only a non-empty answer is written back, as a typed string value. Asynchronous calls and
        // _tool_client_msg therefore leave the control's return value as it was.
        if (!answer.isEmpty()) {
            QString value;
            QXmlStreamWriter writer(&value);
            kelm::writeXmlValue(writer, answer);
            widget->setReturnValue(value);
        }
    });
}

// The places a "__proto__" key takes in data for the movie, as rows: the
// first column, the data, and the path to the object that holds the key
// (`d` is the data).
template <typename First> void addProtoKeyRows(const char* name, const First& first)
{
    // Three rows per name: the key at the top of the data, inside a nested object, and inside an
    // object in a list. The last column is a script path evaluated with d bound to the data.
    QTest::addRow("%s, in the data", name)
        << first << QByteArray(R"({"__proto__":{"polluted":"yes"},"a":1})") << "d";
    QTest::addRow("%s, nested", name)
        << first << QByteArray(R"({"o":{"__proto__":{"polluted":"yes"}}})") << "d.o";
    QTest::addRow("%s, in a list", name)
        << first << QByteArray(R"({"l":[{"__proto__":{"polluted":"yes"}}]})") << "d.l[0]";
}

// Script: how the movie finds the object `v` of such a row, "true,true,true,true"
// when the key is an own key, the prototype plain and nothing polluted.
const QString kOwnKeyVerdict = QStringLiteral(
    "[Object.prototype.hasOwnProperty.call(v, '__proto__'), Object.getPrototypeOf(v) === Object.prototype,"
    " v.polluted === undefined, ({}).polluted === undefined].join()");

// The movie reads a text it is handed with a script engine's JSON.parse.
// Its verdict on the object at `at`, the data `d` taken from the parsed text
// `p`; or why the text does not parse.
QString readAsTheMovie(const QString& text, const QString& data, const QString& at)
{
    QWebPage page;
    // The text is handed over as element 0 of a JSON array literal. Quotes, backslashes and line
    // separators in it therefore reach JSON.parse as the exact string, not as script source.
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    // %1 picks the data out of the parsed text (p or p.result), %2 names the object under test,
    // and %3 is the verdict. A text that does not parse returns "not JSON: ...", which never
    // matches the expected verdict.
    return page.mainFrame()
        ->evaluateJavaScript(
            QStringLiteral("(function (t) {"
                           "  var p;"
                           "  try { p = JSON.parse(t); } catch (e) { return 'not JSON: ' + e; }"
                           "  var d = %1, v = %2;"
                           "  return %3;"
                           "})(%4[0])")
                .arg(data, at, kOwnKeyVerdict, literal))
        .toString();
}

// The text of the string value the movie's last call returned to it.
QString returnedText()
{
    // Anything other than a leading string element gives an empty result. readElementText decodes
    // the entities the return value carries.
    QXmlStreamReader reader(QString::fromStdWString(fake::lastReturnValue()));
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("string"))
        return QString();
    return reader.readElementText();
}

} // namespace

// Pages are served by local backends started once for the whole run. Each test builds its own Game
// or channel, so no channel state carries from one test to the next.
class TestGameChannel : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    kelmtest::LocalBackend m_otherPort; // the same host on another port
    // Base URL of m_backend, set in initTestCase; load() prefixes it to every path.
    QString m_portal;

    // The game view with the movie stand-in, and the channel attached to it.
    struct Game
    {
        // Handed to the channel; legacyMessages subscribes to it to see the topics published.
        kelm::EventBus bus;
        GameHost host{nullptr, false};
        // Declared after bus and host, so it is built with a live bus and destroyed before both.
        GameChannel channel{&bus};
        kelmtest::FlashPluginStandIn* plugin;
        // Weak pointers, so a widget deleted on a reload turns into a null entry instead of a
        // dangling one.
        QList<QPointer<MovieStandIn>> movies;
        // Set only in loaderOnly mode, where the page's movie is a LoaderMovieStandIn.
        QPointer<kelmtest::LoaderMovieStandIn> loader;
        // Responders held by the "keep" method, so a test can answer or drop a call later.
        QList<ResponderPtr> kept;

        // With loaderOnly the page's movie speaks only the older protocol.
        explicit Game(bool loaderOnly = false)
        {
            plugin = new kelmtest::FlashPluginStandIn(host.networkManager(), host.view());
            // Called for each movie the plugin creates; every widget gets the host's network
            // manager.
            plugin->setMovieMaker([this, loaderOnly]() -> QWidget* {
                if (loaderOnly) {
                    loader = new kelmtest::LoaderMovieStandIn;
                    loader->nam = host.networkManager();
                    return loader;
                }
                auto* m = new MovieStandIn;
                m->nam = host.networkManager();
                movies << m;
                return m;
            });
            host.view()->page()->setPluginFactory(plugin);
            // The channel sees the host's game requests. This is how legacyCommandPosts has its
            // /command POSTs answered without reaching the backend.
            host.setGameRequestInterceptor(&channel);
            kelm::BridgeRouter* r = channel.router();
            // Three methods every Game offers. echo answers with its arguments, sync.echo does the
            // same but is registered as synchronous, and keep holds its responder without
            // answering.
            r->registerMethod(
                method("echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); }));
            r->registerMethod(method(
                "sync.echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); },
                kelm::bridge::kFlagSync));
            r->registerMethod(
                method("keep", [this](const QJsonObject&, const ResponderPtr& rr) { kept << rr; }));
        }
        // The newest movie, or null before one is made or once the newest is deleted.
        MovieStandIn* movie() const { return movies.isEmpty() ? nullptr : movies.last().data(); }
        // Runs script in the bound frame, giving an invalid QVariant when the channel has no
        // frame.
        QVariant js(const QString& s) const
        {
            return channel.frame() ? channel.frame()->evaluateJavaScript(s) : QVariant();
        }
    };

    // Waits up to 30 s for gameLoaded. It succeeds only if the signal came and its first argument
    // is true.
    bool load(Game& g, const QString& path)
    {
        QSignalSpy loaded(&g.host, &GameHost::gameLoaded);
        g.host.navigate(m_portal + path);
        return loaded.wait(30000) && loaded.first().first().toBool();
    }

private slots:
    void initTestCase()
    {
        // tarnax from the program folder, the fake control from its "tarnax" folder.
        const QString dir = QCoreApplication::applicationDirPath();
        // libtarnax is linked beside the executable, next to the "tarnax" folder the fake control
        // goes into. Both are in place before tarnaxLoaded is checked.
        QVERIFY(QFile::link(KELM_BIN_DIR "/libtarnax.so", dir + "/libtarnax.so"));
        QVERIFY(QDir(dir).mkpath("tarnax"));
        // install reports success with a non-empty result.
        QVERIFY(
            !fake::install((dir + "/tarnax").toStdString(), "Flash.ocx", fake::controlImageSpec()).empty());
        QVERIFY(kelm::tarnaxLoaded());
        QVERIFY(m_backend.start());
        m_portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        // legacyCommandHost is given with surrounding spaces. legacyCommandPosts still expects
        // posts to this host and port to be intercepted.
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"webUiOrigin", m_backend.baseUrl()},
                        {"legacyCommandHost", QStringLiteral(" 127.0.0.1:%1 ").arg(m_backend.port())}}));
        QVERIFY(m_backend.routeBytes("*", "/game/Loading.swf", "FWS\x0a movie"));
        QVERIFY(m_backend.page("/top", embedPage()));
        // The ad embed comes first, and the game's path differs in letter case and carries a
        // query. Finding the player must therefore skip unrelated embeds and match the path
        // without regard to case.
        QVERIFY(m_backend.page("/two",
                               "<html><body><embed src='/ad.swf' type='application/x-shockwave-flash'>"
                               "<embed src='/game/LOADING.SWF?v=1' type='application/x-shockwave-flash'>"
                               "</body></html>"));
        // /outer holds /inner, which holds /top, putting the player two frames down.
        QVERIFY(m_backend.page("/outer", "<html><body><iframe src='/inner'></iframe></body></html>"));
        QVERIFY(m_backend.page("/inner", "<html><body><iframe src='/top'></iframe></body></html>"));
        // A page with no embed, used for the negative row and for unbinding.
        QVERIFY(m_backend.page("/plain", "<html><body>no movie</body></html>"));
        // What the game's document sees of the bridge while it is parsed.
        QVERIFY(m_backend.page("/seen",
                               embedPage().replace("</body>", "<script>window.seen = typeof gameApp + ',' + "
                                                              "typeof _zv_invoke;</script></body>")));
        QVERIFY(m_backend.page("/framed", "<html><body><iframe src='/seen'></iframe></body></html>"));
        QVERIFY(m_otherPort.start());
        // 150 plain iframes come before the one with the game, so the search must go through all
        // of them to reach it at depth 1.
        QByteArray many = "<html><body>";
        for (int i = 0; i < 150; ++i)
            many += "<iframe src='/plain'></iframe>";
        many += "<iframe src='/top'></iframe></body></html>";
        QVERIFY(m_backend.page("/many", many));
    }

    void framesAreFound_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("player");
        QTest::newRow("top page") << "/top" << 0 << "/game/Loading.swf";
        QTest::newRow("second embed, other case") << "/two" << 0 << "/game/LOADING.SWF?v=1";
        QTest::newRow("iframe") << "/inner" << 1 << "/game/Loading.swf";
        QTest::newRow("nested iframe") << "/outer" << 2 << "/game/Loading.swf";
        QTest::newRow("among many frames") << "/many" << 1 << "/game/Loading.swf";
        QTest::newRow("no movie") << "/plain" << -1 << "";
    }
    void framesAreFound()
    {
        QFETCH(QString, path);
        QFETCH(int, depth);
        QFETCH(QString, player);
        Game g;
        QVERIFY(load(g, path));
        // Depth -1 marks a page with no player: nothing is found and the channel stays unbound.
        if (depth < 0) {
            QVERIFY(!GameChannel::findGameFrame(g.host.mainFrame()));
            QVERIFY(!g.channel.isBound());
            return;
        }
        QTRY_VERIFY(g.channel.isBound());
        int d = 0;
        // Counting parent hops from the bound frame gives its depth below the main frame.
        for (QWebFrame* f = g.channel.frame(); f->parentFrame(); f = f->parentFrame())
            ++d;
        QCOMPARE(d, depth);
        // The channel exposes the matched embed as window.flashPlayer, so on /two this is the
        // second embed's source.
        QCOMPARE(g.js("window.flashPlayer.getAttribute('src')").toString(), player);
        QCOMPARE(g.js("typeof _zv_invoke").toString(), QStringLiteral("function"));
    }

    void callsFromTheMovieAndAnswers()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        // The U+2028 escape in the argument text reaches the answer as the raw character, as the
        // comparison below shows.
        g.js(R"(_zv_invoke("1", "echo", '{"a":1,"s":"x\u2028y"}'))");
        // Checked straight after the script call returns. The answer is delivered later, never
        // during the movie's own call.
        QVERIFY(g.movie()->resolved.isEmpty()); // never inside the movie's own call
        QTRY_COMPARE(g.movie()->resolved.size(), 1);
        QCOMPARE(g.movie()->resolved.first(),
                 QString::fromUtf8(R"({"id":"1","ok":true,"result":{"a":1,"s":"x)") + QChar(0x2028) +
                     "y\"}}");
        // A synchronous answer returns straight to the caller, with an empty id in its envelope.
        QCOMPARE(g.js(R"(_zv_invoke_sync("sync.echo", '{"b":2}'))").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"b":2}})"));
        QVERIFY(g.js("_zv_describe()").toString().contains("sync.echo"));

        // Refusals come on the next turn, like every answer.
        g.js(R"(_zv_invoke("2", "echo", "[1]"))");
        // "[1]" is valid JSON but not an object. Its refusal is queued, so right after the call
        // only the earlier answer is there.
        QCOMPARE(g.movie()->resolved.size(), 1);
        QTRY_COMPARE(g.movie()->resolved.size(), 2);
        QCOMPARE(
            g.movie()->resolved.last(),
            QStringLiteral(
                R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"id":"2","ok":false})"));
        // A refusal before the router names no call, as the page bridge's does.
        QCOMPARE(g.js(R"(_zv_invoke_sync("sync.echo", "oops"))").toString(),
                 QStringLiteral(
                     R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"ok":false})"));
        // An unknown method is refused through the same asynchronous answer.
        g.js(R"(_zv_invoke("3", "no.such", "{}"))");
        QTRY_COMPARE(g.movie()->resolved.size(), 3);
        QVERIFY(g.movie()->resolved.last().contains("E_UNKNOWN_METHOD"));

        // The page cannot delete the object.
        g.js("gameApp.deleteLater()");
        // Runs pending deferred deletions now, so if the page could delete the object, it would be
        // gone before the next call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(g.js(R"(_zv_invoke_sync("sync.echo", "{}"))").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
    }

    // Only the 4 MiB string is accepted. A hundred thousand open brackets, a bare number and
    // truncated JSON must all be refused as bad arguments.
    void badInputFromTheMovie_data()
    {
        QTest::addColumn<QString>("args");
        QTest::newRow("deep") << QString(100000, '[');
        QTest::newRow("huge string") << "{\"s\":\"" + QString(4 * 1024 * 1024, 'x') + "\"}";
        QTest::newRow("number") << "42";
        QTest::newRow("broken") << "{\"a\":";
    }
    void badInputFromTheMovie()
    {
        QFETCH(QString, args);
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        const QString reply = g.channel.invokeSync("sync.echo", args);
        // Only the big-string row starts with {"s", and it must be answered, so that size is
        // within what synchronous calls accept.
        if (args.startsWith("{\"s\""))
            QVERIFY(reply.startsWith(R"({"id":"","ok":true)"));
        else
            QVERIFY(reply.contains("E_BAD_ARGS"));
    }

    void reloadsRebindOnce()
    {
        Game g;
        QSignalSpy bound(&g.channel, &GameChannel::boundChanged);
        QList<quint64> steps;
        for (int i = 0; i < 4; ++i) {
            // Each load's cost is measured as the number of router generations it consumes.
            const quint64 before = g.channel.router()->generation();
            QVERIFY(load(g, "/top"));
            QTRY_VERIFY(g.channel.isBound());
            steps << g.channel.router()->generation() - before;
        }
        // Every reload costs the same: one connection per frame, however many loads.
        QCOMPARE(steps.at(3), steps.at(1));
        // The first load starts from an unbound channel and is left out. The second, third and
        // fourth loads must each advance the generation by the same amount.
        QCOMPARE(steps.at(2), steps.at(1));
        // boundChanged was emitted, and its first emission carried true.
        QVERIFY(!bound.isEmpty());
        QVERIFY(bound.first().first().toBool());
    }

    void reloadOfTheGameFrameKeepsTheChannel_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("top frame") << "/seen";
        QTest::newRow("iframe") << "/framed";
    }
    void reloadOfTheGameFrameKeepsTheChannel()
    {
        // /seen records, while its document is parsed, the types of gameApp and _zv_invoke;
        // /framed puts that page inside an iframe.
        QFETCH(QString, path);
        Game g;
        QVERIFY(load(g, path));
        QTRY_VERIFY(g.movie());
        QWebFrame* frame = g.channel.frame();
        QVERIFY(frame);
        // Only /framed puts the game in a child frame.
        QCOMPARE(frame->parentFrame() != nullptr, path == "/framed");
        QSignalSpy reloaded(frame, &QWebFrame::loadFinished);
        frame->evaluateJavaScript("location.reload()");
        QVERIFY(reloaded.wait(10000));
        // The reloaded game had the bridge while it was parsed.
        QCOMPARE(frame->evaluateJavaScript("window.seen").toString(), QStringLiteral("object,function"));
        // The channel keeps the same QWebFrame after the reload instead of letting go of it.
        QCOMPARE(g.channel.frame(), frame);
        // The reload makes a second movie widget, and calls reach it.
        QTRY_COMPARE(g.movies.size(), 2);
        QTRY_VERIFY(g.movie());
        g.js(R"(_zv_invoke("1", "echo", "{}"))");
        QTRY_COMPARE(g.movie()->resolved.size(), 1);
    }

    // Script cannot rename the object: a function the page before tied to the
    // rename would run, and reach the next page.
    void scriptCannotRenameTheObject()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.channel.isBound());
        // The page ties a handler to the object's rename signal. If the handler ran, top.renamed
        // would be set.
        g.js("gameApp.objectNameChanged.connect(function () { top.renamed = 'seen by the page before'; });");
        QVERIFY(load(g, "/two"));
        QTRY_VERIFY(g.channel.isBound());
        g.js("gameApp.objectName = 'renamed by the page';");
        // Expects top.renamed still undefined and objectName still empty: the assignment changed
        // nothing and the earlier page's handler did not run.
        QCOMPARE(g.js("typeof top.renamed + ',' + gameApp.objectName").toString(),
                 QStringLiteral("undefined,"));
    }

    // The movie rebinding the channel while it is handed a burst of answers:
    // what is left of the burst is for the movie that was there before.
    void rebindInTheMiddleOfABurstDropsTheRest()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        // A synchronous method that unbinds and rebinds the main frame from inside the call that
        // reaches it.
        g.channel.router()->registerMethod(method(
            "rebind",
            [&g](const QJsonObject&, const ResponderPtr& r) {
                g.channel.unbindFrame();
                g.channel.bindFrame(g.host.mainFrame());
                r->ok(true);
            },
            kelm::bridge::kFlagSync));
        // Replacing window.flashPlayer with a script object lets the test record each answer id.
        // On answer "1" the object calls rebind, in the middle of the burst.
        g.js("window.seenIds = [];"
             "window.flashPlayer = {_zv_resolve: function (e) {"
             "  seenIds.push(e.id);"
             "  if (e.id === '1') gameApp.invokeSync('rebind', '');"
             "}};");
        // Five asynchronous calls, ids "0" to "4", whose answers are delivered together on a later
        // turn.
        g.js("for (var i = 0; i < 5; ++i) _zv_invoke('' + i, 'echo', '{}');");
        // Answers "2" to "4" were queued for the old binding and are dropped, leaving only "0" and
        // "1".
        QTRY_COMPARE(g.js("seenIds").toStringList(), (QStringList{"0", "1"}));
        // Anything left of the burst would come before this answer.
        g.js("window.flashPlayer = {_zv_resolve: function (e) { seenIds.push(e.id); }};"
             "_zv_invoke('m', 'echo', '{}');");
        QTRY_COMPARE(g.js("seenIds").toStringList(), (QStringList{"0", "1", "m"}));
        // The movie widget itself saw none of the answers, since window.flashPlayer was replaced
        // by the script object.
        QVERIFY(g.movie()->resolved.isEmpty());
    }

    void unbindingDropsPendingCalls()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        QPointer<MovieStandIn> first = g.movie();
        // keep holds the responder, leaving one call pending in the router.
        g.js(R"(_zv_invoke("k", "keep", "{}"))");
        QTRY_COMPARE(g.kept.size(), 1);
        QCOMPARE(g.channel.router()->pendingCount(), 1);
        // A page without a player unbinds the channel, which drops the pending call.
        QVERIFY(load(g, "/plain"));
        QVERIFY(!g.channel.isBound());
        QCOMPARE(g.channel.router()->pendingCount(), 0);
        // Answering the dropped responder afterwards must reach nobody. The first movie may
        // already be deleted, hence the null check.
        g.kept.first()->ok(QJsonObject{{"late", true}});
        QTest::qWait(20);
        QVERIFY(!first || first->resolved.isEmpty());

        // A refusal still queued when the page changes is not delivered to the next one.
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie() && g.movie() != first);
        // The refusal of "[1]" is queued, then the channel is unbound and bound again before the
        // next turn. The refusal must not reach the new binding.
        g.js(R"(_zv_invoke("2", "echo", "[1]"))");
        g.channel.unbindFrame();
        g.channel.bindFrame(g.host.mainFrame());
        QTest::qWait(20);
        QVERIFY(g.movie()->resolved.isEmpty());
    }

    void pageOfAnotherOriginGetsNoObject_data()
    {
        QTest::addColumn<bool>("otherPort");
        QTest::newRow("other host") << false;
        QTest::newRow("same host, other port") << true;
    }
    void pageOfAnotherOriginGetsNoObject()
    {
        QFETCH(bool, otherPort);
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.channel.isBound());
        // Another origin in the same frame: the channel lets go of it.
        kelmtest::LocalBackend& server = otherPort ? m_otherPort : m_backend;
        QVERIFY(
            server.page("/other", "<html><body><script>window.seen=typeof gameApp;</script></body></html>"));
        QSignalSpy loaded(&g.host, &GameHost::gameLoaded);
        g.host.navigate(QStringLiteral("http://%1:%2/other")
                            .arg(otherPort ? "127.0.0.1" : "localhost")
                            .arg(server.port()));
        QVERIFY(loaded.wait(10000));
        // window.seen shows the object was absent even while the foreign page was being parsed,
        // not only afterwards.
        QCOMPARE(g.host.mainFrame()->evaluateJavaScript("window.seen").toString(),
                 QStringLiteral("undefined"));
        QCOMPARE(g.host.mainFrame()->evaluateJavaScript("typeof gameApp").toString(),
                 QStringLiteral("undefined"));
        QVERIFY(!g.channel.isBound());
    }

    void eventsReachTheMovie()
    {
        Game g;
        QVERIFY(!g.channel.sendEvent("x", 1)); // no frame
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        // An empty event name is refused.
        QVERIFY(!g.channel.sendEvent(QString(), 1));
        QVERIFY(g.channel.sendEvent("menu.click", QJsonObject{{"id", "a"}}));
        // Here the route is Event. The loader-only movie in legacyRouteForEvents, which has no
        // _zv_event, takes the Legacy route.
        QCOMPARE(g.channel.eventRoute(), GameChannel::EventRoute::Event);
        // The envelope's keys come out sorted, with data before event.
        QCOMPARE(g.movie()->events, QStringList{R"({"data":{"id":"a"},"event":"menu.click"})"});
    }

    // What the movie is handed in WebKit mode keeps a "__proto__" key as an
    // own key wherever it is, and changes no prototype: events, and answers.
    void protoKeyReachesTheMovieAsAnOwnKey_data()
    {
        // Each of the three proto rows comes twice: once delivered as an event and once as the
        // answer to an echo call.
        QTest::addColumn<bool>("event");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("at");
        for (bool event : {true, false})
            addProtoKeyRows(event ? "event" : "answer", event);
    }
    void protoKeyReachesTheMovieAsAnOwnKey()
    {
        QFETCH(bool, event);
        QFETCH(QByteArray, data);
        QFETCH(QString, at);
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.channel.isBound());
        // look() binds d to the delivered data and v to the row's path, then records the verdict.
        // Events hand over p.data through _zv_event, and answers hand over e.result through
        // _zv_resolve.
        g.js(QString("window.seen = [];"
                     "function look(d) { var v = %1; seen.push(%2); }"
                     "window.flashPlayer = {_zv_event: function (p) { look(p.data); },"
                     "                      _zv_resolve: function (e) { look(e.result); }};")
                 .arg(at, kOwnKeyVerdict));
        // Events take the row's data as a parsed object. Answers pass its raw text as echo's
        // argument text inside single quotes, which the rows never contain.
        if (event)
            QVERIFY(g.channel.sendEvent("game.data", QJsonDocument::fromJson(data).object()));
        else
            g.js(QString("_zv_invoke('p', 'echo', '%1')").arg(QString::fromUtf8(data)));
        // Exactly one verdict is recorded, and it must be all true.
        QTRY_COMPARE(g.js("seen").toStringList(), QStringList{"true,true,true,true"});
    }

    // Text the movie parses as JSON stays JSON when the data holds a
    // "__proto__" key, and the key is an own key wherever it is: the payload
    // of a call of any other movie function in ActiveX mode, and the answer
    // to a synchronous call in either mode.
    void protoKeyInTextForTheMovieIsAnOwnKey_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("at");
        // Each proto row comes three times: as the payload of another movie function in ActiveX
        // mode, and as the answer text of a synchronous call through ActiveX and through gameApp.
        for (const char* route :
             {"ActiveX, other function", "ActiveX, synchronous answer", "gameApp, synchronous answer"})
            addProtoKeyRows(route, QString(route));
    }
    void protoKeyInTextForTheMovieIsAnOwnKey()
    {
        QFETCH(QString, route);
        QFETCH(QByteArray, data);
        QFETCH(QString, at);
        // Synchronous answers are envelopes, so the data is read from p.result; a plain payload is
        // the data itself.
        const bool answer = route.endsWith("synchronous answer");
        QString text;
        if (route.startsWith("gameApp")) {
            Game g;
            QVERIFY(load(g, "/top"));
            QTRY_VERIFY(g.channel.isBound());
            // invokeSync hands the answer text straight back to the script.
            text = g.js(QString("gameApp.invokeSync('sync.echo', '%1')").arg(QString::fromUtf8(data)))
                       .toString();
        } else {
            // The session carries the control's calls to the channel, as in the program.
            GameChannel channel(nullptr);
            channel.router()->registerMethod(method(
                "sync.echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); },
                kelm::bridge::kFlagSync));
            TarnaxWidget w;
            QString error;
            QVERIFY2(w.create(&error), qPrintable(error));
            // The session carries the control's FlashCalls to the channel here, in place of
            // routeFlashCalls.
            kelm::TarnaxGameSession session(&w, nullptr, nullptr, &channel);
            channel.setActiveXWidget(&w);
            // Cleared so that only the calls this row makes are recorded.
            fake::clearCalls();
            if (answer) {
                // A synchronous call fired from the control; its answer comes back as the
                // control's return value.
                fake::fireFlashCall(
                    kelm::buildInvokeXml("_zv_invoke_sync", QStringList{"sync.echo", QString::fromUtf8(data)})
                        .toStdWString());
                text = returnedText();
            } else {
                // Another movie function gets its payload as one string argument of a CallFunction
                // into the control.
                QVERIFY(channel.callGame("custom", QJsonDocument::fromJson(data).object()));
                const QStringList calls = callsIntoControl();
                QCOMPARE(calls.size(), 1);
                kelm::ExternalInterfaceCall call;
                QVERIFY(kelm::parseInvokeXml(calls.first(), &call));
                QCOMPARE(call.name, QStringLiteral("custom"));
                QCOMPARE(call.args.size(), 1);
                text = call.args.first();
            }
        }
        QCOMPARE(readAsTheMovie(text, answer ? "p.result" : "p", at), QStringLiteral("true,true,true,true"));
    }

    // What the channel hands a page whose movie lacks the function, or that
    // has no movie, throws nothing into the page: no console error, no call
    // of window.onerror.
    void pageWithoutTheMoviesFunctionsSeesNoError_data()
    {
        QTest::addColumn<QString>("movie");
        QTest::newRow("no movie") << "";
        QTest::newRow("movie without functions") << "window.flashPlayer = {};";
    }
    void pageWithoutTheMoviesFunctionsSeesNoError()
    {
        QFETCH(QString, movie);
        kelmtest::ConsolePage page;
        QWebFrame* frame = page.mainFrame();
        // kOnErrorRecorder goes in the head, so any window.onerror call is recorded from the
        // start.
        frame->setHtml(QString("<html><head>%1</head><body>game</body></html>").arg(page.kOnErrorRecorder),
                       QUrl("http://game.test/play"));
        GameChannel channel(nullptr);
        channel.bindFrame(frame);
        frame->evaluateJavaScript(movie);
        // Each of these three deliveries would call a movie function the page lacks.
        channel.deliverResolved(QJsonObject{{"id", "1"}, {"ok", true}});
        QVERIFY(channel.emitEvent("game.data", 1));
        QVERIFY(channel.callGame("custom", QJsonObject{{"k", 1}}));
        QCOMPARE(page.onErrors(), QString());
        QCOMPARE(page.console.join('\n'), QString());
    }

    // Publishing into a frame whose script has not run yet clears its window
    // object. That clear is the binding's own and changes nothing: the
    // router is not reset and the frame is bound once.
    void bindingIgnoresTheClearItCauses()
    {
        QWebPage page;
        QWebFrame* frame = page.mainFrame();
        frame->setHtml("<html><body>game</body></html>", QUrl("http://game.test/play"));
        GameChannel channel(nullptr);
        int cleared = 0;
        // Counts how often the engine clears the window object during binding.
        connect(frame, &QWebFrame::javaScriptWindowObjectCleared, [&cleared] { ++cleared; });
        QSignalSpy bound(&channel, &GameChannel::boundChanged);
        const quint64 generation = channel.router()->generation();
        channel.bindFrame(frame);
        // Guards the premise: without a clear the test would prove nothing, so it fails with a
        // message saying why.
        QVERIFY2(cleared > 0, "the engine no longer clears the window object while the channel publishes");
        // The clear caused by publishing does not reset the router.
        QCOMPARE(channel.router()->generation(), generation);
        QCOMPARE(bound.size(), 1);
        QCOMPARE(frame->evaluateJavaScript("typeof gameApp + ',' + typeof _zv_invoke").toString(),
                 QStringLiteral("object,function"));
    }

    // The game page's object goes with its channel, and no function the page
    // tied to it runs then; none is kept for the channel, and the page's calls
    // after that reach nothing.
    void gameObjectGoesWithItsChannel()
    {
        QWebPage page;
        QWebFrame* frame = page.mainFrame();
        frame->setHtml("<html><body>game</body></html>", QUrl("http://game.test/play"));
        // Built on the heap so it can be deleted while the page lives on.
        auto* channel = new GameChannel(nullptr);
        int handled = 0;
        channel->router()->registerMethod(method(
            "sync.echo",
            [&handled](const QJsonObject& a, const ResponderPtr& rr) {
                ++handled;
                rr->ok(a);
            },
            kelm::bridge::kFlagSync));
        channel->bindFrame(frame);
        QCOMPARE(frame->evaluateJavaScript("gameApp.invokeSync('sync.echo', '{}')").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
        QCOMPARE(handled, 1);
        // The page ties a handler to the object's destroyed signal; it must not run when the
        // channel goes.
        frame->evaluateJavaScript("gameApp.destroyed.connect(function () { window.seen = 'destroyed'; });");
        // A weak pointer shows whether the object is deleted along with the channel.
        QPointer<kelm::GameJsBridge> object = channel->jsBridge();

        // Captures log output while the channel is deleted; none is expected.
        kelmtest::MessageCapture log;
        delete channel;
        QVERIFY(object.isNull());
        QCOMPARE(frame->evaluateJavaScript("typeof window.seen").toString(), QStringLiteral("undefined"));
        // Each call the page still has, one by one: none answers, none reaches the program.
        const QStringList calls{"gameApp.invokeSync('sync.echo', '{}')",
                                "gameApp.invoke('1', 'sync.echo', '{}')",
                                "gameApp.describe()",
                                "gameApp.onGameMsg('{\"event\":\"queryAutoCloneMode\"}')",
                                "gameApp.log('page', 'after the channel', 'e')",
                                "_zv_invoke_sync('sync.echo', '{}')",
                                "printLog('page', 'after the channel', 'e')"};
        for (const QString& call : calls) {
            // Each call is wrapped in try and typeof. A call that throws gives "threw", and one
            // that runs gives the type of its result; anything but "threw" or "undefined" means
            // the call reached something.
            const QString script =
                QString("(function () { try { return typeof %1; } catch (e) { return 'threw'; } })()")
                    .arg(call);
            const QString result = frame->evaluateJavaScript(script).toString();
            QVERIFY2(result == "threw" || result == "undefined", qPrintable(call + " gave " + result));
        }
        QCOMPARE(handled, 1);
        QCOMPARE(log.lines(), QStringList());
    }

    void livenessReportsADeadMovie_data()
    {
        QTest::addColumn<QString>("probes"); // d dead, a alive
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("reports");
        QTest::newRow("dead, dead") << "dd" << 1 << 1;
        QTest::newRow("dead, alive, dead") << "dad" << 2 << 0;
        QTest::newRow("alive") << "aaa" << 0 << 0;
        QTest::newRow("dead x4") << "dddd" << 1 << 1;
    }
    void livenessReportsADeadMovie()
    {
        QFETCH(QString, probes);
        QFETCH(int, warnings);
        QFETCH(int, reports);
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        kelmtest::MessageCapture log;
        for (QChar p : probes) {
            // Each letter of the row sets the next probe: 'd' makes the movie report dead, 'a'
            // alive.
            g.movie()->dead = p == 'd';
            g.channel.checkLiveness();
        }
        // The first string counts the log line behind the warnings column, the second the one
        // behind reports. Two dead probes in a row give one warning then one report, a live probe
        // between them starts over, and a run of four still reports once.
        QCOMPARE(log.count("[game] plugin doc ra 'dead' lan 1 - cho xac nhan lan 2 truoc khi bao"), warnings);
        QCOMPARE(log.count("[game] THUC THE FLASH DA CHET"), reports);
        // reportedDead is set exactly when a report was logged.
        QCOMPARE(g.channel.reportedDead(), reports > 0);
    }

    void livenessTimerAndPagesWithoutMovie()
    {
        Game g;
        // A 5 ms interval lets the timer's probes run within the waits below.
        g.channel.setLivenessIntervalMs(5);
        QVERIFY(m_backend.page("/embedless", "<html><body><iframe src='/top'></iframe></body></html>"));
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        g.movie()->dead = true;
        // The timer's own probes reach a report without checkLiveness being called.
        QTRY_VERIFY(g.channel.reportedDead());
        // A page without a player is never reported dead.
        g.channel.unbindFrame();
        // Unbinding clears the reported state.
        QVERIFY(!g.channel.reportedDead());
        g.host.mainFrame()->setHtml("<html><body>x</body></html>");
        g.channel.bindFrame(g.host.mainFrame());
        // A page without a player probes as Unknown, not Dead.
        QCOMPARE(g.channel.probeAlive(), GameChannel::ProbeResult::Unknown);
        // Thirty milliseconds is six intervals of probing, and still nothing is reported.
        QTest::qWait(30);
        QVERIFY(!g.channel.reportedDead());
    }

    void activeXGateCarriesCalls()
    {
        kelm::EventBus bus;
        GameChannel channel(&bus);
        QList<ResponderPtr> kept;
        kelm::BridgeRouter* r = channel.router();
        r->registerMethod(method("echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); }));
        r->registerMethod(method(
            "sync.echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); },
            kelm::bridge::kFlagSync));
        r->registerMethod(
            method("keep", [&kept](const QJsonObject&, const ResponderPtr& rr) { kept << rr; }));
        r->registerMethod(method(
            "clone.mode",
            [](const QJsonObject&, const ResponderPtr& rr) {
                rr->ok(QJsonObject{{"value", false}});
            },
            kelm::bridge::kFlagSync));
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        // Connects the widget's FlashCalls to the channel as the ActiveX game session would.
        routeFlashCalls(&w, &channel);

        kelmtest::MessageCapture log;
        QSignalSpy bound(&channel, &GameChannel::boundChanged);
        quint64 generation = r->generation();
        // Setting the widget binds the channel, advances the router generation, emits
        // boundChanged(true) and logs the mode-switch line once.
        channel.setActiveXWidget(&w);
        QCOMPARE(bound.size(), 1);
        QVERIFY(bound.first().first().toBool());
        QVERIFY(channel.isBound());
        QVERIFY(r->generation() > generation);
        QCOMPARE(log.count("[game] cong SWF chuyen sang mode ActiveX"), 1);
        // The same widget again changes nothing, the router included.
        generation = r->generation();
        channel.setActiveXWidget(&w);
        QCOMPARE(r->generation(), generation);
        QCOMPARE(bound.size(), 1);
        QCOMPARE(log.count("[game] cong SWF chuyen sang mode"), 1);
        // In ActiveX mode the router's context marks the gate as swf.
        QCOMPARE(r->context(), (QJsonObject{{"gate", "swf"}}));

        // An asynchronous call answers through CallFunction, on a later turn.
        fake::clearCalls();
        fake::fireFlashCall(L"<invoke name=\"_zv_invoke\" returntype=\"xml\"><arguments><string>5</string>"
                            L"<string>echo</string><string>{\"a\":1}</string></arguments></invoke>");
        // Nothing is sent during the FlashCall itself; the answer follows on a later turn.
        QVERIFY(callsIntoControl().isEmpty());
        QTRY_COMPARE(callsIntoControl().size(), 1);
        // The asynchronous answer is a _zv_resolve call carrying the envelope as typed XML.
        QCOMPARE(
            callsIntoControl().first(),
            QStringLiteral(
                R"(<invoke name="_zv_resolve" returntype="xml"><arguments><object><property id="id"><string>5</string></property><property id="ok"><true/></property><property id="result"><object><property id="a"><number>1</number></property></object></property></object></arguments></invoke>)"));
        // Synchronous ones answer through the return value, script-safe.
        fake::fireFlashCall(
            L"<invoke name=\"_zv_invoke_sync\" returntype=\"xml\"><arguments>"
            L"<string>sync.echo</string><string>{\"b\":\"x\u2028\"}</string></arguments></invoke>");
        QCOMPARE(
            QString::fromStdWString(fake::lastReturnValue()),
            QStringLiteral(R"(<string>{&quot;id&quot;:&quot;&quot;,&quot;ok&quot;:true,&quot;result&quot;:)"
                           R"({&quot;b&quot;:&quot;x\u2028&quot;}}</string>)"));
        fake::fireFlashCall(L"<invoke name=\"_zv_describe\" returntype=\"xml\"><arguments/></invoke>");
        QVERIFY(QString::fromStdWString(fake::lastReturnValue()).contains("sync.echo"));

        // Events go by the older protocol; other functions get their payload as text.
        fake::clearCalls();
        // In ActiveX mode, sendEvent goes out as _tool_server_msg text, callGame as the payload's
        // JSON text, and emitEvent as a typed _zv_event object. The _tool_client_msg query is
        // answered with a _tool_server_msg, and the expected list below keeps that order.
        QVERIFY(channel.sendEvent("menu.click", QJsonObject{{"id", "a"}}));
        QVERIFY(channel.callGame("custom", QJsonObject{{"k", 1}}));
        QVERIFY(channel.emitEvent("e", 2));
        fake::fireFlashCall(L"<invoke name=\"_tool_client_msg\" returntype=\"xml\"><arguments>"
                            L"<string>{\"event\":\"queryAutoCloneMode\"}</string></arguments></invoke>");
        QCOMPARE(
            callsIntoControl(),
            (QStringList{kelm::buildInvokeXml("_tool_server_msg",
                                              QStringList{R"({"data":{"id":"a"},"event":"menu.click"})"}),
                         kelm::buildInvokeXml("custom", QStringList{R"({"k":1})"}),
                         kelm::buildInvokeXml("_zv_event",
                                              QList<QJsonValue>{QJsonObject{{"data", 2}, {"event", "e"}}}),
                         kelm::buildInvokeXml(
                             "_tool_server_msg",
                             QStringList{R"({"data":{"value":false},"event":"queryAutoCloneMode"})"})}));

        // Leaving the gate drops what was pending there.
        fake::fireFlashCall(L"<invoke name=\"_zv_invoke\" returntype=\"xml\"><arguments><string>k</string>"
                            L"<string>keep</string><string></string></arguments></invoke>");
        // An empty argument text still reaches the handler, which holds the responder.
        QCOMPARE(kept.size(), 1);
        // Clearing the widget emits boundChanged(false), logs the switch back to WebKit and drops
        // the pending call.
        channel.setActiveXWidget(nullptr);
        QCOMPARE(bound.size(), 2);
        QVERIFY(!bound.last().first().toBool());
        QCOMPARE(log.count("[game] cong SWF chuyen sang mode WebKit"), 1);
        QCOMPARE(r->pendingCount(), 0);
        fake::clearCalls();
        // The late answer to the dropped call must produce no CallFunction.
        kept.first()->ok(QJsonObject{{"late", true}});
        QVERIFY(!channel.sendEvent("x", 1));
        QTest::qWait(20);
        QVERIFY(callsIntoControl().isEmpty());

        // A widget destroyed under the channel leaves ActiveX mode with it.
        auto* gone = new TarnaxWidget;
        // The channel follows the widget's destruction without being told.
        channel.setActiveXWidget(gone);
        delete gone;
        QVERIFY(!channel.isBound());
        QVERIFY(!channel.sendEvent("x", 1));
    }

    void activeXLiveness_data()
    {
        QTest::addColumn<int>("state"); // -1: the control is destroyed
        QTest::addColumn<int>("probe");
        QTest::addColumn<int>("reports");
        // The ready states the rows call loaded and loading probe Alive and Unknown and are never
        // reported. A destroyed control probes Dead and is reported once over three checks.
        QTest::newRow("loaded") << 4 << int(GameChannel::ProbeResult::Alive) << 0;
        QTest::newRow("loading") << 2 << int(GameChannel::ProbeResult::Unknown) << 0;
        QTest::newRow("control destroyed") << -1 << int(GameChannel::ProbeResult::Dead) << 1;
    }
    void activeXLiveness()
    {
        QFETCH(int, state);
        QFETCH(int, probe);
        QFETCH(int, reports);
        GameChannel channel(nullptr);
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        channel.setActiveXWidget(&w);
        if (state < 0)
            w.destroyControl();
        else
            fake::setReadyState(state);
        kelmtest::MessageCapture log;
        QCOMPARE(int(channel.probeAlive()), probe);
        // Three checks in a row; the earlier rows show two dead probes are enough for one report
        // and more do not repeat it.
        for (int i = 0; i < 3; ++i)
            channel.checkLiveness();
        QCOMPARE(log.count("[game] THUC THE FLASH DA CHET"), reports);
        // Back to WebKit, the watch stops and forgets.
        channel.setActiveXWidget(nullptr);
        QVERIFY(!channel.reportedDead());
        // The dead count goes back to zero as well.
        QCOMPARE(channel.deadCount(), 0);
    }

    void frameTakesOverFromActiveX()
    {
        Game g;
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        // The channel starts in ActiveX mode, and loading a game page must take over from it.
        g.channel.setActiveXWidget(&w);
        const quint64 generation = g.channel.router()->generation();
        kelmtest::MessageCapture log;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.channel.frame());
        QVERIFY(!g.channel.activeXWidget());
        QVERIFY(g.channel.router()->generation() > generation);
        // The takeover logs its own line, not the ordinary mode-switch line.
        QCOMPARE(log.count("[game] frame webview tiep quan -> go binding ActiveX bi ket"), 1);
        QCOMPARE(log.count("[game] cong SWF chuyen sang mode"), 0);
        // The frame's calls answer through script again.
        QTRY_VERIFY(g.movie());
        fake::clearCalls();
        g.js(R"(_zv_invoke("1", "echo", "{}"))");
        QTRY_COMPARE(g.movie()->resolved.size(), 1);
        // Answers go back through script again; nothing is sent into the control.
        QVERIFY(callsIntoControl().isEmpty());
    }

    void legacyMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("call");  // the game method reached, "" for none
        QTest::addColumn<QString>("reply"); // what reaches _tool_server_msg, "" for nothing
        QTest::addColumn<QString>("topic"); // published on the event bus, "" for nothing
        QTest::addColumn<bool>("unhandled");
        QTest::newRow("readData") << R"({"event":"readData","data":{"path":"a/b","responseKey":"rk"}})"
                                  << R"(store.get {"key":"a/b"})"
                                  << R"({"data":"stored","event":"rk"})"
                                  << "game:readData" << false;
        QTest::newRow("readData, never stored")
            << R"({"event":"readData","data":{"path":"c","responseKey":"rk"}})"
            << R"(store.get {"key":"c"})"
            << R"({"event":"rk"})"
            << "game:readData" << false;
        // Without a responseKey the value is still read, but nothing is sent back.
        QTest::newRow("readData, no responseKey") << R"({"event":"readData","data":{"path":"a/b"}})"
                                                  << R"(store.get {"key":"a/b"})"
                                                  << ""
                                                  << "game:readData" << false;
        // Event names match regardless of letter case, while the published topic keeps the case as
        // sent.
        QTest::newRow("READDATA") << R"({"event":"READDATA","data":{"path":"a/b","responseKey":"rk"}})"
                                  << R"(store.get {"key":"a/b"})"
                                  << R"({"data":"stored","event":"rk"})"
                                  << "game:READDATA" << false;
        QTest::newRow("writeData") << R"({"event":"writeData","data":{"path":"a/b","data":[1]}})"
                                   << R"(store.set {"key":"a/b","value":[1]})"
                                   << ""
                                   << "game:writeData" << false;
        // A missing data field leaves value out of store.set's arguments.
        QTest::newRow("writeData, no data") << R"({"event":"writeData","data":{"path":"a/b"}})"
                                            << R"(store.set {"key":"a/b"})"
                                            << ""
                                            << "game:writeData" << false;
        QTest::newRow("queryAutoCloneMode") << R"({"event":"queryAutoCloneMode"})"
                                            << "clone.mode {}"
                                            << R"({"data":{"value":false},"event":"queryAutoCloneMode"})"
                                            << "game:queryAutoCloneMode" << false;
        // ui.message answers only asynchronously and sends nothing back to the movie.
        QTest::newRow("showNativeMessage, asynchronous")
            << R"({"event":"showNativeMessage","data":{"value":"hi"}})"
            << R"(ui.message {"text":"hi"})"
            << ""
            << "game:showNativeMessage" << false;
        QTest::newRow("moduleLoaded, boss") << R"({"event":"moduleLoaded","data":{"name":"AutoWorldBoss2"}})"
                                            << R"(game.moduleLoaded {"name":"AutoWorldBoss2"})"
                                            << R"({"data":{"bossHp":1},"event":"worldBossConfig"})"
                                            << "game:moduleLoaded" << false;
        // A failing module answer sends nothing back, and neither does the empty one in the next
        // row.
        QTest::newRow("moduleLoaded, failing") << R"({"event":"moduleLoaded","data":{"name":"Broken"}})"
                                               << R"(game.moduleLoaded {"name":"Broken"})"
                                               << ""
                                               << "game:moduleLoaded" << false;
        QTest::newRow("moduleLoaded, other") << R"({"event":"moduleLoaded","data":{"name":"Shop"}})"
                                             << R"(game.moduleLoaded {"name":"Shop"})"
                                             << ""
                                             << "game:moduleLoaded" << false;
        QTest::newRow("callApi")
            << R"({"event":"callApi","data":{"endpoint":"LoadBossBuff","responseKey":"bb"}})"
            << "game.bossBuffs {}"
            << "{\"data\":\"[1,\\\"x\\\"]\",\"event\":\"bb\"}"
            << "game:callApi" << false;
        // Only the LoadBossBuff endpoint maps to a method. Other endpoints are reported unhandled,
        // yet the topic is still published.
        QTest::newRow("callApi, other endpoint") << R"({"event":"callApi","data":{"endpoint":"pay"}})"
                                                 << ""
                                                 << ""
                                                 << "game:callApi" << true;
        QTest::newRow("unknown event") << R"({"event":"dance","data":1})"
                                       << ""
                                       << ""
                                       << "game:dance" << true;
        // printLog passes param on as text.
        QTest::newRow("printLog") << R"({"event":"printLog","data":{"owner":"o","param":"p","level":"w"}})"
                                  << R"(log.write {"level":"w","owner":"o","text":"p"})"
                                  << ""
                                  << "game:printLog" << false;
        QTest::newRow("openExtendUI, text") << R"({"event":"openExtendUI","data":"shop"})"
                                            << R"(ui.openWindow {"key":"shop"})"
                                            << ""
                                            << "game:openExtendUI" << false;
        // A numeric shortcode becomes the window key as text.
        QTest::newRow("openExtendUI, shortcode") << R"({"event":"openExtendUI","data":{"shortcode":12}})"
                                                 << R"(ui.openWindow {"key":"12"})"
                                                 << ""
                                                 << "game:openExtendUI" << false;
        // Data that is not a list gives an empty item list.
        QTest::newRow("sendSaleItemsList, not a list") << R"({"event":"sendSaleItemsList","data":{"a":1}})"
                                                       << R"(game.saleItems {"items":[]})"
                                                       << ""
                                                       << "game:sendSaleItemsList" << false;
        // Only the known menu fields are passed on; x is dropped.
        QTest::newRow("addDynamicMenuItem")
            << R"({"event":"addDynamicMenuItem","data":{"id":"m","caption":"C","toggleMode":true,"event":"e","x":1}})"
            << R"(menu.add {"caption":"C","event":"e","id":"m","toggleMode":true})"
            << ""
            << "game:addDynamicMenuItem" << false;
        QTest::newRow("updateDynamicMenuItem")
            << R"({"event":"updateDynamicMenuItem","data":{"id":"m","checked":1,"x":1}})"
            << R"(menu.update {"checked":1,"id":"m"})"
            << ""
            << "game:updateDynamicMenuItem" << false;
        QTest::newRow("saveWorldBossConfig") << R"({"event":"saveWorldBossConfig","data":{"hp":3}})"
                                             << R"(game.bossConfigSave {"hp":3})"
                                             << ""
                                             << "game:saveWorldBossConfig" << false;
        // Envelopes that cannot be read reach no method and publish nothing.
        QTest::newRow("malformed") << R"({"event":)"
                                   << ""
                                   << ""
                                   << "" << false;
        QTest::newRow("not an object") << R"(["readData"])"
                                       << ""
                                       << ""
                                       << "" << false;
        QTest::newRow("no event") << R"({"data":1})"
                                  << ""
                                  << ""
                                  << "" << false;
    }
    void legacyMessages()
    {
        QFETCH(QString, message);
        QFETCH(QString, call);
        QFETCH(QString, reply);
        QFETCH(QString, topic);
        QFETCH(bool, unhandled);
        // Game(true) gives the page a loader movie that speaks only the older protocol.
        Game g(true);
        QStringList calls;
        addGameMethodStandIns(g.channel.router(), &calls);
        QStringList topics;
        g.bus.subscribeAll([&topics](const QString& t, const QJsonObject& p) {
            topics << t + " " + kelm::bridge::compactJson(p);
        });
        QSignalSpy unhandledSpy(g.channel.legacy(), &kelm::LegacyGameProtocol::messageUnhandled);
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.loader);
        kelmtest::MessageCapture log;
        // The message is JSON-encoded inside a one-element array to get a quoted script string.
        // mid(1) drops the opening bracket and chopped(2) the closing bracket and final newline;
        // the whitespace left is harmless inside the parentheses.
        g.js("_tool_client_msg(" +
             QString::fromUtf8(QJsonDocument(QJsonArray{message}).toJson()).mid(1).chopped(2) + ")");
        // The method is reached during the script call itself, so this comparison needs no
        // waiting.
        QCOMPARE(calls, call.isEmpty() ? QStringList() : QStringList{call});
        // When no reply is expected, a short wait gives a wrongly queued reply the chance to
        // arrive.
        if (reply.isEmpty()) {
            QTest::qWait(20);
            QVERIFY(g.loader->serverMsgs.isEmpty());
        } else {
            QTRY_COMPARE(g.loader->serverMsgs, QStringList{reply});
        }
        // No call of the older protocol is left waiting, whatever the row.
        QCOMPARE(g.channel.legacy()->pendingCount(), 0);
        QCOMPARE(topics.size(), topic.isEmpty() ? 0 : 1);
        if (!topic.isEmpty()) {
            // The topic's payload wraps the message's data as {"data": ...}, or is empty when the
            // message has none.
            const QJsonValue data = QJsonDocument::fromJson(message.toUtf8()).object().value("data");
            QCOMPARE(topics.first(),
                     topic + " " +
                         kelm::bridge::compactJson(data.isUndefined() ? QJsonObject()
                                                                      : QJsonObject{{"data", data}}));
        }
        QCOMPARE(unhandledSpy.size(), unhandled ? 1 : 0);
        QCOMPARE(log.count("[game/legacy] event chua co method tuong ung:"), unhandled ? 1 : 0);
        // Only the envelopes that reach no method and publish no topic log the envelope line. The
        // "no event" row is the exception, since its text contains "data":1.
        QCOMPARE(log.count("[game/legacy] envelope hong:"),
                 call.isEmpty() && topic.isEmpty() && !message.contains("\"data\":1") ? 1 : 0);
    }

    // Posts to /command on the legacy host are answered by the channel. Synchronous events get
    // their answer in the POST body; asynchronous, malformed and oversized ones get an empty body,
    // and asynchronous ones also get a later _tool_server_msg. A query string, a GET or another
    // path goes to the backend unchanged.
    void legacyCommandPosts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("get");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("intercepted");
        QTest::addColumn<QByteArray>("answer"); // the POST's body when intercepted
        QTest::addColumn<QString>("later");     // what reaches _tool_server_msg afterwards
        QTest::newRow("synchronous") << "/command" << false << QByteArray(R"({"event":"queryAutoCloneMode"})")
                                     << true
                                     << QByteArray(R"({"data":{"value":false},"event":"queryAutoCloneMode"})")
                                     << "";
        QTest::newRow("asynchronous")
            << "/command" << false
            << QByteArray(R"({"event":"moduleLoaded","data":{"name":"AutoWorldBoss"}})") << true
            << QByteArray() << R"({"data":{"bossHp":1},"event":"worldBossConfig"})";
        QTest::newRow("other letter case")
            << "/COMMAND" << false << QByteArray(R"({"event":"queryAutoCloneMode"})") << true
            << QByteArray(R"({"data":{"value":false},"event":"queryAutoCloneMode"})") << "";
        QTest::newRow("malformed") << "/command" << false << QByteArray("{\"event\"") << true << QByteArray()
                                   << "";
        QTest::newRow("oversized") << "/command" << false
                                   << QByteArray(R"({"event":"queryAutoCloneMode","data":")") +
                                          QByteArray(4 * 1024 * 1024, 'x') + "\"}"
                                   << true << QByteArray() << "";
        const QByteArray head = "{\"event\":\"queryAutoCloneMode\",\"data\":\"";
        // Builds a body of exactly `bytes` bytes: the head, 'x' filler and the two closing bytes
        // "}. At kMaxMessageBytes the body is answered; one byte over, it gets an empty body.
        const auto sized = [&head](int bytes) {
            return head + QByteArray(bytes - head.size() - 2, 'x') + "\"}";
        };
        QTest::newRow("at the size limit")
            << "/command" << false << sized(kelm::legacy::kMaxMessageBytes) << true
            << QByteArray(R"({"data":{"value":false},"event":"queryAutoCloneMode"})") << "";
        QTest::newRow("one byte over the limit")
            << "/command" << false << sized(kelm::legacy::kMaxMessageBytes + 1) << true << QByteArray() << "";
        QTest::newRow("query") << "/command?x=1" << false << QByteArray(R"({"event":"queryAutoCloneMode"})")
                               << false << QByteArray() << "";
        QTest::newRow("GET") << "/command" << true << QByteArray() << false << QByteArray() << "";
        QTest::newRow("other path") << "/commands" << false << QByteArray(R"({"event":"queryAutoCloneMode"})")
                                    << false << QByteArray() << "";
    }
    void legacyCommandPosts()
    {
        QFETCH(QString, path);
        QFETCH(bool, get);
        QFETCH(QByteArray, body);
        QFETCH(bool, intercepted);
        QFETCH(QByteArray, answer);
        QFETCH(QString, later);
        Game g(true);
        QStringList calls;
        addGameMethodStandIns(g.channel.router(), &calls);
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.loader);
        m_backend.clearLog();
        // The last argument chooses GET instead of POST.
        g.loader->postCommand(QUrl(m_portal + path), body, get);
        QTRY_COMPARE(g.loader->posted.size(), 1);
        const kelmtest::LoaderMovieStandIn::Posted& p = g.loader->posted.first();
        const QString seenPath = QUrl(m_portal + path).path();
        if (intercepted) {
            QCOMPARE(p.status, 200);
            QCOMPARE(p.contentType, QByteArray("application/json"));
            QCOMPARE(p.body, answer);
            // An intercepted post never reaches the backend.
            QVERIFY(m_backend.httpRequests(seenPath).isEmpty());
        } else {
            // A post that is not intercepted reaches the backend once and calls no method.
            QCOMPARE(m_backend.httpRequests(seenPath).size(), 1);
            QVERIFY(calls.isEmpty());
        }
        if (!later.isEmpty())
            QTRY_COMPARE(g.loader->serverMsgs, QStringList{later});
        else
            QVERIFY(g.loader->serverMsgs.isEmpty());
    }

    // A page's posts whose first value of a repeated key is a large object
    // keep nothing: the heap grows no more than for the same posts without
    // the repeat.
    void commandPostsWithRepeatedKeysKeepNothing()
    {
        Game g(true);
        QStringList calls;
        addGameMethodStandIns(g.channel.router(), &calls);
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.loader);
        // A 1 MiB string inside an object. In repeated, it is the first "data" value, and the key
        // is then repeated with 1.
        const QByteArray big = "{\"x\":\"" + QByteArray(1 << 20, 'x') + "\"}";
        const QByteArray plain = R"({"event":"queryAutoCloneMode","data":)" + big + R"(,"other":1})";
        const QByteArray repeated = R"({"event":"queryAutoCloneMode","data":)" + big + R"(,"data":1})";
        bool answered = true;
        // Sends 16 posts and returns the heap growth. answered is shared, so once a post goes
        // unanswered or fails, the remaining loops stop and the check below fails.
        const auto growth = [&](const QByteArray& body) {
            const qint64 before = kelmtest::heapInUse();
            for (int i = 0; i < 16 && answered; ++i) {
                g.loader->postCommand(QUrl(m_portal + "/command"), body);
                answered = QTest::qWaitFor([&] { return !g.loader->posted.isEmpty(); }, 20000) &&
                           g.loader->posted.first().status == 200;
                g.loader->posted.clear();
            }
            return kelmtest::heapInUse() - before;
        };
        // The first round is discarded; it pays for buffers the network stack allocates once.
        growth(plain); // the network stack's first buffers
        const qint64 withoutRepeat = growth(plain);
        const qint64 withRepeat = growth(repeated);
        QVERIFY(answered);
        // If each repeated post kept its first 1 MiB value, 16 of them would add about 16 MiB.
        // Less than 6 MiB of extra growth rules that out.
        QVERIFY2(withRepeat - withoutRepeat < 6 * 1024 * 1024,
                 qPrintable(QStringLiteral("%1 %2").arg(withRepeat).arg(withoutRepeat)));
    }

    void legacyRouteForEvents()
    {
        Game g(true);
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.loader);
        kelm::LegacyGameProtocol* legacy = g.channel.legacy();
        // The proxy loader has no _zv_event: events go by the older protocol,
        // line separators escaped so the script still parses.
        const QString text = QStringLiteral("x") + QChar(0x2028) + "y";
        QVERIFY(g.channel.sendEvent("menu.click", QJsonObject{{"id", text}}));
        QCOMPARE(g.channel.eventRoute(), GameChannel::EventRoute::Legacy);
        // The loader receives the actual U+2028 character, so the escaping applies only on the
        // way.
        QCOMPARE(g.loader->serverMsgs,
                 QStringList{QStringLiteral(R"({"data":{"id":"%1"},"event":"menu.click"})").arg(text)});
        // Answers of other calls are the channel's; a legacy id without an
        // entry is taken and dropped.
        QVERIFY(!legacy->claimResolved(QJsonObject{{"id", "7"}, {"ok", true}}));
        // Ids with the "legacy:" prefix belong to this protocol. One without a waiting entry is
        // still claimed, and nothing is sent.
        QVERIFY(legacy->claimResolved(QJsonObject{{"id", "legacy:99"}, {"ok", true}, {"result", 1}}));
        // An empty event name is refused.
        QVERIFY(!legacy->send(QString(), 1));
        QCOMPARE(g.loader->serverMsgs.size(), 1);
        g.channel.unbindFrame();
        // After unbinding, the older protocol has nowhere to send.
        QVERIFY(!legacy->send("x", 1));
    }

    void callsOfTheMovieGoIntoCrashReports()
    {
        // A second copy of this program, with the crash library beside it,
        // takes two calls of the movie and then aborts.
        QTemporaryDir dir;
        namespace fs = std::filesystem;
        // The child runs a copy of this executable from a temporary folder: a hard link where that
        // works, otherwise a copied file.
        const fs::path exe = QCoreApplication::applicationFilePath().toStdString();
        const fs::path copy = fs::path(dir.path().toStdString()) / exe.filename();
        std::error_code ec;
        fs::create_hard_link(exe, copy, ec);
        if (ec)
            fs::copy_file(exe, copy, ec);
        QVERIFY(!ec);
        // libkxnative is placed beside the copy.
        QVERIFY(QFile::link(KELM_BIN_DIR "/libkxnative.so", dir.path() + "/libkxnative.so"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // KELM_PRIVATE_PROGRAM names the copy's folder, and KELM_CRASHING_CHANNEL makes main run
        // crashingChannel. XDG_DATA_HOME keeps the crash report inside the temporary folder.
        env.insert("KELM_PRIVATE_PROGRAM", dir.path());
        env.insert("KELM_CRASHING_CHANNEL", "1");
        env.insert("XDG_DATA_HOME", dir.path() + "/data");
        child.setProcessEnvironment(env);
        child.start(QString::fromStdString(copy.string()), QStringList());
        QVERIFY(child.waitForFinished(60000));
        // std::abort in the child ends it as a crash, not a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Reports land in <data home>/<program file name>/crash, and exactly one app-*.txt file is
        // expected.
        const QString crash =
            dir.path() + "/data/" + QString::fromStdString(exe.filename().string()) + "/crash";
        const QStringList reports = QDir(crash).entryList({"app-*.txt"});
        QCOMPARE(reports.size(), 1);
        QFile report(crash + "/" + reports.first());
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QByteArray text = report.readAll();
        // Both calls, the asynchronous game.getInfo and the synchronous menu.update, appear in the
        // report, with CRLF line ends.
        QVERIFY2(text.contains(" menu.update\r\n  ") && text.contains(" game.getInfo\r\n"), text.constData());
    }

    void scriptLogLines_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("line");
        // Full words and single letters both select a level ("Error", "w", "debug"); an empty or
        // unknown level logs as info.
        QTest::newRow("error") << "boss"
                               << "Error" << int(QtCriticalMsg) << "[swf][boss] hi";
        QTest::newRow("warn") << "boss"
                              << "w" << int(QtWarningMsg) << "[swf][boss] hi";
        QTest::newRow("debug") << "boss"
                               << "debug" << int(QtDebugMsg) << "[swf][boss] hi";
        QTest::newRow("empty level") << "boss"
                                     << "" << int(QtInfoMsg) << "[swf][boss] hi";
        QTest::newRow("other letter") << "boss"
                                      << "x" << int(QtInfoMsg) << "[swf][boss] hi";
        // An empty owner is shown as "?".
        QTest::newRow("no owner") << ""
                                  << "i" << int(QtInfoMsg) << "[swf][?] hi";
        // "%2" as owner is printed literally, so owner text is never filled in as a format
        // argument.
        QTest::newRow("placeholders") << "%2"
                                      << "i" << int(QtInfoMsg) << "[swf][%2] hi";
    }
    void scriptLogLines()
    {
        QFETCH(QString, owner);
        QFETCH(QString, level);
        QFETCH(int, type);
        QFETCH(QString, line);
        GameChannel channel(nullptr);
        // Static because the handler is a lambda without captures, which converts to the plain
        // function pointer qInstallMessageHandler takes.
        static QList<QPair<int, QString>> seen;
        seen.clear();
        QtMessageHandler prev = qInstallMessageHandler(
            [](QtMsgType t, const QMessageLogContext&, const QString& m) { seen << qMakePair(int(t), m); });
        channel.jsBridge()->log(owner, "hi", level);
        // The previous handler is restored before any comparison, so a failure is reported through
        // the usual output.
        qInstallMessageHandler(prev);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().first, type);
        QCOMPARE(seen.first().second, line);
    }

    void memoryReportReason_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged");
        // The reason is trimmed, spaces and '!' become '_' while letters and '.', '_' and '-'
        // stay, a blank reason becomes "swf", and text is cut to 40 characters. So " out of mem! "
        // logs as "out_of_mem_".
        QTest::newRow("blanks and sign") << " out of mem! "
                                         << "out_of_mem_";
        QTest::newRow("blanks only") << "   "
                                     << "swf";
        QTest::newRow("long") << QString(50, 'a') << QString(40, 'a');
        QTest::newRow("kept signs") << "a.b_c-d"
                                    << "a.b_c-d";
    }
    void memoryReportReason()
    {
        QFETCH(QString, reason);
        QFETCH(QString, logged);
        GameChannel channel(nullptr);
        kelmtest::MessageCapture log;
        channel.jsBridge()->requestMemoryDump(reason, "{}");
        QCOMPARE(log.lines().count("[swf][oom] AS3 bao het bo nho: " + logged), 1);
    }
};

// The second process of callsOfTheMovieGoIntoCrashReports.
int crashingChannel(int argc, char** argv)
{
    // Setup failures return 90 or 91 instead of crashing, so the parent sees a normal exit and its
    // CrashExit check fails.
    QCoreApplication app(argc, argv);
    if (!kelm::ensureNativeLoaded())
        return 90;
    kelm::crashreport::setLogPath(QString());
    if (!kelm::crashreport::install(kelm::crashreport::Role::App))
        return 91;
    GameChannel channel(nullptr);
    // One asynchronous and one synchronous call, with no frame bound, before aborting; the parent
    // looks for both method names in the report.
    channel.invoke("1", "game.getInfo", "{}");
    channel.invokeSync("menu.update", "{}");
    std::abort();
}

int main(int argc, char** argv)
{
    // The crashing child takes this branch before anything else runs.
    if (qEnvironmentVariableIsSet("KELM_CRASHING_CHANNEL"))
        return crashingChannel(argc, argv);
    // A non-negative result is an exit code to return unchanged; a negative one means the tests
    // run in this process.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    // A QApplication, since the tests create widgets and web pages.
    QApplication app(argc, argv);
    TestGameChannel test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gamechannel.moc"
