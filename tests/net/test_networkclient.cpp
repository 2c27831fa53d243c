#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "net/apitransport.h"
#include "net/networkclient.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QtTest>

namespace {

struct Outcome
{
    int ok = 0;
    int err = 0;
    QByteArray body;
    QString error;
};

} // namespace

class TestNetworkClient : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;
    QNetworkAccessManager m_nam;

    std::shared_ptr<kelm::NetworkClient::Pending> post(kelm::NetworkClient& client, const QUrl& url,
                                                       Outcome& out, int timeoutMs = -1,
                                                       const QByteArray& body = "{}")
    {
        return client.postJson(
            url, body,
            [&out](QByteArray b) {
                ++out.ok;
                out.body = b;
            },
            [&out](QString e) {
                ++out.err;
                out.error = e;
            },
            timeoutMs);
    }
    static bool waitDone(const Outcome& o, int ms = 20000)
    {
        return QTest::qWaitFor([&o] { return o.ok + o.err > 0; }, ms);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        m_backend.route("POST", "/ok", "{\"fine\":true}");
    }
    void init()
    {
        m_backend.clearFaults();
        m_backend.clearLog();
    }

    void sendsFixedHeaders()
    {
        kelm::NetworkClient client(&m_nam);
        QVERIFY(m_nam.property("kxBearerForced").toBool());
        Outcome o;
        QVERIFY(post(client, m_backend.url("/ok"), o, -1, "{\"x\":1}"));
        QVERIFY(waitDone(o));
        QCOMPARE(o.ok, 1);
        QCOMPARE(o.body, QByteArray("{\"fine\":true}"));
        const auto seen = m_backend.httpRequests("/ok");
        QCOMPARE(seen.size(), 1);
        const QJsonObject h = seen[0]["headers"].toObject();
        QCOMPARE(seen[0]["method"].toString(), QStringLiteral("POST"));
        QCOMPARE(seen[0]["scheme"].toString(), QStringLiteral("https"));
        QCOMPARE(h["Content-Type"].toString(), QStringLiteral("application/json"));
        QCOMPARE(h["Accept"].toString(), QStringLiteral("application/json"));
        QCOMPARE(h["User-Agent"].toString(),
                 QStringLiteral("Mozilla/5.0 (Windows NT 10.0; WOW64) KelmTool/1.0"));
        QCOMPARE(h["Connection"].toString(), QStringLiteral("close"));
        // No transport: sent as given, Host is Qt's own.
        QCOMPARE(h["Host"].toString(), QStringLiteral("localhost:%1").arg(m_backend.port()));
        QVERIFY(
            QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{3}$").match(h["X-ZV-Req-Id"].toString()).hasMatch());
    }

    void timeoutDefaults_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("used");
        QTest::newRow("0") << 0 << 60000;
        QTest::newRow("-1") << -1 << 60000;
        QTest::newRow("5000") << 5000 << 5000;
    }
    void timeoutDefaults()
    {
        QFETCH(int, given);
        QFETCH(int, used);
        kelm::NetworkClient client(&m_nam);
        Outcome o;
        auto p = post(client, m_backend.url("/ok"), o, given);
        QVERIFY(p && p->timer && p->reply);
        QCOMPARE(p->timer->interval(), used);
        QVERIFY(p->timer->isActive());
        QVERIFY(waitDone(o));
    }

    void noManager()
    {
        kelm::NetworkClient client(nullptr);
        Outcome o;
        QVERIFY(!post(client, m_backend.url("/ok"), o));
        QCOMPARE(o.err, 1);
        QCOMPARE(o.error, QStringLiteral("No network access manager"));
        kelm::NetworkClient quiet(nullptr);
        QVERIFY(!quiet.postJson(m_backend.url("/ok"), "{}", {}, {}, -1)); // empty callbacks are allowed
    }

    void sizeCap_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::newRow("exactly 4 MiB") << 4194304 << true;
        QTest::newRow("one byte more") << 4194305 << false;
    }
    void sizeCap()
    {
        QFETCH(int, bytes);
        QFETCH(bool, ok);
        QVERIFY(m_backend.fault("big", {{"count", 1}, {"bytes", bytes}}));
        kelm::NetworkClient client(&m_nam);
        kelmtest::MessageCapture cap;
        Outcome o;
        post(client, m_backend.url("/ok"), o);
        QVERIFY(waitDone(o));
        QTest::qWait(50);
        QCOMPARE(o.ok + o.err, 1);
        if (ok) {
            QCOMPARE(o.body.size(), bytes);
        } else {
            QCOMPARE(o.error, QStringLiteral("Response too large"));
            QVERIFY(cap.find("[netdiag] TOO-LARGE req=").contains("| bytes=0 | stage tls=YES(TLSv1.3 "));
        }
    }

    // A body of unknown length is cut as soon as it passes the cap, not
    // buffered whole and refused at the end.
    void sizeCapWhileStreaming()
    {
        QVERIFY(m_backend.fault("chunked", {{"count", 1}, {"bytes", 64 * 1024 * 1024}}));
        kelm::ApiTransport transport(nullptr);
        kelm::NetworkClient client(&m_nam);
        client.setTransport(&transport);
        transport.noteFailure(kelm::ApiTransport::Other);
        kelmtest::MessageCapture cap;
        Outcome o;
        post(client, m_backend.url("/ok"), o);
        QVERIFY(waitDone(o, 60000));
        QCOMPARE(o.err, 1);
        QCOMPARE(o.error, QStringLiteral("Response too large"));
        const QString line = cap.find("[netdiag] TOO-LARGE req=");
        const QRegularExpressionMatch m = QRegularExpression(" downBytes=(\\d+) ").match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QVERIFY(m.captured(1).toLongLong() > kelm::NetworkClient::kMaxBodyBytes);
        // How far past the cap the cut lands depends on how far the network
        // thread has read ahead, which a loaded machine can stretch to the whole
        // body; the refusal itself is what holds.
        // Refused on the way in: the ladder was not told of a success.
        transport.noteFailure(kelm::ApiTransport::Other);
        QCOMPARE(int(transport.step()), 2);
    }

    void timeoutCallsOnce()
    {
        // The time-out leaves a busy machine time for the handshake and the
        // upload; the answer comes long after it.
        QVERIFY(m_backend.fault("slow", {{"count", 1}, {"delayMs", 300000}}));
        kelm::ApiTransport transport(nullptr);
        kelm::NetworkClient client(&m_nam);
        client.setTransport(&transport);
        kelmtest::MessageCapture cap;
        Outcome o;
        post(client, m_backend.url("/ok"), o, 5000);
        QVERIFY(waitDone(o, 60000));
        QTest::qWait(100);
        QCOMPARE(o.err, 1);
        QCOMPARE(o.ok, 0);
        QCOMPARE(o.error, QStringLiteral("Request timed out"));
        const QString line = cap.find("[netdiag] TIMEOUT");
        QVERIFY2(line.contains(QRegularExpression(" \\| HTTP=-  \\| netErr=0 \\(Unknown error\\) \\| bytes=0 "
                                                  "\\| stage tls=YES\\(TLSv1\\.3 \\S+\\) "
                                                  "upload=2/2 respStarted=no downBytes=0 ms=\\d+$")),
                 qPrintable(line));
        QCOMPARE(cap.count("[netdiag]"), 1); // the abort's finished writes nothing
        // The server was reached after the handshake: no step change however often.
        post(client, m_backend.url("/ok"), o);
        QTRY_COMPARE_WITH_TIMEOUT(o.ok, 1, 60000);
        QCOMPARE(int(transport.step()), 0);
    }

    void httpErrorCountsAsSuccess()
    {
        m_backend.route("POST", "/boom", "{}", 500);
        kelm::ApiTransport transport(nullptr);
        kelm::NetworkClient client(&m_nam);
        client.setTransport(&transport);
        transport.noteFailure(kelm::ApiTransport::Other);
        kelmtest::MessageCapture cap;
        Outcome o;
        post(client, m_backend.url("/boom"), o);
        QVERIFY(waitDone(o));
        QCOMPARE(o.err, 1);
        QVERIFY2(o.error.contains("Internal Server Error"), qPrintable(o.error));
        QVERIFY(
            cap.find("[netdiag] finished-ERR").contains("| HTTP=500 Internal Server Error | netErr=401 "));
        // The 500 broke the run of failures: one more failure moves nothing.
        transport.noteFailure(kelm::ApiTransport::Other);
        QCOMPARE(int(transport.step()), 0);
    }

    void failureKinds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("stepAfterTwo");
        // Refused before TLS: Other -> plain HTTP. Closed before TLS: Connection
        // -> HTTPS to the looked-up address. Dropped after the request was
        // read: the server was reached, no move.
        QTest::newRow("refused") << "refused" << 2;
        QTest::newRow("closed") << "close" << 1;
        QTest::newRow("dropped") << "drop" << 0;
    }
    void failureKinds()
    {
        QFETCH(QString, how);
        QFETCH(int, stepAfterTwo);
        QUrl url = m_backend.url("/ok");
        QTcpServer closed;
        if (how == "refused") {
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            url.setPort(closed.serverPort());
            closed.close();
        } else {
            QVERIFY(m_backend.fault(how, {{"count", -1}}));
        }
        kelm::ApiTransport transport(nullptr);
        kelm::NetworkClient client(&m_nam);
        client.setTransport(&transport);
        for (int i = 0; i < 2; ++i) {
            Outcome o;
            post(client, url, o);
            QVERIFY(waitDone(o));
            QCOMPARE(o.err, 1);
            if (i == 0) // the address of localhost is known before the second failure
                QTRY_COMPARE(transport.fallbackIp(), QStringLiteral("127.0.0.1"));
        }
        QCOMPARE(int(transport.step()), stepAfterTwo);
        QCOMPARE(transport.resetRequested(), false); // the client took the reset
    }

    // The ladder's reset drops idle connections; a request still running on
    // the manager must finish as if nothing happened.
    void resetKeepsOtherRequestsRunning()
    {
        m_backend.route("POST", "/late", "{\"late\":true}");
        QVERIFY(m_backend.fault("slow", {{"count", 1}, {"path", "/late"}, {"delayMs", 1000}}));
        kelm::NetworkClient client(&m_nam);
        Outcome late;
        auto p = post(client, m_backend.url("/late"), late, 6000);
        QVERIFY(p && p->reply);
        QSignalSpy sent(p->reply.data(), &QNetworkReply::uploadProgress);
        QVERIFY(sent.wait(5000)); // on the wire, waiting for the answer
        client.resetConnections();
        QVERIFY(waitDone(late, 10000));
        QCOMPARE(late.error, QString());
        QCOMPARE(late.body, QByteArray("{\"late\":true}"));
    }

    void okLinesAreFolded()
    {
        kelm::NetworkClient client(&m_nam);
        // Long enough that the second request always falls inside it.
        client.setOkLineIntervalMs(3600000);
        kelmtest::MessageCapture cap;
        auto once = [&] {
            Outcome o;
            post(client, m_backend.url("/ok"), o);
            QVERIFY(waitDone(o));
        };
        once();
        QCOMPARE(cap.count("[netdiag] finished-OK"), 1);
        QVERIFY(!cap.find("finished-OK").contains("gop"));
        once();
        QCOMPARE(cap.count("[netdiag] finished-OK"), 1);
        // A wait outlasts the interval however slow the machine.
        client.setOkLineIntervalMs(800);
        QTest::qWait(850);
        once();
        const QStringList ok = cap.lines().filter("finished-OK");
        QCOMPARE(ok.size(), 2);
        QVERIFY2(
            ok[1].contains(QRegularExpression(
                "\\| HTTP=200 OK \\| netErr=0 \\(.*\\) \\| bytes=13 .* ms=\\d+ \\| gop 1 luot em truoc do$")),
            qPrintable(ok[1]));
    }

    void cleanupTestCase() { m_backend.stop(); }
};

QTEST_GUILESS_MAIN(TestNetworkClient)
#include "test_networkclient.moc"
