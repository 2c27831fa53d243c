/*
 * Tests ApiClient against a LocalBackend that is started once for the whole run. initTestCase
 * gives the backend and the deployment settings the same four sign strings, then builds a
 * NetworkClient and an ApiClient aimed at the backend. Each test issues a call whose callback
 * fills a Result, then checks both what the callback received and what the backend recorded of the
 * request. init wipes the backend's log and faults before every test, so counts and injected
 * faults never carry over. cleanupTestCase destroys the ApiClient before the NetworkClient it
 * points to, then stops the backend.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/i18n.h"
#include "net/apiclient.h"
#include "net/networkclient.h"

#include <QNetworkAccessManager>
#include <QtTest>

namespace {

// Test values of the lengths the backend uses; the real ones are deployment data.
const QByteArray kReq1 = "TestRequestConst1"; // 17
const QByteArray kReq2 = "TestReq02";         // 9
const QByteArray kRep1 = "TestRep01";         // 9
const QByteArray kRep2 = "TRep2";             // 5

// Keeps the last callback invocation. calls counts how often the callback fired, so tests can tell
// whether it ran inside call itself (1 right after call) or only later from the event loop (0,
// then 1).
struct Result
{
    int calls = 0;
    bool ok = false;
    QJsonObject data;
    QString error;
};

} // namespace

class TestApiClient : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;
    QNetworkAccessManager m_nam;
    kelm::DeviceInfo m_device{"machine-guid-1", "AA:BB:CC:DD:EE:FF", "tester"};
    // Built in initTestCase, after the deployment is set. m_api holds the raw pointer from m_http,
    // so cleanupTestCase must reset m_api first.
    std::unique_ptr<kelm::NetworkClient> m_http;
    std::unique_ptr<kelm::ApiClient> m_api;

    // The lambda captures r by reference, so r must outlive any pending call. Each test keeps r
    // alive by waiting with QTRY_COMPARE until calls reaches 1.
    kelm::ApiClient::Callback into(Result& r)
    {
        return [&r](bool ok, QJsonObject data, QString error) {
            ++r.calls;
            r.ok = ok;
            r.data = data;
            r.error = error;
        };
    }

private slots:
    void initTestCase()
    {
        kelmtest::LocalBackend::Options o;
        o.requestConst1 = kReq1;
        o.requestConst2 = kReq2;
        o.replyConst1 = kRep1;
        o.replyConst2 = kRep2;
        QVERIFY(m_backend.start(o));
        m_backend.trustCa();
        QJsonObject d;
        d.insert(kelm::DeploymentSettings::ApiRequestSignConst1, QString::fromLatin1(kReq1));
        d.insert(kelm::DeploymentSettings::ApiRequestSignConst2, QString::fromLatin1(kReq2));
        d.insert(kelm::DeploymentSettings::ApiReplySignConst1, QString::fromLatin1(kRep1));
        d.insert(kelm::DeploymentSettings::ApiReplySignConst2, QString::fromLatin1(kRep2));
        // The deployment gets the same four strings the backend was started with, so both ends use
        // matching sign values.
        kelm::setDeployment(kelm::DeploymentSettings(d));
        m_http = std::make_unique<kelm::NetworkClient>(&m_nam);
        m_api = std::make_unique<kelm::ApiClient>(m_http.get(), m_backend.publicKeyPem(), m_backend.baseUrl(),
                                                  &m_device);
    }
    // Without this, requests and faults from an earlier test would remain. For example,
    // seen.size() == 1 would then count older requests too.
    void init()
    {
        m_backend.clearLog();
        m_backend.clearFaults();
    }

    void sealedCallRoundTrip()
    {
        QVERIFY(
            m_backend.apiReply("/api/v5/boss-config/all", {{"bosses", QJsonArray{1, 2}}, {"note", "Việt"}}));
        Result r;
        m_api->call("/api/v5/boss-config/all", {{"server", 12}}, true, into(r));
        QCOMPARE(r.calls, 0); // answered later, never inside call
        // QTRY_COMPARE keeps spinning the event loop until the reply has been handled or the
        // timeout passes.
        QTRY_COMPARE(r.calls, 1);
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.error, QString());
        QCOMPARE(r.data, QJsonObject({{"bosses", QJsonArray{1, 2}}, {"note", "Việt"}}));

        // The backend opened the envelope on its own.
        const auto seen = m_backend.httpRequests("/api/v5/boss-config/all");
        QCOMPARE(seen.size(), 1);
        const QJsonObject sealed = seen[0]["sealed"].toObject();
        QVERIFY2(sealed["ok"].toBool(), qPrintable(sealed["error"].toString()));
        QVERIFY(sealed["compact"].toBool());
        // The compact envelope must list its members in exactly this order.
        QCOMPARE(sealed["memberOrder"].toArray(), QJsonArray({"data", "lock", "signature"}));
        // The body {"server": 12} is merged into the standard fields. The name, id and mac come
        // from m_device, and the version and build match standardFields.
        QCOMPARE(sealed["payload"].toObject(), QJsonObject({{"deviceName", "tester"},
                                                            {"deviceId", "machine-guid-1"},
                                                            {"mac", "AA:BB:CC:DD:EE:FF"},
                                                            {"clientVersion", "v5.0.0"},
                                                            {"buildNumber", 153},
                                                            {"server", 12}}));
        QCOMPARE(seen[0]["headers"].toObject()["Content-Type"].toString(),
                 QStringLiteral("application/json"));
    }

    void payloadFields_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QJsonObject>("sent");
        // The standard column decides whether these device fields are merged into the body. When
        // it is true, a body key replaces the standard key of the same name, as deviceName does in
        // "body wins". When it is false, only the body is sent, even if it is empty.
        const QJsonObject std{{"deviceName", "tester"},
                              {"deviceId", "machine-guid-1"},
                              {"mac", "AA:BB:CC:DD:EE:FF"},
                              {"clientVersion", "v5.0.0"},
                              {"buildNumber", 153}};
        QJsonObject overridden = std;
        overridden["deviceName"] = "from body";
        QTest::newRow("body wins") << true << QJsonObject{{"deviceName", "from body"}} << overridden;
        QTest::newRow("body only") << false << QJsonObject{{"user", "u1"}} << QJsonObject{{"user", "u1"}};
        QTest::newRow("empty body only") << false << QJsonObject{} << QJsonObject{};
    }
    void payloadFields()
    {
        QFETCH(bool, standard);
        QFETCH(QJsonObject, body);
        QFETCH(QJsonObject, sent);
        Result r;
        m_api->call("/api/v5/zing/save", body, standard, into(r));
        QTRY_COMPARE(r.calls, 1);
        QVERIFY(r.ok);
        const auto seen = m_backend.httpRequests("/api/v5/zing/save");
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0]["sealed"].toObject()["payload"].toObject(), sent);
        // The backend echoes the payload it opened under "echo", so this shows the reply was
        // decoded back into r.data.
        QCOMPARE(r.data["echo"].toObject(), sent);
    }

    void pathRule_data()
    {
        // Each row is a path the client must refuse. Refused cases include: a prefix other than
        // lowercase "/api/", an empty path, and ".." whether literal, inside a name,
        // percent-encoded in either case, or half encoded.
        QTest::addColumn<QString>("path");
        QTest::newRow("capital prefix") << "/API/v5/zing/save";
        QTest::newRow("no leading slash") << "api/v5/x";
        QTest::newRow("not under api") << "/apix/v5";
        QTest::newRow("double slash") << "//api/x";
        QTest::newRow("dot dot segment") << "/api/../admin";
        QTest::newRow("dots inside a name") << "/api/v5/a..b";
        QTest::newRow("encoded dots") << "/api/%2e%2e/x";
        QTest::newRow("encoded capital dots") << "/api/%2E%2E/x";
        QTest::newRow("half encoded") << "/api/.%2e/x";
        QTest::newRow("empty") << "";
    }
    void pathRule()
    {
        QFETCH(QString, path);
        Result r;
        m_api->call(path, {}, true, into(r));
        QCOMPARE(r.calls, 1); // before call returns
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QStringLiteral("path must start with /api/"));
        QCOMPARE(r.data, QJsonObject());
        // The wait gives a wrongly sent request time to reach the backend's log, so a log size of
        // 0 really means nothing was sent.
        QTest::qWait(50);
        QCOMPARE(m_backend.httpRequests().size(), 0);
    }

    void refusedReplies_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("detail");
        // detail is a regular expression matched after the path in the logged S1004 line. The
        // "unsigned" row parses (ok=1) but is still refused because it is unauthenticated.
        QTest::newRow("bad signature") << "bad-signature"
                                       << "ok=0 authenticated=0 bytes=\\d+ err=Response signature mismatch$";
        QTest::newRow("wrong key")
            << "wrong-key"
            << "ok=0 authenticated=0 bytes=\\d+ err=Response (AES decrypt failed: .+|signature mismatch)$";
        QTest::newRow("cut data") << "cut"
                                  << "ok=0 authenticated=0 bytes=\\d+ err=Response AES decrypt failed: .+$";
        QTest::newRow("unsigned") << "unsigned"
                                  << "ok=1 authenticated=0 bytes=\\d+ err=Unsigned \\(flat\\) response$";
    }
    void refusedReplies()
    {
        QFETCH(QString, fault);
        QFETCH(QString, detail);
        QVERIFY(m_backend.fault(fault, {{"count", 1}}));
        // English is chosen so the error contains "Server error". The language is set back to vi
        // at the end of the test.
        kelm::i18n::setLanguage(QStringLiteral("en"));
        kelmtest::MessageCapture cap;
        Result r;
        m_api->call("/api/v5/zing/save", {{"a", 1}}, false, into(r));
        QTRY_COMPARE(r.calls, 1);
        QVERIFY(!r.ok);
        QCOMPARE(r.data, QJsonObject());
        QVERIFY2(r.error.contains("S1004") && r.error.contains("Server error"), qPrintable(r.error));
        const QString line = cap.find("[#S1004]");
        QVERIFY2(QRegularExpression("^\\[#S1004\\] path=/api/v5/zing/save " + detail).match(line).hasMatch(),
                 qPrintable(line));
        kelm::i18n::setLanguage(QStringLiteral("vi"));
    }

    void httpErrorIsNetworkText()
    {
        // An HTTP 500 must reach the callback as the network's own text. It must not be an S1004
        // error, and no S1004 line may be logged.
        QVERIFY(m_backend.fault("status", {{"count", 1}, {"status", 500}}));
        kelmtest::MessageCapture cap;
        Result r;
        m_api->call("/api/v5/zing/save", {}, true, into(r));
        QTRY_COMPARE(r.calls, 1);
        QVERIFY(!r.ok);
        QVERIFY2(r.error.contains("Internal Server Error"), qPrintable(r.error));
        QVERIFY(!r.error.contains("S1004"));
        QCOMPARE(cap.count("[#S1004]"), 0);
    }

    void emptyCallbackSendsNothing()
    {
        // With an empty callback, call sends no request at all; the 100 ms wait leaves room for
        // one to arrive.
        m_api->call("/api/v5/zing/save", {}, true, {});
        QTest::qWait(100);
        QCOMPARE(m_backend.httpRequests().size(), 0);
    }

    void sealingFailureIsReported()
    {
        // The PEM wraps text that is not a key, so sealing fails. The callback then runs inside
        // call itself, and no request reaches the backend.
        kelm::ApiClient api(m_http.get(), "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n",
                            m_backend.baseUrl(), &m_device);
        Result r;
        api.call("/api/v5/zing/save", {}, true, into(r));
        QCOMPARE(r.calls, 1);
        QVERIFY(!r.ok);
        QVERIFY(!r.error.isEmpty());
        QTest::qWait(50);
        QCOMPARE(m_backend.httpRequests().size(), 0);
    }

    void standardFieldsInOrder()
    {
        // Build 153 and version v5.0.0 are the same values the sealed payloads carried above; the
        // device name comes from m_device.
        const QJsonObject f = m_api->standardFields();
        QCOMPARE(f["buildNumber"].toInt(), 153);
        QCOMPARE(f["clientVersion"].toString(), QStringLiteral("v5.0.0"));
        QCOMPARE(f["deviceName"].toString(), QStringLiteral("tester"));
    }

    void cleanupTestCase()
    {
        // Order matters: the ApiClient uses the NetworkClient, and both talk to the backend, which
        // is stopped last.
        m_api.reset();
        m_http.reset();
        m_backend.stop();
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "test_apiclient.moc"
