#include "../support/flashpluginstandin.h"
#include "../support/localbackend.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "core/deployment.h"
#include "core/eventbus.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "net/platformnetworkmanager.h"

#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

using kelm::GameChannel;
using kelm::GameHost;
using kelmtest::MovieStandIn;
using ResponderPtr = std::shared_ptr<kelm::bridge::Responder>;

namespace {

kelm::bridge::MethodSpec method(const char* name, kelm::bridge::Handler handler, quint32 flags = 0)
{
    kelm::bridge::MethodSpec spec;
    spec.name = QString::fromLatin1(name);
    spec.flags = flags;
    spec.handler = std::move(handler);
    return spec;
}

QByteArray embedPage(const char* src = "/game/Loading.swf")
{
    return QByteArray("<html><body><embed src='") + src +
           "' type='application/x-shockwave-flash' width='200' height='100'></body></html>";
}

} // namespace

class TestGameChannel : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    QString m_portal;

    // The game view with the movie stand-in, and the channel attached to it.
    struct Game
    {
        kelm::EventBus bus;
        GameHost host{nullptr, false};
        GameChannel channel{&bus};
        kelmtest::FlashPluginStandIn* plugin;
        QList<QPointer<MovieStandIn>> movies;
        QList<ResponderPtr> kept;

        Game()
        {
            plugin = new kelmtest::FlashPluginStandIn(host.networkManager(), host.view());
            plugin->setMovieMaker([this] {
                auto* m = new MovieStandIn;
                movies << m;
                return m;
            });
            host.view()->page()->setPluginFactory(plugin);
            host.setGameRequestInterceptor(&channel);
            kelm::BridgeRouter* r = channel.router();
            r->registerMethod(
                method("echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); }));
            r->registerMethod(method(
                "sync.echo", [](const QJsonObject& a, const ResponderPtr& rr) { rr->ok(a); },
                kelm::bridge::kFlagSync));
            r->registerMethod(
                method("keep", [this](const QJsonObject&, const ResponderPtr& rr) { kept << rr; }));
        }
        MovieStandIn* movie() const { return movies.isEmpty() ? nullptr : movies.last().data(); }
        QVariant js(const QString& s) const
        {
            return channel.frame() ? channel.frame()->evaluateJavaScript(s) : QVariant();
        }
    };

    bool load(Game& g, const QString& path)
    {
        QSignalSpy loaded(&g.host, &GameHost::gameLoaded);
        g.host.navigate(m_portal + path);
        return loaded.wait(10000) && loaded.first().first().toBool();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        QVERIFY(m_backend.routeBytes("*", "/game/Loading.swf", "FWS\x0a movie"));
        QVERIFY(m_backend.page("/top", embedPage()));
        QVERIFY(m_backend.page("/two",
                               "<html><body><embed src='/ad.swf' type='application/x-shockwave-flash'>"
                               "<embed src='/game/LOADING.SWF?v=1' type='application/x-shockwave-flash'>"
                               "</body></html>"));
        QVERIFY(m_backend.page("/outer", "<html><body><iframe src='/inner'></iframe></body></html>"));
        QVERIFY(m_backend.page("/inner", "<html><body><iframe src='/top'></iframe></body></html>"));
        QVERIFY(m_backend.page("/plain", "<html><body>no movie</body></html>"));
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
        if (depth < 0) {
            QVERIFY(!GameChannel::findGameFrame(g.host.mainFrame()));
            QVERIFY(!g.channel.isBound());
            return;
        }
        QTRY_VERIFY(g.channel.isBound());
        int d = 0;
        for (QWebFrame* f = g.channel.frame(); f->parentFrame(); f = f->parentFrame())
            ++d;
        QCOMPARE(d, depth);
        QCOMPARE(g.js("window.flashPlayer.getAttribute('src')").toString(), player);
        QCOMPARE(g.js("typeof _zv_invoke").toString(), QStringLiteral("function"));
    }

    void callsFromTheMovieAndAnswers()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        g.js(R"(_zv_invoke("1", "echo", '{"a":1,"s":"x\u2028y"}'))");
        QVERIFY(g.movie()->resolved.isEmpty()); // never inside the movie's own call
        QTRY_COMPARE(g.movie()->resolved.size(), 1);
        QCOMPARE(g.movie()->resolved.first(),
                 QString::fromUtf8(R"({"id":"1","ok":true,"result":{"a":1,"s":"x)") + QChar(0x2028) +
                     "y\"}}");
        QCOMPARE(g.js(R"(_zv_invoke_sync("sync.echo", '{"b":2}'))").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"b":2}})"));
        QVERIFY(g.js("_zv_describe()").toString().contains("sync.echo"));

        // Refusals come on the next turn, like every answer.
        g.js(R"(_zv_invoke("2", "echo", "[1]"))");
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
        g.js(R"(_zv_invoke("3", "no.such", "{}"))");
        QTRY_COMPARE(g.movie()->resolved.size(), 3);
        QVERIFY(g.movie()->resolved.last().contains("E_UNKNOWN_METHOD"));

        // The page cannot delete the object.
        g.js("gameApp.deleteLater()");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(g.js(R"(_zv_invoke_sync("sync.echo", "{}"))").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
    }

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
            const quint64 before = g.channel.router()->generation();
            QVERIFY(load(g, "/top"));
            QTRY_VERIFY(g.channel.isBound());
            steps << g.channel.router()->generation() - before;
        }
        // Every reload costs the same: one connection per frame, however many loads.
        QCOMPARE(steps.at(3), steps.at(1));
        QCOMPARE(steps.at(2), steps.at(1));
        QVERIFY(!bound.isEmpty());
        QVERIFY(bound.first().first().toBool());
    }

    void unbindingDropsPendingCalls()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        QPointer<MovieStandIn> first = g.movie();
        g.js(R"(_zv_invoke("k", "keep", "{}"))");
        QTRY_COMPARE(g.kept.size(), 1);
        QCOMPARE(g.channel.router()->pendingCount(), 1);
        QVERIFY(load(g, "/plain"));
        QVERIFY(!g.channel.isBound());
        QCOMPARE(g.channel.router()->pendingCount(), 0);
        g.kept.first()->ok(QJsonObject{{"late", true}});
        QTest::qWait(20);
        QVERIFY(!first || first->resolved.isEmpty());
    }

    void pageOfAnotherOriginGetsNoObject()
    {
        Game g;
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.channel.isBound());
        // Another origin in the same frame: the channel lets go of it.
        QVERIFY(m_backend.page("/other",
                               "<html><body><script>window.seen=typeof gameApp;</script></body></html>"));
        QSignalSpy loaded(&g.host, &GameHost::gameLoaded);
        g.host.navigate(QStringLiteral("http://localhost:%1/other").arg(m_backend.port()));
        QVERIFY(loaded.wait(10000));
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
        QVERIFY(!g.channel.sendEvent(QString(), 1));
        QVERIFY(g.channel.sendEvent("menu.click", QJsonObject{{"id", "a"}}));
        QCOMPARE(g.channel.eventRoute(), GameChannel::EventRoute::Event);
        QCOMPARE(g.movie()->events, QStringList{R"({"data":{"id":"a"},"event":"menu.click"})"});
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
            g.movie()->dead = p == 'd';
            g.channel.checkLiveness();
        }
        QCOMPARE(log.count("[game] plugin doc ra 'dead' lan 1 - cho xac nhan lan 2 truoc khi bao"), warnings);
        QCOMPARE(log.count("[game] THUC THE FLASH DA CHET"), reports);
        QCOMPARE(g.channel.reportedDead(), reports > 0);
    }

    void livenessTimerAndPagesWithoutMovie()
    {
        Game g;
        g.channel.setLivenessIntervalMs(5);
        QVERIFY(m_backend.page("/embedless", "<html><body><iframe src='/top'></iframe></body></html>"));
        QVERIFY(load(g, "/top"));
        QTRY_VERIFY(g.movie());
        g.movie()->dead = true;
        QTRY_VERIFY(g.channel.reportedDead());
        // A page without a player is never reported dead.
        g.channel.unbindFrame();
        QVERIFY(!g.channel.reportedDead());
        g.host.mainFrame()->setHtml("<html><body>x</body></html>");
        g.channel.bindFrame(g.host.mainFrame());
        QCOMPARE(g.channel.probeAlive(), GameChannel::ProbeResult::Unknown);
        QTest::qWait(30);
        QVERIFY(!g.channel.reportedDead());
    }

    void scriptLogLines_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("line");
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
        QTest::newRow("no owner") << ""
                                  << "i" << int(QtInfoMsg) << "[swf][?] hi";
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
        static QList<QPair<int, QString>> seen;
        seen.clear();
        QtMessageHandler prev = qInstallMessageHandler(
            [](QtMsgType t, const QMessageLogContext&, const QString& m) { seen << qMakePair(int(t), m); });
        channel.jsBridge()->log(owner, "hi", level);
        qInstallMessageHandler(prev);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().first, type);
        QCOMPARE(seen.first().second, line);
    }

    void memoryReportReason_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged");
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
        QCOMPARE(log.count("[swf][oom] AS3 bao het bo nho: " + logged), 1);
    }
};

QTEST_MAIN(TestGameChannel)
#include "test_gamechannel.moc"
