/*
 * Runs NativeBridge end to end inside a real QWebPage, checking the JSON envelopes that page
 * scripts receive through the zvNative object. Each test starts from a fresh page, router and
 * bridge built by init and deleted by cleanup; init registers the methods echo, broken, hang, keep
 * and sync.echo, whose fixed behaviour the tests rely on. The C++ side and the page share their
 * state through page globals such as answers and packets, which the fixture page's __zvResolve and
 * __zvOnNativePacket hooks fill and js() reads back. The cases cover origin checks, answers given
 * at once versus on a later turn, bursts, navigation dropping late answers, "__proto__" keys, line
 * separators and who may delete the bridge.
 */
#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "bridgetestutil.h"
#include "consolepage.h"
#include "core/deployment.h"
#include "net/memorynetworkreply.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

using kelm::BridgeRouter;
using kelm::NativeBridge;
using kelm::bridge::ErrorCode;
using kelm::bridge::MethodSpec;
using kelmtest::ConsolePage;
using kelmtest::method;
using ResponderPtr = std::shared_ptr<kelm::bridge::Responder>;

namespace {

// The only origin the deployment settings allow here. Page URLs are built from it so that most
// loads pass the origin check, and originSettingForms restores it after changing the setting.
const QString kOrigin = QStringLiteral("https://ui.kelm.test");

// Answers every page request from memory with the fixture page, so nothing
// leaves the process.
class FixturePages : public kelm::RequestInterceptor
{
public:
    // The body served for every request. init resets it to kFixturePage, and tests may replace it
    // before a load to append scripts or drop the hooks.
    QByteArray page;
    // Ignores the operation's body and the whole URL, so any host, scheme or port answers with the
    // same HTML. That is what lets the origin tests load hosts that exist nowhere.
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        return new kelm::MemoryNetworkReply(op, request, QByteArrayLiteral("text/html; charset=utf-8"), page,
                                            manager);
    }
};

// The fixture web-UI page: records every answer and event as JSON text.
const QByteArray kFixturePage =
    "<!DOCTYPE html><html><head><script>\n"
    "window.answers = [];\n"
    "window.packets = [];\n"
    "window.__zvResolve = function (env) { answers.push(JSON.stringify(env)); };\n"
    "window.__zvOnNativePacket = function (p) { packets.push(JSON.stringify(p)); };\n"
    "</script></head><body>ui</body></html>";

} // namespace

// Each private slot is one QTest case, with init before and cleanup after every one. The
// deployment settings are process-wide, so they are the only state shared across cases.
class TestNativeBridge : public QObject
{
    Q_OBJECT

    ConsolePage* m_page = nullptr;
    // Passed by address to each network manager, and lives as long as the fixture, so it outlives
    // every page that uses it.
    FixturePages m_pages;
    BridgeRouter* m_router = nullptr;
    // Guarded pointer: it turns null if the bridge is deleted by any means, so the delete in
    // cleanup can never free it twice.
    QPointer<NativeBridge> m_bridge;
    // Responders captured by the keep method, so a test decides when, or whether, a call is
    // answered, for example after a navigation.
    QList<ResponderPtr> m_kept;
    // Arguments of each echo call that actually reached its handler. Comparing its size tells
    // refused calls apart from dispatched ones.
    QList<QJsonObject> m_handled;

    QWebFrame* frame() const { return m_page->mainFrame(); }
    // Evaluates in whatever page the main frame currently shows. The QVariant it returns is how
    // tests read page globals and synchronous return values.
    QVariant js(const QString& script) { return frame()->evaluateJavaScript(script); }
    // One entry per envelope that reached __zvResolve, as JSON text, in arrival order.
    QStringList answers() { return js("answers").toStringList(); }
    QStringList packets() { return js("packets").toStringList(); }

