// A whole game entry in the ActiveX mode, offscreen: the entry resolver over
// the fixture portal, the session, the fake control with tarnax's hooks and
// the game channel's ActiveX gate.
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/tarnax.h"
#include "game/gameentryresolver.h"
#include "game/swfinjector.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/resourcemanager.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QSignalSpy>
#include <QtTest>

namespace fake = kelm::fakeflash;
namespace net = kelm::win32test;
using kelm::TarnaxGameSession;
using kelm::TarnaxWidget;
using ResponderPtr = std::shared_ptr<kelm::bridge::Responder>;

namespace {

// Plain bytes of the proxy loader. initTestCase seals them with the deployment's default proxy key
// and IV into proxyv3.bin, and wholeStart expects exactly these bytes back from the player's first
// fetch of the loader.
const QByteArray kProxy = "FWS\x0a proxy loader";

// Entries of the fake control's call log that begin with prefix, with the prefix cut off. For
// example, "LoadMovie 0 url" with the prefix "LoadMovie " gives "0 url". rfind(prefix, 0) == 0 is
// a starts-with test.
QStringList callsStartingWith(const std::string& prefix)
{
    QStringList out;
    for (const std::string& c : fake::calls())
        if (c.rfind(prefix, 0) == 0)
            out << QString::fromStdString(c.substr(prefix.size()));
    return out;
}

// Builds a portal page holding one iframe per source, in order, with each source pasted unescaped.
// For example, {"a"} gives <html><body><iframe src="a"></iframe></body></html>.
QByteArray iframePage(const QStringList& sources)
{
    QByteArray html = "<html><body>";
    for (const QString& s : sources)
        html += "<iframe src=\"" + s.toUtf8() + "\"></iframe>";
    return html + "</body></html>";
}

} // namespace

class TestActiveXStart : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    // The backend's plain http base URL, set in initTestCase; every fixture path and the
    // login-game URL are built on it.
    QString m_portal;
    QNetworkAccessManager m_plainNam;
    // Owned by the test object through the QObject parent and shared by the injector of every
    // Stack.
    kelm::ResourceManager* m_resources = nullptr;

    // What the application builds for the ActiveX mode.
    struct Stack
    {
        kelm::EventBus bus;
        kelm::GameChannel channel{&bus};
        QNetworkAccessManager nam;
        kelm::GameEntryResolver resolver{&nam};
        kelm::SwfInjector injector;
        TarnaxWidget widget;
        // The session takes pointers to the widget, resolver, injector and channel. It is declared
        // after them so that they are already constructed when it is built, and it is destroyed
        // before them.
        TarnaxGameSession session{&widget, &resolver, &injector, &channel};
        // The arguments of each game.ping call, in the order the calls reached the handler.
        QList<QJsonObject> pings;

        explicit Stack(kelm::ResourceManager* resources) : injector(resources, false)
        {
            kelm::bridge::MethodSpec ping;
            ping.name = QStringLiteral("game.ping");
            ping.handler = [this](const QJsonObject& args, const ResponderPtr& r) {
                pings << args;
                r->ok(QJsonObject{{"pong", args.value("n")}});
            };
            channel.router()->registerMethod(ping);
            session.setCookieProvider(
                [this] { return nam.cookieJar()->cookiesForUrl(QUrl("http://127.0.0.1/")); });
        }
    };

