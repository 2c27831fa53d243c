/*
 * Tests TarnaxGameSession on the control that installTarnaxWithFakeControl provides. It covers how
 * the movie URL gets its native and scale query, which failures map to G1001, G1002 or G1003, and
 * how start and stop install and remove the request filter, gate, cookies and control. It also
 * covers how calls from the movie are routed to an ActiveXGate. RecordingGate logs each gate call
 * as one pipe-joined string, and callsStartingWith filters the control's recorded calls.
 * initTestCase moves APPDATA to a temporary folder, sets the cookie domain and command host, and
 * writes the sealed proxy; init resets recorded calls, failures, scripted network and menu
 * nesting.
 */
#include "../support/testutil.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "core/externalinterface.h"
#include "core/tarnax.h"
#include "game/activexgate.h"
#include "game/flashlso.h"
#include "game/flashmenunesting.h"
#include "game/swfinjector.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"

#include <QApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <algorithm>

namespace fake = kelm::fakeflash;
namespace net = kelm::win32test;
using kelm::FlashRequest;
using kelm::TarnaxGameSession;
using kelm::TarnaxHooks;
using kelm::TarnaxWidget;

namespace {

// The game channel's side as a recorder.
class RecordingGate : public kelm::ActiveXGate
{
public:
    // Every gate call in order, arguments joined with '|' so each data row compares a call as one
    // string.
    QStringList calls;
    void setActiveXWidget(TarnaxWidget* widget) override
    {
        calls << (widget ? QStringLiteral("activex on") : QStringLiteral("activex off"));
    }
    void invoke(const QString& callId, const QString& method, const QString& argsJson) override
    {
        calls << QStringList{"invoke", callId, method, argsJson}.join('|');
    }
    QString invokeSync(const QString& method, const QString& argsJson) override
    {
        calls << QStringList{"invokeSync", method, argsJson}.join('|');
        // Holds characters that must be escaped in XML, so the invoke sync row checks how the
        // session escapes the returned value.
        return QStringLiteral("sync<&>");
    }
    QString describe() const override
    {
        // describe is const, so recording the call needs const cast away.
        const_cast<RecordingGate*>(this)->calls << "describe";
        return QStringLiteral("{\"v\":1}");
    }
    void onGameMsg(const QString& json) override { calls << "legacy|" + json; }
    void log(const QString& owner, const QString& content, const QString& level) override
    {
        calls << QStringList{"log", owner, content, level}.join('|');
    }
    void requestMemoryDump(const QString& reason, const QString& statsJson) override
    {
        calls << QStringList{"dump", reason, statsJson}.join('|');
    }
};

// rfind from position 0 tests for a prefix only; an empty prefix returns every recorded call.
QStringList callsStartingWith(const std::string& prefix)
{
    QStringList out;
    for (const std::string& c : fake::calls())
        if (c.rfind(prefix, 0) == 0)
            out << QString::fromStdString(c);
    return out;
}

QString invokeXml(const QString& name, const QStringList& args)
{
    QString xml = QStringLiteral("<invoke name=\"%1\" returntype=\"xml\"><arguments>").arg(name);
    for (const QString& a : args)
        xml += "<string>" + a + "</string>";
    return xml + "</arguments></invoke>";
}

// The decrypted proxy, which the session hands out for Loading.swf requests.
const QByteArray kProxy = "FWS\x0a proxy loader";

} // namespace

class TestTarnaxGameSession : public QObject
{
    Q_OBJECT