    // Returns true only if loadFinished fires within 5000 ms carrying ok=true. The spy is created
    // before the load starts, so a fast finish is not missed.
    bool load(const QString& url)
    {
        QSignalSpy spy(m_page, &QWebPage::loadFinished);
        frame()->load(QUrl(url));
        return spy.wait(5000) && spy.first().first().toBool();
    }

private slots:
    void initTestCase()
    {
        // Every NativeBridge built later takes kOrigin as its allowed origin. originSettingForms
        // shows that the value is fixed no later than attachFrame.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    }

    void init()
    {
        // Cleared first: a responder left over from the previous test would otherwise be answered
        // against the new page.
        m_kept.clear();
        m_handled.clear();
        m_page = new ConsolePage(this);
        m_pages.page = kFixturePage;
        auto* nam = new kelm::PlatformNetworkManager(m_page);
        // Sends every request of this page to the in-memory fixture.
        nam->addInterceptor(&m_pages, 1);
        m_page->setNetworkAccessManager(nam);
        m_router = new BridgeRouter(this);
        // Only echo records, so m_handled counts echo dispatches alone; broken, hang and keep
        // never touch it.
        auto record = [this](const QJsonObject& a) { m_handled << a; };
        // Returns its arguments unchanged, so an expected result is simply the input object.
        m_router->registerMethod(method("echo", [record](const QJsonObject& a, const ResponderPtr& r) {
            record(a);
            r->ok(a);
        }));
        // Fails on every call, which gives an error envelope with a fixed code and message.
        m_router->registerMethod(method("broken", [](const QJsonObject&, const ResponderPtr& r) {
            r->fail(ErrorCode::E_NETWORK, QStringLiteral("backend down"));
        }));
        // Never calls its responder; the tests expect the router to answer with E_TIMEOUT and the
        // method name as its message.
        m_router->registerMethod(method(
            "hang", [](const QJsonObject&, const ResponderPtr&) {}, 50));
        m_router->registerMethod(method(
            "keep", [this](const QJsonObject&, const ResponderPtr& r) { m_kept << r; }, 0));
        // Among the methods registered here, the only one carrying kFlagSync, so invokeSync on any
        // of the others gives E_NOT_SYNC.
        m_router->registerMethod(method(
            "sync.echo", [](const QJsonObject& a, const ResponderPtr& r) { r->ok(a); }, 20000,
            kelm::bridge::kFlagSync));
        m_bridge = new NativeBridge(m_router, this);
        // Attached before the first load, so the bridge is published as the page's script world is
        // set up.
        m_bridge->attachFrame(frame());
        QVERIFY(load(kOrigin + "/clientui/kt/home.html"));
    }

    // Deletes the bridge first, since it refers to both the router and the page's frame, then the
    // page, then the router.
    void cleanup()
    {
        delete m_bridge;
        delete m_page;
        delete m_router;
    }

    void originComesFromSettings()
    {
        QCOMPARE(m_bridge->allowedOrigin(), QUrl(kOrigin));
        QVERIFY(m_bridge->isOriginAllowed());
    }

    // invoke returns before any answer. The envelope comes on a later event-loop turn, which
    // QTRY_COMPARE waits for by spinning the loop.
    void okEnvelopeReachesPage()
    {
        js(R"(zvNative.invoke("1", "echo", JSON.stringify({a: 1, s: "x"})))");
        QCOMPARE(answers().size(), 0); // never inside the page's own call
        QTRY_COMPARE(answers(), QStringList{R"({"id":"1","ok":true,"result":{"a":1,"s":"x"}})"});
    }

    void calls_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        // True when the answer must already be present as soon as invoke returns, that is, refused
        // inside the page's own call.
        QTest::addColumn<bool>("atOnce");
        // Expected number of echo dispatches, taken from m_handled.
        QTest::addColumn<int>("handled");
        // An unknown method still gets a deferred answer, not an immediate one, even though no
        // handler runs.
        QTest::newRow("unknown method")
            << R"(zvNative.invoke("2", "no.such", "{}"))"
            << R"({"error":{"code":"E_UNKNOWN_METHOD","message":"no.such"},"id":"2","ok":false})" << false
            << 0;
        QTest::newRow("array args")
            << R"(zvNative.invoke("3", "echo", "[1]"))"
            << R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"id":"3","ok":false})"
            << true << 0;
        // Text that is not JSON fails the same way as a JSON array; both are refused at once.
        QTest::newRow("not json")
            << R"(zvNative.invoke("4", "echo", "oops"))"
            << R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"id":"4","ok":false})"
            << true << 0;
        // Refused with an empty id: the envelope carries no id key at all. The "empty call id
        // dispatched" row shows that a dispatched call echoes the id as "".
        QTest::newRow("refused without call id")
            << R"(zvNative.invoke("", "echo", "7"))"
            << R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"ok":false})" << true
            << 0;
        QTest::newRow("handler error")
            << R"(zvNative.invoke("5", "broken", "{}"))"
            << R"({"error":{"code":"E_NETWORK","message":"backend down"},"id":"5","ok":false})" << false << 0;
        // Whitespace-only arguments count as an empty object and are dispatched, so echo returns
        // {}.
        QTest::newRow("blank args") << R"(zvNative.invoke("6", "echo", "   "))"
                                    << R"({"id":"6","ok":true,"result":{}})" << false << 1;
        QTest::newRow("empty call id dispatched") << R"(zvNative.invoke("", "echo", ""))"
                                                  << R"({"id":"","ok":true,"result":{}})" << false << 1;
        // The E_TIMEOUT answer for hang arrives on a later turn, within QTRY_COMPARE's wait.
        QTest::newRow("time-out") << R"(zvNative.invoke("8", "hang", "{}"))"
                                  << R"({"error":{"code":"E_TIMEOUT","message":"hang"},"id":"8","ok":false})"
                                  << false << 0;
    }
    void calls()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        QFETCH(bool, atOnce);
        QFETCH(int, handled);
        js(script);
        // Checked before the loop spins, which tells immediate refusals (1) from deferred answers
        // (0).
        QCOMPARE(answers().size(), atOnce ? 1 : 0);
        QTRY_COMPARE(answers(), QStringList{expected});
        QCOMPARE(m_handled.size(), handled);
    }

    void syncAndDescribe()
    {
        // invokeSync returns the envelope text directly. On success its id is "", since sync calls
        // take no call id.
        QCOMPARE(js(R"(zvNative.invokeSync("sync.echo", JSON.stringify({k: true})))").toString(),
                 QStringLiteral(R"({"id":"","ok":true,"result":{"k":true}})"));
        QCOMPARE(js(R"(zvNative.invokeSync("echo", ""))").toString(),
                 QStringLiteral(R"({"error":{"code":"E_NOT_SYNC","message":"echo"},"id":"","ok":false})"));
        // A sync refusal over bad arguments has no id key, like the asynchronous refusal with an
        // empty id.
        QCOMPARE(js(R"(zvNative.invokeSync("sync.echo", "[]"))").toString(),
                 QStringLiteral(
                     R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"ok":false})"));
        const QJsonObject d = QJsonDocument::fromJson(js("zvNative.describe()").toString().toUtf8()).object();
        QCOMPARE(d.value("bridge").toInt(), 1);
        // Five methods: echo, broken, hang, keep and sync.echo, all from init.
        QCOMPARE(d.value("methods").toArray().size(), 5);
    }

    // The test expects matching by scheme, by host without regard to case, and by effective port.
    // An explicit :443 equals the https default, while a subdomain, or a host that merely begins
    // with the allowed host, does not match.
    void otherOriginsGetNoMethods_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("same origin, default port named") << "https://ui.kelm.test:443/x.html" << true;
        QTest::newRow("host in other case") << "https://UI.Kelm.TEST/x.html" << true;
        QTest::newRow("other host") << "https://portal.game.test/login.html" << false;
        QTest::newRow("subdomain") << "https://a.ui.kelm.test/x.html" << false;
        QTest::newRow("suffix trick") << "https://ui.kelm.test.evil.test/x.html" << false;
        QTest::newRow("other scheme") << "http://ui.kelm.test/x.html" << false;
        QTest::newRow("other port") << "https://ui.kelm.test:8443/x.html" << false;
    }
    // zvNative exists on every origin; only its methods refuse. On a denied origin the answer
    // lands inside invoke itself, describe returns the same denial text as invokeSync, and no
    // handler runs.
    void otherOriginsGetNoMethods()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QVERIFY(load(url));
        QCOMPARE(js("typeof zvNative.describe").toString(), QStringLiteral("function"));
        QCOMPARE(m_bridge->isOriginAllowed(), allowed);
        js(R"(zvNative.invoke("9", "echo", "{}"))");
        const QString sync = js(R"(zvNative.invokeSync("sync.echo", "{}"))").toString();
        const QString described = js("zvNative.describe()").toString();
        QCOMPARE(described.contains("sync.echo"), allowed);
        if (allowed) {
            QTRY_COMPARE(answers(), QStringList{R"({"id":"9","ok":true,"result":{}})"});
            QCOMPARE(sync, QStringLiteral(R"({"id":"","ok":true,"result":{}})"));
            QCOMPARE(m_handled.size(), 1);
        } else {
            // Refused at once, inside the page's own call.
            QCOMPARE(
                answers(),
                QStringList{
                    R"({"error":{"code":"E_DENIED","message":"origin not allowed"},"id":"9","ok":false})"});
            QCOMPARE(sync, QStringLiteral(
                               R"({"error":{"code":"E_DENIED","message":"origin not allowed"},"ok":false})"));
            QCOMPARE(described, sync);
            // Gives a deferred dispatch time to run had one been queued, so the zero counts that
            // follow prove none was.
            QTest::qWait(20);
            QCOMPARE(m_handled.size(), 0);
            QCOMPARE(answers().size(), 1);
        }
    }

    void originSettingForms_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("allowed");
        // The path and letter case of the setting are ignored; only its origin counts.
        QTest::newRow("upper case with path") << "HTTPS://UI.KELM.TEST/clientui/" << true;
        QTest::newRow("default port named") << "https://ui.kelm.test:443" << true;
        QTest::newRow("other port") << "https://ui.kelm.test:444" << false;
        QTest::newRow("empty") << "" << false;
        // Without a scheme, QUrl parses this as a relative path with no host, so no origin is
        // allowed at all.
        QTest::newRow("host only") << "ui.kelm.test" << false;
    }
    void originSettingForms()
    {
        QFETCH(QString, setting);
        QFETCH(bool, allowed);
        // The setting changes only around construction and attach, and is restored before the
        // assertion, so the verdict must be fixed by attach. Restoring first also keeps later
        // tests on kOrigin even if the compare fails.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", setting}}));
        NativeBridge other(m_router);
        other.attachFrame(frame());
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
        QCOMPARE(other.isOriginAllowed(), allowed);
    }

    // A burst answered in one turn reaches the page in order, each answer the
    // same object as when it comes alone, and a page handler that throws on
    // one answer does not lose the others. Nothing a page script does to its
    // own globals takes the delivery of answers from it.
    void burstAnswersArriveInOrderPastAThrowingHandler_data()
    {
        // Each row is a page script that shadows the answer names or replaces setTimeout or
        // JSON.parse; answers must still arrive.
        QTest::addColumn<QString>("pageScript");
        QTest::newRow("page as it is") << "";
        QTest::newRow("function declaration") << "function __zvAnswers(a) {}";
        QTest::newRow("declaration, then assignment") << "function __zvAnswers(a) {} window.__zvAnswers = 5;";
        QTest::newRow("var") << "var __zvAnswers = 5;";
        QTest::newRow("setTimeout replaced") << "window.setTimeout = function () { throw new Error('no'); };";
        QTest::newRow("JSON.parse replaced") << "JSON.parse = function () { throw new Error('no'); };";
    }
    void burstAnswersArriveInOrderPastAThrowingHandler()
    {
        QFETCH(QString, pageScript);
        // Appended after the fixture script, so it runs once the hooks exist.
        m_pages.page = kFixturePage + "<script>" + pageScript.toUtf8() + "</script>";
        QVERIFY(load(kOrigin + "/clientui/kt/other.html"));
        // Throws on id '3' and appends '!' to any envelope whose prototype is not
        // Object.prototype, so each expected text also proves the answer is a plain object.
        js("window.__zvResolve = function (env) {"
           "  if (env.id === '3') throw new Error('x');"
           "  answers.push(JSON.stringify(env) + (Object.getPrototypeOf(env) === Object.prototype ? '' : "
           "'!'));"
           "};");
        // 300 calls in one turn. Each i divisible by 7 goes to broken; any other i divisible by 5
        // sends {"n":i}. For example, i=35 goes to broken because 7 is checked first, while i=10
        // echoes {"n":10}.
        js(R"(for (var i = 0; i < 300; ++i)
                  zvNative.invoke('' + i, i % 7 ? 'echo' : 'broken', i % 5 ? '{}' : '{"n":' + i + '}');)");
        QStringList expected;
        // Built with the same rules, in call order, skipping id 3 whose handler threw.
        for (int i = 0; i < 300; ++i) {
            if (i == 3)
                continue;
            if (i % 7 == 0)
                expected
                    << QString(
                           R"({"error":{"code":"E_NETWORK","message":"backend down"},"id":"%1","ok":false})")
                           .arg(i);
            else if (i % 5 == 0)
                expected << QString(R"({"id":"%1","ok":true,"result":{"n":%1}})").arg(i);
            else
                expected << QString(R"({"id":"%1","ok":true,"result":{}})").arg(i);
        }
        QTRY_COMPARE(answers(), expected);
        // The delivery machinery leaves no name behind in the page's globals or on zvNative.
        QCOMPARE(js("typeof window.__zvAnswerChannel + ',' + typeof zvNative.answers").toString(),
                 QStringLiteral("undefined,undefined"));
        // One alone, and one refused at once.
        js(R"(zvNative.invoke("a", "echo", "{}"); zvNative.invoke("b", "echo", "[]"))");
        // "b" is refused inside its own invoke call, so it is recorded before "a", which is
        // answered on a later turn even though it was called first.
        expected
            << R"({"error":{"code":"E_BAD_ARGS","message":"args must be a JSON object"},"id":"b","ok":false})"
            << R"({"id":"a","ok":true,"result":{}})";
        QTRY_COMPARE(answers(), expected);
    }

    // A page handler's error still reaches the console, once the others have
    // their answers.
    void throwingHandlerErrorReachesTheConsole()
    {
        // Throws on id '2' only; 1 and 3 must still be recorded, and the error must show up once
        // among the console messages.
        js("window.__zvResolve = function (env) {"
           "  if (env.id === '2') throw new Error('handler failed on ' + env.id);"
           "  answers.push(env.id);"
           "};");
        js("for (var i = 1; i <= 3; ++i) zvNative.invoke('' + i, 'echo', '{}');");
        QTRY_COMPARE(answers(), (QStringList{"1", "3"}));
        QTRY_COMPARE(m_page->console.filter("handler failed on 2").size(), 1);
    }

    // A "__proto__" key of a result is an own key on every path, as
    // JSON.parse gives it, and changes no prototype.
    void protoKeyArrivesAsOwnKey_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("alone") << "zvNative.invoke('p', 'echo', text);";
        QTest::newRow("in a burst") << "for (var i = 0; i < 3; ++i) zvNative.invoke('' + i, 'echo', '{}');"
                                       "zvNative.invoke('p', 'echo', text);"
                                       "zvNative.invoke('q', 'echo', '{}');";
        QTest::newRow("error answer")
            << "zvNative.invoke('x', 'echo', '{}'); zvNative.invoke('p', 'fail.with', text);";
        QTest::newRow("synchronous")
            << "window.__zvResolve(JSON.parse(zvNative.invokeSync('sync.echo', text)),"
               "'p');";
    }
    void protoKeyArrivesAsOwnKey()
    {
        QFETCH(QString, script);
        // Finishes with an envelope whose error is the call's arguments, so the "__proto__" key
        // comes back on the error path.
        m_router->registerMethod(method("fail.with", [](const QJsonObject& a, const ResponderPtr& r) {
            r->finish(QJsonObject{{"ok", false}, {"error", a}});
        }));
        // Uses the id argument for the synchronous row, where __zvResolve is called by hand with
        // 'p'. The joined flags check an own "__proto__" key, a plain prototype, no inherited
        // "polluted", an untouched Object.prototype and a=1.
        js("window.seen = [];"
           "window.__zvResolve = function (env, id) {"
           "  if ((id || env.id) !== 'p') return;"
           "  var v = env.ok ? env.result : env.error;"
           "  seen.push([Object.prototype.hasOwnProperty.call(v, '__proto__'),"
           "             Object.getPrototypeOf(v) === Object.prototype, v.polluted === undefined,"
           "             ({}).polluted === undefined, v.a].join());"
           "};"
           "var text = '{\"__proto__\":{\"polluted\":\"yes\"},\"a\":1}';");
        // The scripts use the global text defined by the previous call.
        js(script);
        QTRY_COMPARE(js("seen").toStringList(), QStringList{"true,true,true,true,1"});
    }

    // An event's data keeps a "__proto__" key as an own key wherever it is,
    // as answers do, and changes no prototype.
    void protoKeyOfAnEventIsAnOwnKey_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("at");
        QTest::newRow("in the data") << QByteArray(R"({"__proto__":{"polluted":"yes"},"a":1})") << "d";
        QTest::newRow("nested") << QByteArray(R"({"o":{"__proto__":{"polluted":"yes"}}})") << "d.o";
        QTest::newRow("in a list") << QByteArray(R"({"l":[{"__proto__":{"polluted":"yes"}}]})") << "d.l[0]";
    }
    void protoKeyOfAnEventIsAnOwnKey()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, at);
        // The expression at picks where in the data the "__proto__" key sits, for example d.l[0]
        // for the list row.
        js(QString("window.__zvOnNativePacket = function (p) {"
                   "  var d = p.data, v = %1;"
                   "  packets.push([Object.prototype.hasOwnProperty.call(v, '__proto__'),"
                   "                Object.getPrototypeOf(v) === Object.prototype, v.polluted === undefined,"
                   "                ({}).polluted === undefined].join());"
                   "};")
               .arg(at));
        m_bridge->emitEvent("clone:progress", QJsonDocument::fromJson(data).object());
        // No wait is needed: emitEvent delivers the event before it returns.
        QCOMPARE(packets(), QStringList{"true,true,true,true"});
    }

    // A page handler that navigates in the middle of a burst: what is left of
    // the burst never reaches the new page, in the same batch or a later one.
    void navigationInTheMiddleOfABurstDropsTheRest_data()
    {
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("chars");
        QTest::newRow("one batch") << 10 << 1;
        // The 400000-character payloads make the four answers large, the case this row names
        // "several batches".
        QTest::newRow("several batches") << 4 << 400000;
    }
    void navigationInTheMiddleOfABurstDropsTheRest()
    {
        QFETCH(int, calls);
        QFETCH(int, chars);
        const QUrl next(kOrigin + "/clientui/kt/next.html");
        // A sync method that replaces the page through setHtml and then answers true, so the
        // navigation happens during a page handler.
        m_router->registerMethod(method(
            "navigate",
            [this, next](const QJsonObject&, const ResponderPtr& r) {
                frame()->setHtml(QString::fromUtf8(kFixturePage), next);
                r->ok(true);
            },
            20000, kelm::bridge::kFlagSync));
        // On answer '1' the handler navigates, in the middle of the burst.
        js("window.__zvResolve = function (env) {"
           "  answers.push(env.id);"
           "  if (env.id === '1') zvNative.invokeSync('navigate', '');"
           "};");
        // Array(n+1).join('x') gives n x's; with chars=1 that is Array(2).join('x'), a single "x".
        js(QString("var s = new Array(%1).join('x');"
                   "for (var i = 0; i < %2; ++i) zvNative.invoke('' + i, 'echo', JSON.stringify({s: s}));")
               .arg(chars + 1)
               .arg(calls));
        QTRY_COMPARE(frame()->url(), next);
        // Anything left of the old burst would come before this answer.
        js(R"(zvNative.invoke("m", "echo", "{}"))");
        // The new page starts with an empty answers list, so only "m" may appear in it.
        QTRY_COMPARE(answers(), QStringList{R"({"id":"m","ok":true,"result":{}})"});
    }

    // The verdict kept for a page is for its whole origin, never for its
    // host: after an allowed page, the same host on another port or scheme is
    // denied.
    void originVerdictIsPerOrigin_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("other port") << "https://ui.kelm.test:8443/clientui/kt/home.html";
        QTest::newRow("other scheme") << "http://ui.kelm.test/clientui/kt/home.html";
    }
    void originVerdictIsPerOrigin()
    {
        QFETCH(QString, url);
        const QString call = R"(zvNative.invokeSync("sync.echo", "{}"))";
        const QString allowed = R"({"id":"","ok":true,"result":{}})";
        // Allowed first, then denied on the other origin, then allowed again, so the verdict is
        // recomputed on every load.
        QCOMPARE(js(call).toString(), allowed);
        QVERIFY(load(url));
        QCOMPARE(
            js(call).toString(),
            QStringLiteral(R"({"error":{"code":"E_DENIED","message":"origin not allowed"},"ok":false})"));
        QVERIFY(load(kOrigin + "/clientui/kt/home.html"));
        QCOMPARE(js(call).toString(), allowed);
    }

    // An event raised once a turn's answers are handed over reaches the page
    // after all of them.
    void eventRaisedOnAnswersComesAfterThem()
    {
        js("window.log = [];"
           "window.__zvResolve = function (env) { log.push(env.id); };"
           "window.__zvOnNativePacket = function (p) { log.push(p.event); };");
        // With m_bridge as the context, the connection ends when the bridge is deleted. The event
        // is raised on answered, and the test expects it after all three answers.
        connect(m_router, &BridgeRouter::answered, m_bridge, [this] { m_bridge->emitEvent("ui:after", 1); });
        js("for (var i = 1; i <= 3; ++i) zvNative.invoke('' + i, 'echo', '{}');");
        QTRY_COMPARE(js("log").toStringList(), (QStringList{"1", "2", "3", "ui:after"}));
    }

    void navigatingAwayAndBackDropsLateAnswers()
    {
        // Keeps the responder unanswered while the page is replaced twice.
        js(R"(zvNative.invoke("1", "keep", "{}"))");
        QCOMPARE(m_kept.size(), 1);
        QVERIFY(load(kOrigin + "/clientui/kt/serverlist.html"));
        QVERIFY(load(kOrigin + "/clientui/kt/home.html"));
        // Reuses id "1" on the new page, so only the page load, not the call id, can tell the two
        // answers apart.
        js(R"(zvNative.invoke("1", "keep", "{}"))");
        QCOMPARE(m_kept.size(), 2);
        m_kept.at(0)->ok(QStringLiteral("old page"));
        // Gives the old answer time to arrive if it were delivered at all.
        QTest::qWait(30);
        QCOMPARE(answers(), QStringList{});
        m_kept.at(1)->ok(QStringLiteral("this page"));
        QTRY_COMPARE(answers(), QStringList{R"({"id":"1","ok":true,"result":"this page"})"});
    }

    void answerQueuedBeforeNavigationIsDropped()
    {
        js(R"(zvNative.invoke("1", "keep", "{}"))");
        m_kept.at(0)->ok(1); // queued for the next turn
        // Reloads the very same URL: the queued answer is still dropped, so what counts is the
        // page load, not its address.
        frame()->setHtml(QString::fromUtf8(kFixturePage), QUrl(kOrigin + "/clientui/kt/home.html"));
        QTest::qWait(30);
        QCOMPARE(answers(), QStringList{});
    }

    // U+2028 and U+2029 are allowed raw in JSON but end a line in older JavaScript source. They
    // must survive when alone, when batched and in events.
    void lineSeparatorsArriveIntact()
    {
        js(R"(zvNative.invoke("1", "echo", JSON.stringify({s: "a\u2028b\u2029c"})))");
        QTRY_COMPARE(answers().size(), 1);
        QCOMPARE(js("JSON.parse(answers[0]).result.s === 'a\\u2028b\\u2029c'").toBool(), true);
        // Two in one turn travel together, through the page's answer loop.
        js(R"(zvNative.invoke("2", "echo", JSON.stringify({s: "\u2028"}));
              zvNative.invoke("3", "echo", JSON.stringify({s: "\u2029"})))");
        QTRY_COMPARE(answers().size(), 3);
        QCOMPARE(js("JSON.parse(answers[1]).result.s + JSON.parse(answers[2]).result.s === '\\u2028\\u2029'")
                     .toBool(),
                 true);
        m_bridge->emitEvent("ui:text", QString("x") + QChar(0x2028));
        // Checked without a wait, because events arrive synchronously.
        QCOMPARE(js("JSON.parse(packets[0]).data === 'x\\u2028'").toBool(), true);
    }

    void eventsReachPage()
    {
        m_bridge->emitEvent("ui:language", QStringLiteral("en"));
        // An event with an empty name is dropped, so only the first event is recorded.
        m_bridge->emitEvent("", QStringLiteral("ignored"));
        QCOMPARE(packets(), QStringList{R"({"data":"en","event":"ui:language"})"});
    }

    void pageWithoutFunctionsLosesAnswersSilently()
    {
        // A page with no hooks at all. The handler still runs, and neither the answer nor the
        // event makes anything fail.
        frame()->setHtml("<html><body>bare</body></html>", QUrl(kOrigin + "/x.html"));
        js(R"(zvNative.invoke("1", "echo", "{}"))");
        m_bridge->emitEvent("ui:language", QStringLiteral("en"));
        QTest::qWait(20);
        QCOMPARE(m_handled.size(), 1);
    }

    // An event or an answer for a page that defines no function for it throws
    // nothing into the page: no console error, no call of window.onerror.
    void pageWithoutHandlersSeesNoError_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::newRow("event") << "event";
        QTest::newRow("answer") << "answer";
    }
    void pageWithoutHandlersSeesNoError()
    {
        QFETCH(QString, sent);
        // The recorder captures window.onerror calls, so any error thrown into the page would be
        // visible.
        m_pages.page =
            QByteArray("<html><head>") + ConsolePage::kOnErrorRecorder + "</head><body>bare</body></html>";
        QVERIFY(load(kOrigin + "/clientui/kt/bare.html"));
        if (sent == "event")
            m_bridge->emitEvent("ui:language", QStringLiteral("en"));
        else
            js(R"(zvNative.invoke("1", "echo", "[1]"))"); // refused at once, inside the call
        // An error out of the answer loop would come on a timer set before this one.
        js("setTimeout(function () { window.done = true; }, 0);");
        // Waits for the marker timer, after which any earlier error would already have been
        // recorded.
        QTRY_VERIFY(js("window.done === true").toBool());
        QCOMPARE(m_page->onErrors(), QString());
        QCOMPARE(m_page->console.join('\n'), QString());
    }

    void scriptCannotDestroyTheBridge()
    {
        QPointer<NativeBridge> guard(m_bridge);
        // deleteLater is visible to script but must have no effect when called from there.
        QCOMPARE(js("typeof zvNative.deleteLater").toString(), QStringLiteral("function"));
        js("zvNative.deleteLater()");
        QTest::qWait(20);
        // Processes the posted deferred deletes explicitly, so a successful deletion could not go
        // unseen.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard);
    }

    // Script cannot rename the bridge: a function the page before tied to the
    // rename would run, and reach the next page.
    void scriptCannotRenameTheBridge()
    {
        // Binds a handler on the current page; the load of next.html that follows replaces that
        // page.
        js("zvNative.objectNameChanged.connect(function () { top.renamed = 'seen by the page before'; });");
        QVERIFY(load(kOrigin + "/clientui/kt/next.html"));
        js("zvNative.objectName = 'renamed by the page';");
        // Neither did the rename take effect nor did the old page's handler run, so objectName
        // stays empty.
        QCOMPARE(js("typeof top.renamed + ',' + zvNative.objectName").toString(),
                 QStringLiteral("undefined,"));
    }

    // Script cannot delete it, but its owner can, the deferred way too.
    void ownerDeletesTheBridgeLater()
    {
        QWebPage page;
        // No parent is given, so only the explicit deleteLater below ends its life.
        QPointer<NativeBridge> bridge = new NativeBridge(m_router);
        bridge->attachFrame(page.mainFrame());
        page.mainFrame()->evaluateJavaScript("zvNative.deleteLater()");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(bridge);
        // The bridge still answers script after the ignored delete.
        QCOMPARE(page.mainFrame()->evaluateJavaScript("zvNative.describe()").toString(), bridge->describe());
        bridge->deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!bridge);
    }

    // A frame that has shown no page yet gets the bridge once at attach: each
    // answer reaches it once.
    void blankFrameGetsEachAnswerOnce()
    {
        QWebPage page;
        NativeBridge bridge(m_router);
        // Attached to a frame that has shown no page yet.
        bridge.attachFrame(page.mainFrame());
        QWebFrame* blank = page.mainFrame();
        blank->evaluateJavaScript("window.answers = [];"
                                  "window.__zvResolve = function (e) { answers.push(e.id); };"
                                  "zvNative.invoke('1', 'echo', '{}');");
        // Exactly "1", not "1,1", shows the answer reached the page once.
        QTRY_COMPARE(blank->evaluateJavaScript("answers.join()").toString(), QStringLiteral("1"));
    }

    // A frame that already shows a page has its script world: no reset
    // follows the attach, so the bridge is published there and then.
    void framePageGetsTheBridgeAtAttach()
    {
        ConsolePage page;
        auto* nam = new kelm::PlatformNetworkManager(&page);
        nam->addInterceptor(&m_pages, 1);
        page.setNetworkAccessManager(nam);
        QSignalSpy loaded(&page, &QWebPage::loadFinished);
        page.mainFrame()->load(QUrl(kOrigin + "/clientui/kt/home.html"));
        QVERIFY(loaded.wait(5000) && loaded.first().first().toBool());
        // Loaded before any bridge was attached, so zvNative does not exist yet.
        QCOMPARE(page.mainFrame()->evaluateJavaScript("typeof zvNative").toString(),
                 QStringLiteral("undefined"));

        NativeBridge bridge(m_router);
        bridge.attachFrame(page.mainFrame());
        // Present right after attach, with no reload in between.
        QCOMPARE(page.mainFrame()->evaluateJavaScript("typeof zvNative").toString(),
                 QStringLiteral("object"));
        page.mainFrame()->evaluateJavaScript("zvNative.invoke('1', 'echo', '{\"a\":1}');");
        // Uses the fixture page's own answers array, because the fixture hook stays in place.
        QTRY_COMPARE(page.mainFrame()->evaluateJavaScript("answers.length").toInt(), 1);
        QCOMPARE(
            QJsonDocument::fromJson(page.mainFrame()->evaluateJavaScript("answers[0]").toString().toUtf8())
                .object()
                .value("result")
                .toObject(),
            QJsonObject({{"a", 1}}));
    }

    void withoutRouter()
    {
        // A bridge with no router: invoke produces no answer at all, invokeSync reports E_INTERNAL
        // with no id, and describe returns an empty object.
        NativeBridge bare(nullptr);
        bare.attachFrame(frame());
        bare.invoke("1", "echo", "{}");
        QCOMPARE(bare.invokeSync("echo", "{}"),
                 QStringLiteral(R"({"error":{"code":"E_INTERNAL"},"ok":false})"));
        QCOMPARE(bare.describe(), QStringLiteral("{}"));
        // Gives an asynchronous answer time to arrive, so the empty list proves none was sent.
        QTest::qWait(10);
        QCOMPARE(answers(), QStringList{});
    }
};

int main(int argc, char** argv)
{
    // QWebPage needs a QApplication rather than a bare core application; qExec then runs every
    // private slot as a test.
    QApplication app(argc, argv);
    TestNativeBridge t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_nativebridge.moc"