private slots:
    void initTestCase()
    {
        // The fake control must be in place before any widget in this process creates its control.
        QVERIFY(kelmtest::installTarnaxWithFakeControl());
        QVERIFY(m_backend.start());
        m_portal = m_backend.httpBaseUrl();
        // The login-game URL points into the fixture portal, so the /relogin redirect lands on a
        // page the session can recognise as a login.
        kelm::setDeployment(
            kelm::DeploymentSettings(QJsonObject{{"portalLoginGameUrl", m_portal + "/login-game"},
                                                 {"portalCookieDomain", "127.0.0.1"},
                                                 {"legacyCommandHost", "cmd.test"}}));
        m_resources = new kelm::ResourceManager(&m_plainNam, this);
        QFile proxy(kelm::ResourceManager::resourcePath("proxyv3.bin"));
        QVERIFY(proxy.open(QIODevice::WriteOnly));
        // The encrypt call's result is decoded from base64 before it is written. The write must
        // take every byte, or the proxy file is cut short.
        const QByteArray sealed = QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(
            kProxy, kelm::DeploymentSettings::ProxyKeyDefault, kelm::DeploymentSettings::ProxyIvDefault));
        QCOMPARE(proxy.write(sealed), sealed.size());
        proxy.close();

        // The fixture portal.
        QVERIFY(m_backend.page("/ok/play", iframePage({"javascript:void(0)", "frame"})));
        // The embed's source is relative; wholeStart expects it resolved against the portal to
        // m_portal + "/cdn/Loading.swf?v=7".
        QVERIFY(m_backend.page("/ok/frame", "<embed src=\"/cdn/Loading.swf?v=7\">"));
        // Each of the rows below backs a case in entryFailures_data: relogin, nine iframes, a
        // redirect to itself, and a 4 MB page.
        QVERIFY(m_backend.page("/relogin/play", "", 302, {{"Location", m_portal + "/login-game?back=1"}}));
        QVERIFY(m_backend.page("/login-game", "<html>login</html>"));
        QStringList nine;
        for (int i = 1; i <= 9; ++i) {
            nine << QString("f%1").arg(i);
            QVERIFY(m_backend.page(QString("/nine/f%1").arg(i), "<html>nothing</html>"));
        }
        QVERIFY(m_backend.page("/nine/play", iframePage(nine)));
        QVERIFY(m_backend.page("/loop/play", "", 302, {{"Location", m_portal + "/loop/play"}}));
        // 4 MB of blanks come before the loader URL; entryFailures still expects this entry to
        // fail with G1006.
        QVERIFY(m_backend.page("/big/play", QByteArray(4 * 1024 * 1024, ' ') + "'/cdn/Loading.swf?v=9'"));
    }

    // Clears the fake control's failures and call log and the scripted network before each test,
    // so call and request checks see only that test's activity.
    void init()
    {
        fake::clearFailures();
        fake::clearCalls();
        net::resetNetwork();
    }

    void wholeStart()
    {
        Stack s(m_resources);
        QNetworkCookie sid("sid", "s3cr3t");
        sid.setDomain("127.0.0.1");
        sid.setPath("/");
        QVERIFY(s.nam.cookieJar()->insertCookie(sid));
        QString error;
        // The control must exist before the session starts; on failure the widget's error text is
        // printed.
        QVERIFY2(s.widget.create(&error), qPrintable(error));
        QSignalSpy entered(&s.session, &TarnaxGameSession::entered);
        QSignalSpy failed(&s.session, &TarnaxGameSession::failed);
        QSignalSpy progress(&s.session, &TarnaxGameSession::progress);

        s.session.start(QUrl(m_portal + "/ok/play"));
        // The channel is switched to the ActiveX widget synchronously inside start, before any
        // entry has resolved.
        QVERIFY(s.channel.isBound());
        QCOMPARE(s.channel.activeXWidget(), &s.widget);
        // Exactly the one sid cookie from the stack's jar has been handed to the network layer.
        QCOMPARE(int(net::cookies().size()), 1);
        QCOMPARE(net::cookies().front().value, std::string("s3cr3t"));
        QVERIFY(entered.wait(20000));
        // Reached through the second iframe of /ok/play, past the javascript: one.
        const QString loader = m_portal + "/cdn/Loading.swf?v=7";
        QCOMPARE(entered.first().first().toUrl().toString(), loader);
        QVERIFY(failed.isEmpty());
        QVERIFY(progress.size() >= 3);
        QCOMPARE(progress.first().first().toString(), kelm::i18n::tr("gameax.progress.finding"));
        // The query already holds v=7, so native=1 and scale=1.00 are appended with "&".
        const QString movie = loader + "&native=1&scale=1.00";
        // Exactly one LoadMovie call; the "0 " precedes the movie URL.
        QCOMPARE(callsStartingWith("LoadMovie "), QStringList{"0 " + movie});
        QVERIFY(s.session.isActive());

        // The player fetches on its own threads through tarnax's hooks: the
        // loader gets the proxy until it has reached Flash, the policy file
        // the built-in policy; nothing of that touches the network.
        const HMODULE control = GetModuleHandleW(L"Flash.ocx");
        QVERIFY(control);
        // The network is scripted to answer the movie URL, yet the first fetch below must still
        // get the proxy instead.
        net::scriptUrl(movie.toStdString(), {200, "", "the game's own loader"});
        const fake::FetchResult swap = fake::fetch(control, movie.toStdString());
        QVERIFY(swap.ok);
        QCOMPARE(QByteArray::fromStdString(swap.body), kProxy);
        QVERIFY(swap.threadId != GetCurrentThreadId());
        fake::FetchOptions moniker;
        moniker.moniker = true;
        const fake::FetchResult policy =
            fake::fetch(control, (m_portal + "/crossdomain.xml").toStdString(), moniker);
        QVERIFY(policy.ok);
        QCOMPARE(QByteArray::fromStdString(policy.body), kelm::CrossDomainInterceptor::policyXml());
        QVERIFY(policy.threadId != GetCurrentThreadId());
        // Neither the proxy swap nor the policy file sent anything to the network.
        QVERIFY(net::takeSentRequests().empty());
        // Fetched again, the loader passes through the hooks to the scripted network: it gets its
        // own body, and exactly one request is sent.
        const fake::FetchResult real = fake::fetch(control, movie.toStdString());
        QCOMPARE(real.body, std::string("the game's own loader"));
        QCOMPARE(int(net::takeSentRequests().size()), 1);

        // A call of the movie reaches the game method; its answer goes back
        // through CallFunction.
        fake::clearCalls();
        // The arguments are the call id 7, the method name and its JSON arguments.
        fake::fireFlashCall(L"<invoke name=\"_zv_invoke\" returntype=\"xml\"><arguments><string>7</string>"
                            L"<string>game.ping</string><string>{\"n\":3}</string></arguments></invoke>");
        // The router answers on a later turn, so the test waits for it.
        QTRY_COMPARE(callsStartingWith("CallFunction ").size(), 1);
        QCOMPARE(s.pings, (QList<QJsonObject>{QJsonObject{{"n", 3}}}));
        QCOMPARE(callsStartingWith("CallFunction ").first(),
                 QStringLiteral(R"(<invoke name="_zv_resolve" returntype="xml"><arguments><object>)"
                                R"(<property id="id"><string>7</string></property>)"
                                R"(<property id="ok"><true/></property>)"
                                R"(<property id="result"><object><property id="pong"><number>3</number>)"
                                R"(</property></object></property></object></arguments></invoke>)"));

        // Stopping detaches the widget from the channel, clears tarnax's request filter and the
        // cookies, and destroys the control later. Afterwards no fake object may still be alive.
        s.session.stop();
        QVERIFY(!s.channel.activeXWidget());
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
        QVERIFY(net::cookies().empty());
        QTRY_VERIFY(!s.widget.hasControl());
        QCOMPARE(fake::liveObjects(), 0);
    }

    void entryFailures_data()
    {
        QTest::addColumn<QString>("path");
        // Each row either expects needsRelogin or expects failed with the user message of the
        // given error code.
        QTest::addColumn<QString>("outcome"); // relogin, or the failure's code
        QTest::newRow("redirect to login-game") << "/relogin/play"
                                                << "relogin";
        QTest::newRow("nine iframes") << "/nine/play"
                                      << "G1006";
        QTest::newRow("redirect loop") << "/loop/play"
                                       << "G1006";
        QTest::newRow("4 MB play page") << "/big/play"
                                        << "G1006";
    }
    void entryFailures()
    {
        QFETCH(QString, path);
        QFETCH(QString, outcome);
        Stack s(m_resources);
        QString error;
        QVERIFY2(s.widget.create(&error), qPrintable(error));
        QSignalSpy entered(&s.session, &TarnaxGameSession::entered);
        QSignalSpy failed(&s.session, &TarnaxGameSession::failed);
        QSignalSpy relogin(&s.session, &TarnaxGameSession::needsRelogin);
        s.session.start(QUrl(m_portal + path));
        // Either signal ends the wait; up to 30 s allows for the redirect loop and the 4 MB page.
        QTRY_VERIFY_WITH_TIMEOUT(failed.size() + relogin.size() > 0, 30000);
        QVERIFY(entered.isEmpty());
        if (outcome == "relogin") {
            QCOMPARE(relogin.size(), 1);
            QVERIFY(failed.isEmpty());
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().first().toString(), kelm::ErrorCatalog::userMessage(outcome));
        }
        // No failed entry may reach the player.
        QVERIFY(callsStartingWith("LoadMovie").isEmpty());
        // The application stops the entry; the channel is back on WebKit.
        s.session.stop();
        QVERIFY(!s.channel.activeXWidget());
        QTRY_VERIFY(!s.widget.hasControl());
    }
};

int main(int argc, char** argv)
{
    // A non-negative result ends this process with it; a negative one runs the tests here.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    // TarnaxWidget needs a widget application, not a core one.
    QApplication app(argc, argv);
    TestActiveXStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_activexstart.moc"