    QNetworkAccessManager m_nam;
    kelm::ResourceManager* m_resources = nullptr;
    QTemporaryDir m_appData;

private slots:
    void initTestCase()
    {
        QVERIFY(kelmtest::installTarnaxWithFakeControl());
        // Anything the session writes under APPDATA lands in the temporary folder, which movieUrl
        // reads back.
        qputenv("APPDATA", m_appData.path().toUtf8());
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"portalCookieDomain", "portal.test"}, {"legacyCommandHost", "Cmd.Test "}}));
        m_resources = new kelm::ResourceManager(&m_nam, this);
        QFile proxy(kelm::ResourceManager::resourcePath("proxyv3.bin"));
        QVERIFY(proxy.open(QIODevice::WriteOnly));
        // Sealed with the default key and IV, which apply because these settings name no proxy
        // key.
        const QByteArray sealed = QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(
            kProxy, kelm::DeploymentSettings::ProxyKeyDefault, kelm::DeploymentSettings::ProxyIvDefault));
        QCOMPARE(proxy.write(sealed), sealed.size());
    }

    void init()
    {
        fake::clearFailures();
        fake::clearCalls();
        net::resetNetwork();
        // A nonzero nesting postpones control teardown, so it is reset in case a test stopped
        // before resetting it.
        kelm::flashContextMenuNesting = 0;
    }

    void movieUrl_data()
    {
        QTest::addColumn<QString>("loaderUrl");
        QTest::addColumn<int>("size"); // -1: no size provider
        QTest::addColumn<QString>("movie");
        const QString withQuery = "http://cdn.test/g/Loading.swf?v=3";
        // native=1 and scale are appended after an existing query with & or start one with ?.
        // scale is the provider's size over 100 with two decimals, 175 giving 1.75, while 110
        // gives 1.00 as the row name says, and no provider gives 1.00.
        QTest::newRow("no provider") << withQuery << -1 << withQuery + "&native=1&scale=1.00";
        QTest::newRow("110 -> nearest 100") << withQuery << 110 << withQuery + "&native=1&scale=1.00";
        QTest::newRow("175") << withQuery << 175 << withQuery + "&native=1&scale=1.75";
        QTest::newRow("75") << withQuery << 75 << withQuery + "&native=1&scale=0.75";
        QTest::newRow("125") << withQuery << 125 << withQuery + "&native=1&scale=1.25";
        QTest::newRow("loader without a query")
            << "http://cdn.test/g/Loading.swf" << 125 << "http://cdn.test/g/Loading.swf?native=1&scale=1.25";
    }
    void movieUrl()
    {
        QFETCH(QString, loaderUrl);
        QFETCH(int, size);
        QFETCH(QString, movie);
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        TarnaxGameSession session(&w, nullptr, nullptr, nullptr);
        if (size >= 0)
            session.setSizeProvider([size] { return size; });
        QSignalSpy entered(&session, &TarnaxGameSession::entered);
        QSignalSpy failed(&session, &TarnaxGameSession::failed);
        const QUrl loader(loaderUrl);
        session.loadMovie(loader);
        // Exactly one LoadMovie call, with first argument 0 and the extended URL.
        QCOMPARE(callsStartingWith("LoadMovie"), QStringList{"LoadMovie 0 " + movie});
        QCOMPARE(entered.size(), 1);
        QCOMPARE(entered.first().first().toUrl(), loader);
        QVERIFY(failed.isEmpty());
        QVERIFY(session.isActive());
        // The loader's host keeps unlimited Flash storage.
        const auto settings = kelm::flashlso::loadSettings(kelm::flashlso::settingsSolPath(), "settings");
        const auto domains = kelm::flashlso::findProperty(settings.properties, "domains");
        QVERIFY(domains && kelm::flashlso::findProperty(domains->properties, "cdn.test"));
    }

    void loadMovieFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("code");
        // none passes no widget and gives G1001; empty leaves the widget without create and gives
        // G1002; LoadMovie makes that control call fail with DISP_E_EXCEPTION, also G1002.
        QTest::newRow("no widget") << "none"
                                   << "G1001";
        QTest::newRow("no control") << "empty"
                                    << "G1002";
        QTest::newRow("call fails") << "LoadMovie"
                                    << "G1002";
    }
    void loadMovieFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, code);
        TarnaxWidget w;
        QString error;
        if (setup != "none" && setup != "empty")
            QVERIFY2(w.create(&error), qPrintable(error));
        fake::setFailure(setup.toStdString(), DISP_E_EXCEPTION);
        TarnaxGameSession session(setup == "none" ? nullptr : &w, nullptr, nullptr, nullptr);
        QSignalSpy entered(&session, &TarnaxGameSession::entered);
        QSignalSpy failed(&session, &TarnaxGameSession::failed);
        session.loadMovie(QUrl("http://cdn.test/Loading.swf?v=1"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), kelm::ErrorCatalog::userMessage(code));
        QVERIFY(entered.isEmpty());
        QVERIFY(!session.isActive());
    }

    // Without a resolver the entry fails at once, yet the session is set up
    // and stop takes everything down again: filter, gate, cookies, control.
    void startAndStop()
    {
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        RecordingGate gate;
        TarnaxGameSession session(&w, nullptr, nullptr, &gate);
        QNetworkCookie sid("sid", "abc");
        sid.setDomain(".portal.test");
        QNetworkCookie other("x", "y");
        other.setDomain("other.test");
        // Only cookies for the portal cookie domain reach the control's network: sid on
        // .portal.test is copied, the other.test cookie is dropped.
        session.setCookieProvider([&] { return QList<QNetworkCookie>{sid, other}; });
        QSignalSpy failed(&session, &TarnaxGameSession::failed);

        session.start(QUrl("http://portal.test/play"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), kelm::ErrorCatalog::userMessage("G1003"));
        // Although entry failed, start has already made the session the global request filter and
        // handed the widget to the gate.
        QCOMPARE(TarnaxHooks::requestFilter(), &session);
        QCOMPARE(gate.calls, QStringList{"activex on"});
        QCOMPARE(int(net::cookies().size()), 1);
        QCOMPARE(net::cookies().front().name, std::string("sid"));

        // A second start replaces the copied cookies instead of piling them up.
        session.start(QUrl("http://portal.test/play"));
        QCOMPARE(int(net::cookies().size()), 1);

        // stop advances the generation once; the second stop below leaves it unchanged.
        const quint32 generation = session.generation();
        session.stop();
        QVERIFY(!TarnaxHooks::requestFilter());
        QCOMPARE(gate.calls.last(), QStringLiteral("activex off"));
        QVERIFY(net::cookies().empty());
        QCOMPARE(session.generation(), generation + 1);
        // The control goes on a later turn of the event loop.
        QVERIFY(w.hasControl());
        QTRY_VERIFY(!w.hasControl());
        const QStringList calls = callsStartingWith("");
        // The control is taken down in order: Stop, then put_Movie with an empty argument, then
        // Close 1.
        QVERIFY(calls.indexOf("Stop") >= 0);
        QVERIFY(calls.indexOf("put_Movie ") > calls.indexOf("Stop"));
        QVERIFY(calls.indexOf("Close 1") > calls.indexOf("put_Movie "));
        QCOMPARE(log.count("[tarnax] da huy control -> Flash nha bo nho cua van vua roi"), 1);
        // No control object remains alive.
        QCOMPARE(fake::liveObjects(), 0);

        // Stopped already: nothing happens.
        const QStringList before = gate.calls;
        session.stop();
        QCOMPARE(gate.calls, before);
        QCOMPARE(session.generation(), generation + 1);
    }

    // Starting again before the deferred teardown runs cancels it: the control stays and Stop is
    // never called, and only the last stop removes it.
    void quickReentryKeepsControl()
    {
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        TarnaxGameSession session(&w, nullptr, nullptr, nullptr);
        session.start(QUrl("http://portal.test/play"));
        session.stop();
        session.start(QUrl("http://portal.test/play"));
        QTest::qWait(20);
        QVERIFY(w.hasControl());
        QVERIFY(callsStartingWith("Stop").isEmpty());
        session.stop();
        QTRY_VERIFY(!w.hasControl());
    }

    void destructionWaitsForOpenMenu()
    {
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        TarnaxGameSession session(&w, nullptr, nullptr, nullptr);
        session.start(QUrl("http://portal.test/play"));
        // While nesting is above zero the teardown is postponed and logged again on each later
        // turn, at least twice here, and runs once nesting is back to zero.
        kelm::flashContextMenuNesting = 1;
        session.stop();
        QTRY_VERIFY(
            log.count("[tarnax] menu ngu canh dang mo (vong lap long) -> hoan huy control them mot nhip") >=
            2);
        QVERIFY(w.hasControl());
        kelm::flashContextMenuNesting = 0;
        QTRY_VERIFY(!w.hasControl());
    }

    // Deleting the widget after stop but before the deferred teardown still releases every object;
    // deleting the session before its scheduled call leaves the control with the widget until the
    // widget goes.
    void widgetGoneBeforeDestruction()
    {
        auto* w = new TarnaxWidget;
        QString error;
        QVERIFY2(w->create(&error), qPrintable(error));
        auto* session = new TarnaxGameSession(w, nullptr, nullptr, nullptr);
        session->start(QUrl("http://portal.test/play"));
        session->stop();
        delete w;
        QCOMPARE(fake::liveObjects(), 0);
        // The session may go before its scheduled call, too.
        auto* w2 = new TarnaxWidget;
        QVERIFY2(w2->create(&error), qPrintable(error));
        auto* s2 = new TarnaxGameSession(w2, nullptr, nullptr, nullptr);
        s2->start(QUrl("http://portal.test/play"));
        s2->stop();
        delete s2;
        QTest::qWait(20);
        QVERIFY(w2->hasControl());
        delete w2;
        delete session;
        QCOMPARE(fake::liveObjects(), 0);
    }

    void destructorClearsFilter()
    {
        {
            TarnaxGameSession session(nullptr, nullptr, nullptr, nullptr);
            session.start(QUrl("http://portal.test/play"));
            QCOMPARE(TarnaxHooks::requestFilter(), &session);
        }
        QVERIFY(!TarnaxHooks::requestFilter());
    }

    // Method names match without case. Each row lists the gate calls, the SetReturnValue payload,
    // and the single FlashCall warning if there is one.
    void flashCalls_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("gateCalls");
        QTest::addColumn<QString>("returned"); // empty: no answer
        QTest::addColumn<QString>("warning");
        const QString none;
        const QString unknown = "[tarnax] FlashCall khong co trong bang dich:";
        const QString malformed = "[tarnax] FlashCall khong phai <invoke> hop le";
        QTest::newRow("describe") << invokeXml("_zv_describe", {}) << QStringList{"describe"}
                                  << "<string>{&quot;v&quot;:1}</string>" << none;
        QTest::newRow("describe, any case") << invokeXml("_ZV_Describe", {}) << QStringList{"describe"}
                                            << "<string>{&quot;v&quot;:1}</string>" << none;
        // Calls with too few arguments are dropped without a gate call or warning: invoke needs
        // three, invoke sync two, the legacy message one and printLog two, with a missing level
        // passed as empty.
        QTest::newRow("invoke, two args")
            << invokeXml("_zv_invoke", {"c1", "m"}) << QStringList{} << none << none;
        QTest::newRow("invoke, three args")
            << invokeXml("_zv_invoke", {"c1", "m", "[1]"}) << QStringList{"invoke|c1|m|[1]"} << none << none;
        QTest::newRow("invoke sync") << invokeXml("_zv_invoke_sync", {"m", "{}"})
                                     << QStringList{"invokeSync|m|{}"} << "<string>sync&lt;&amp;&gt;</string>"
                                     << none;
        QTest::newRow("invoke sync, one arg")
            << invokeXml("_zv_invoke_sync", {"m"}) << QStringList{} << none << none;
        QTest::newRow("legacy message, no argument")
            << invokeXml("_tool_client_msg", {}) << QStringList{} << none << none;
        QTest::newRow("legacy message")
            << invokeXml("_tool_client_msg", {"{}"}) << QStringList{"legacy|{}"} << none << none;
        QTest::newRow("log, level") << invokeXml("printLog", {"o", "c", "w"}) << QStringList{"log|o|c|w"}
                                    << none << none;
        QTest::newRow("log, no level")
            << invokeXml("printLog", {"o", "c"}) << QStringList{"log|o|c|"} << none << none;
        QTest::newRow("log, one arg") << invokeXml("printLog", {"o"}) << QStringList{} << none << none;
        // With no arguments, the reason and stats reach the gate empty.
        QTest::newRow("memory dump") << invokeXml("requestMemoryDump", {}) << QStringList{"dump||"} << none
                                     << none;
        // getBrowserInfo is answered by the session, not the gate, with platform Win32 and the
        // session's user agent.
        QTest::newRow("browser info")
            << invokeXml("getBrowserInfo", {}) << QStringList{}
            << "<object><property id=\"platform\"><string>Win32</string></property><property "
               "id=\"ua\"><string>" +
                   TarnaxGameSession::browserUserAgent() + "</string></property></object>"
            << none;
        // isSafeFlash and WindowReturn are known and ignored quietly; a longer name that only
        // shares the prefix is unknown and warned about with its arguments.
        QTest::newRow("ignored") << invokeXml("isSafeFlash", {"1"}) << QStringList{} << none << none;
        QTest::newRow("ignored too") << invokeXml("WindowReturn", {}) << QStringList{} << none << none;
        QTest::newRow("only a prefix") << invokeXml("isSafeFlashX", {"a"}) << QStringList{} << none
                                       << unknown + " isSafeFlashX args: (a)";
        // Truncated XML, a root other than invoke, a request longer than kMaxInvokeXmlChars and a
        // nesting of 200 arrays are all rejected as malformed.
        QTest::newRow("malformed") << "<invoke name=\"x\"><arguments>" << QStringList{} << none << malformed;
        QTest::newRow("not an invoke") << "<call name=\"x\"/>" << QStringList{} << none << malformed;
        QTest::newRow("huge") << invokeXml("_zv_describe", {QString(kelm::kMaxInvokeXmlChars, 'a')})
                              << QStringList{} << none << malformed;
        QTest::newRow("deep") << "<invoke name=\"x\"><arguments>" + QString("<array>").repeated(200) +
                                     QString("</array>").repeated(200) + "</arguments></invoke>"
                              << QStringList{} << none << malformed;
    }
    void flashCalls()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, gateCalls);
        QFETCH(QString, returned);
        QFETCH(QString, warning);
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        RecordingGate gate;
        TarnaxGameSession session(&w, nullptr, nullptr, &gate);
        // Creating the widget records calls too; clearing here leaves only those the fired call
        // causes.
        fake::clearCalls();
        fake::fireFlashCall(request.toStdWString());
        QCOMPARE(gate.calls, gateCalls);
        QCOMPARE(callsStartingWith("SetReturnValue"),
                 returned.isEmpty() ? QStringList{} : QStringList{"SetReturnValue " + returned});
        const QStringList warnings = log.lines().filter("[tarnax] FlashCall");
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    }

    // The movie's browser is the session's own, not the network manager's.
    void browserIdentityIsTheSessionsOwn()
    {
        QCOMPARE(TarnaxGameSession::browserUserAgent(),
                 QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                "Gecko) Chrome/83.0.4103.122 Safari/537.36"));
        QVERIFY(TarnaxGameSession::browserUserAgent() != kelm::PlatformNetworkManager::browserUserAgent());
    }

    // With no gate nothing is answered or warned about, not even getBrowserInfo, which the session
    // answers itself when a gate is present.
    void flashCallsWithoutChannelAreIgnored()
    {
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        TarnaxGameSession session(&w, nullptr, nullptr, nullptr);
        for (const char* name : {"_zv_describe", "getBrowserInfo", "somethingElse"})
            fake::fireFlashCall(invokeXml(name, {"a", "b", "c"}).toStdWString());
        QVERIFY(callsStartingWith("SetReturnValue").isEmpty());
        QVERIFY(log.lines().filter("[tarnax] FlashCall").isEmpty());
    }

    void legacyCommand_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("blocked");
        // Blocked only when the host is cmd.test or one of its subdomains, in any case and on any
        // port, and the path is exactly /command. Blocking leaves the URL and the empty body as
        // they were.
        QTest::newRow("host") << "http://cmd.test/command" << true;
        QTest::newRow("subdomain") << "http://a.cmd.test/command?x=1" << true;
        QTest::newRow("capitals") << "http://CMD.test/COMMAND" << true;
        QTest::newRow("port") << "https://cmd.test:8443/command" << true;
        QTest::newRow("longer path") << "http://cmd.test/command/x" << false;
        QTest::newRow("look-alike host") << "http://xcmd.test/command" << false;
        QTest::newRow("other path") << "http://cmd.test/api" << false;
    }
    void legacyCommand()
    {
        QFETCH(QString, url);
        QFETCH(bool, blocked);
        kelmtest::MessageCapture log;
        TarnaxGameSession session(nullptr, nullptr, nullptr, nullptr);
        FlashRequest r;
        r.url = url;
        r.verb = "POST";
        session.filterRequest(r);
        QCOMPARE(r.blocked, blocked);
        QCOMPARE(r.url, url);
        QVERIFY(r.body.isEmpty());
        QCOMPARE(log.count("[tarnax] CHAN cong lenh kieu cu " + url), blocked ? 1 : 0);
    }

    // Within one start every Loading.swf request gets the proxy, including duplicates and after an
    // unrelated crossdomain.xml is served, until onServed reports the loader URL itself. After
    // that the request passes with an empty body, and each new start begins again.
    void proxyLoaderOncePerEntry()
    {
        kelm::SwfInjector injector(m_resources, false);
        TarnaxGameSession session(nullptr, nullptr, &injector, nullptr);
        for (int round = 0; round < 2; ++round) {
            session.start(QUrl("http://portal.test/play"));
            FlashRequest first, second, later;
            first.url = second.url = later.url = "http://cdn.test/g/Loading.swf?v=3";
            session.filterRequest(first);
            session.filterRequest(second);
            QCOMPARE(first.body, kProxy);
            QCOMPARE(second.body, kProxy);
            session.onServed("http://cdn.test/crossdomain.xml");
            session.filterRequest(later);
            QCOMPARE(later.body, kProxy);
            session.onServed(first.url);
            later.body.clear();
            session.filterRequest(later);
            QVERIFY(later.body.isEmpty());
            session.stop();
        }
    }

    // The player's own requests on its worker threads, through tarnax's
    // hooks in the control module.
    void playerRequestsThroughHooks()
    {
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        kelm::SwfInjector injector(m_resources, false);
        TarnaxGameSession session(&w, nullptr, &injector, nullptr);
        session.start(QUrl("http://portal.test/play"));
        // Requests below go through the hooks in this module, not through Qt's network stack.
        const HMODULE control = GetModuleHandleW(L"Flash.ocx");
        QVERIFY(control);
        net::scriptUrl("http://cdn.test/g/Loading.swf?v=3", {200, "", "original loader"});
        net::scriptUrl("http://cdn.test/crossdomain.xml", {404, "", "nope"});

        // Plain and moniker fetches both get the in-memory policy despite the scripted 404, and on
        // a thread other than this one.
        for (bool moniker : {false, true}) {
            fake::FetchOptions options;
            options.moniker = moniker;
            const fake::FetchResult policy = fake::fetch(control, "http://cdn.test/crossdomain.xml", options);
            QVERIFY(policy.ok);
            QCOMPARE(QByteArray::fromStdString(policy.body), kelm::CrossDomainInterceptor::policyXml());
            QVERIFY(policy.threadId != GetCurrentThreadId());
        }
        // The first loader fetch gets the proxy without touching the network and the second
        // reaches the scripted server, so exactly one request is sent.
        const fake::FetchResult proxy = fake::fetch(control, "http://cdn.test/g/Loading.swf?v=3");
        QVERIFY(proxy.ok);
        QCOMPARE(QByteArray::fromStdString(proxy.body), kProxy);
        const fake::FetchResult real = fake::fetch(control, "http://cdn.test/g/Loading.swf?v=3");
        QVERIFY(real.ok);
        QCOMPARE(real.body, std::string("original loader"));
        std::vector<std::string> sent;
        for (const auto& s : net::takeSentRequests())
            sent.push_back(s.url);
        QCOMPARE(int(sent.size()), 1);

        fake::FetchOptions post;
        post.verb = "POST";
        post.postData = "cmd=1";
        // The legacy command POST fails with ERROR_ACCESS_DENIED and never reaches the network.
        const fake::FetchResult refused = fake::fetch(control, "http://cmd.test/command", post);
        QVERIFY(!refused.ok);
        QCOMPARE(refused.error, DWORD(ERROR_ACCESS_DENIED));
        QVERIFY(net::takeSentRequests().empty());
        session.stop();
    }
};

int main(int argc, char** argv)
{
    // A non-negative result is returned as the exit code without running the tests in this
    // process.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    QApplication app(argc, argv);
    TestTarnaxGameSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tarnaxgamesession.moc"
