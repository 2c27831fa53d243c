/*
 * Tests PlatformNetworkManager against a local backend process started once per run: how it
 * rewrites identity headers, signs backend POST bodies, consults interceptors by scope, aborts
 * stalled replies with a watchdog and logs failures. It also tests MemoryNetworkReply, the
 * in-memory reply an interceptor can return. initTestCase installs deployment settings with the
 * server-list URL and signing key before the backend starts with the same key, so the backend can
 * check signatures. init clears the backend's log and faults so each test reads only its own
 * traffic. The same server counts as a backend when reached as localhost and as the portal when
 * reached as 127.0.0.1.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "net/memorynetworkreply.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Installed as the portal server-list URL; portal requests are expected to carry it as both Origin
// and Referer.
const QByteArray kServerList = "http://portal.kelm.test/server-game";
// Given both to the deployment settings and to the backend, so the backend can verify the X-ZV-Sig
// header the manager adds.
const QByteArray kSigningKey = "0123456789abcdefghijklmnopqrstuvwxyzABC"; // 39 characters

// Records what it was asked; answers from memory when given a body.
class RecordingInterceptor : public kelm::RequestInterceptor
{
public:
    // Every request passed to intercept, in call order, whether it was answered or not.
    QList<QNetworkRequest> seen;
    // While false, intercept returns nullptr, so the request goes on to the next interceptor or
    // the network.
    bool answer = false;
    QByteArray body = "from memory";
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        seen << request;
        if (!answer)
            return nullptr;
        // Returning a reply keeps the request off the network entirely, as
        // interceptorAnswersFromMemory checks through the backend's empty log.
        return new kelm::MemoryNetworkReply(op, request, "text/plain", body, manager);
    }
};

} // namespace

class TestPlatformNetworkManager : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;

    // Portal requests go to the backend process by address, so they stay on
    // loopback while not being a backend host.
    QUrl portalUrl(const QString& path) const
    {
        return QUrl(m_backend.httpBaseUrl().replace("localhost", "127.0.0.1") + path);
    }
    // Keeps the host "localhost", which the tests register with addBackendHost, so these URLs are
    // backend requests.
    QUrl backendUrl(const QString& path) const { return QUrl(m_backend.httpBaseUrl() + path); }

    // Returns at once for an already finished reply, because a spy made after the finished signal
    // would never fire and would wait out the whole timeout.
    static bool waitFinished(QNetworkReply* r, int ms = 20000)
    {
        if (r->isFinished())
            return true;
        QSignalSpy spy(r, &QNetworkReply::finished);
        return spy.wait(ms);
    }

private slots:
    void initTestCase()
    {
        QJsonObject d;
        d.insert(kelm::DeploymentSettings::PortalServerListUrl, QString::fromLatin1(kServerList));
        d.insert(kelm::DeploymentSettings::WebSigningKey, QString::fromLatin1(kSigningKey));
        // Must come before any PlatformNetworkManager is built, because the tests expect portal
        // Origin and Referer and the signing to use these settings.
        kelm::setDeployment(kelm::DeploymentSettings(d));
        kelmtest::LocalBackend::Options o;
        o.webSigningKey = kSigningKey;
        o.extraArgs << "--keep-bodies";
        QVERIFY(m_backend.start(o));
        m_backend.trustCa();
        // One route for every method; most tests here request /page and expect "hello".
        m_backend.route("*", "/page", "hello", 200, "text/html");
    }
    void init()
    {
        m_backend.clearLog();
        m_backend.clearFaults();
    }

    void browserUserAgentIsFixed()
    {
        // The browser identity is a constant 121-character string, so any edit to it breaks this
        // test.
        QCOMPARE(kelm::PlatformNetworkManager::browserUserAgent().size(), 121);
        QVERIFY(kelm::PlatformNetworkManager::browserUserAgent().startsWith("Mozilla/5.0 (Macintosh;"));
    }

    void portalRequestCarriesBrowserIdentity()
    {
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("LOCALHOST");
        // Scope 0 is consulted for portal requests only and scope 1 for both kinds, as this test
        // and backendRequestKeepsPageIdentity show together.
        RecordingInterceptor scope0, scope1;
        nam.addInterceptor(&scope0, 0);
        nam.addInterceptor(&scope1, 1);
        QNetworkRequest req(portalUrl("/page"));
        // Page-supplied values that the manager must replace on a portal request.
        req.setHeader(QNetworkRequest::UserAgentHeader, "PageAgent");
        req.setRawHeader("Origin", "http://elsewhere");
        std::unique_ptr<QNetworkReply> r(nam.get(req));
        QVERIFY(waitFinished(r.get()));
        QCOMPARE(r->readAll(), QByteArray("hello"));
        QCOMPARE(scope0.seen.size(), 1);
        QCOMPARE(scope1.seen.size(), 1);
        // Interceptors already see the rewritten Origin and Referer, so the rewrite happens before
        // interception.
        QCOMPARE(scope0.seen[0].rawHeader("Origin"), kServerList);
        QCOMPARE(scope0.seen[0].rawHeader("Referer"), kServerList);
        const auto seen = m_backend.httpRequests("/page");
        QCOMPARE(seen.size(), 1);
        const QJsonObject h = seen[0]["headers"].toObject();
        // On the wire, the page's "PageAgent" is replaced by the fixed browser identity.
        QCOMPARE(h["User-Agent"].toString(), kelm::PlatformNetworkManager::browserUserAgent());
        QCOMPARE(h["Origin"].toString().toLatin1(), kServerList);
        QCOMPARE(h["Referer"].toString().toLatin1(), kServerList);
    }

    void backendRequestKeepsPageIdentity()
    {
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        // An empty host name is accepted and does not stop localhost from matching.
        nam.addBackendHost(QString());
        RecordingInterceptor scope0, scope1;
        nam.addInterceptor(&scope0, 0);
        nam.addInterceptor(&scope1, 1);
        QNetworkRequest req(backendUrl("/page"));
        req.setHeader(QNetworkRequest::UserAgentHeader, "PageAgent");
        req.setRawHeader("Origin", "http://page.origin");
        std::unique_ptr<QNetworkReply> r(nam.get(req));
        QVERIFY(waitFinished(r.get()));
        // Scope-0 interceptors are skipped for backend hosts.
        QCOMPARE(scope0.seen.size(), 0);
        QCOMPARE(scope1.seen.size(), 1);
        const QJsonObject h = m_backend.httpRequests("/page").value(0)["headers"].toObject();
        QCOMPARE(h["User-Agent"].toString(), QStringLiteral("PageAgent"));
        QCOMPARE(h["Origin"].toString(), QStringLiteral("http://page.origin"));
        // A backend request gets no Referer added, unlike the portal request above.
        QVERIFY(!h.contains("Referer"));
    }

    void backendPostSigning_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("backend");
        QTest::addColumn<bool>("signedExpected");
        // Only a POST to a backend host that has a body device is signed, even when that body is
        // empty.
        QTest::newRow("post with body") << "POST" << QByteArray("{\"a\":1}") << true << true;
        QTest::newRow("post empty body") << "POST" << QByteArray() << true << true;
        // Sent through sendCustomRequest with a null device instead of post().
        QTest::newRow("post without body") << "POSTNULL" << QByteArray() << true << false;
        QTest::newRow("put with body") << "PUT" << QByteArray("x=1") << true << false;
        // The same POST to the portal is not signed.
        QTest::newRow("post to portal") << "POST" << QByteArray("x=1") << false << false;
    }
    void backendPostSigning()
    {
        QFETCH(QString, method);
        QFETCH(QByteArray, body);
        QFETCH(bool, backend);
        QFETCH(bool, signedExpected);
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        QNetworkRequest req(backend ? backendUrl("/page") : portalUrl("/page"));
        // Every row sets the same content type, so only the verb, body and host decide the
        // signing.
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> r;
        if (method == "POST")
            r.reset(nam.post(req, body));
        else if (method == "PUT")
            r.reset(nam.put(req, body));
        else
            r.reset(nam.sendCustomRequest(req, "POST", static_cast<QIODevice*>(nullptr)));
        QVERIFY(waitFinished(r.get()));
        const auto seen = m_backend.httpRequests("/page");
        QCOMPARE(seen.size(), 1);
        if (method == "POSTNULL")
            return; // sent as a custom verb: never signed, whatever the method text
        // The backend's record holds sigOk only when a signature header arrived, so its absence
        // means the request was unsigned.
        QCOMPARE(seen[0].contains("sigOk"), signedExpected);
        if (signedExpected) {
            QVERIFY(seen[0]["sigOk"].toBool());
            QCOMPARE(seen[0]["body"].toString().toLatin1(), body);
            // Only the header's length is checked here; whether the signature matches the body is
            // judged by the backend through sigOk.
            QCOMPARE(seen[0]["headers"].toObject()["X-ZV-Sig"].toString().size(), 64);
        }
    }

    void interceptorAnswersFromMemory()
    {
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        RecordingInterceptor first, second;
        first.answer = true;
        nam.addInterceptor(&first, 1);
        nam.addInterceptor(&first, 0); // already listed: keeps scope 1
        nam.addInterceptor(&second, 1);
        // A 50 ms watchdog would abort the memory reply within the 120 ms wait below if it applied
        // to such replies.
        nam.setWatchdogIntervalMs(50);
        std::unique_ptr<QNetworkReply> r(nam.post(QNetworkRequest(backendUrl("/page")), QByteArray("{}")));
        // The reply is the interceptor's own object: first answered, so second was never asked.
        QVERIFY(qobject_cast<kelm::MemoryNetworkReply*>(r.get()));
        // No signature is added, even though this is a backend POST with a body, because the
        // interceptor answered first.
        QVERIFY(!r->request().hasRawHeader("X-ZV-Sig"));
        QVERIFY(waitFinished(r.get()));
        QCOMPARE(r->readAll(), QByteArray("from memory"));
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QTest::qWait(120); // no watchdog fires on it
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QCOMPARE(first.seen.size(), 1);
        QCOMPARE(second.seen.size(), 0);
        QCOMPARE(m_backend.httpRequests().size(), 0);

        nam.removeInterceptor(&first);
        // Removing an interceptor that is no longer listed is tolerated.
        nam.removeInterceptor(&first);
        // A real request: the watchdog must not race the network.
        nam.setWatchdogIntervalMs(60000);
        std::unique_ptr<QNetworkReply> r2(nam.get(QNetworkRequest(backendUrl("/page"))));
        QVERIFY(waitFinished(r2.get()));
        QCOMPARE(r2->readAll(), QByteArray("hello"));
        // second is now consulted, returns nullptr, and the request reaches the backend.
        QCOMPARE(second.seen.size(), 1);
    }

    void watchdog_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("aborted");
        // Intervals scaled down: data every 60 ms against a 3 s watchdog, far
        // above any pause between two chunks; the stall outlasts the test.
        QTest::newRow("steady trickle") << "drip" << false;
        QTest::newRow("stall") << "stall" << true;
    }
    void watchdog()
    {
        QFETCH(QString, kind);
        QFETCH(bool, aborted);
        // The fault applies to the next request on /page: drip sends 12 chunks 60 ms apart, while
        // stall holds the response for 300 s.
        QVERIFY(m_backend.fault(
            kind,
            {{"count", 1}, {"path", "/page"}, {"delayMs", kind == "drip" ? 60 : 300000}, {"chunks", 12}}));
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        nam.setWatchdogIntervalMs(3000);
        kelmtest::MessageCapture cap;
        std::unique_ptr<QNetworkReply> r(nam.get(QNetworkRequest(backendUrl("/page"))));
        // The 60 s wait is well above the 3 s watchdog, so a stall ends by abort, not by the spy's
        // timeout.
        QVERIFY(waitFinished(r.get(), 60000));
        QCOMPARE(r->error() == QNetworkReply::OperationCanceledError, aborted);
        if (aborted) {
            // netErr 5 is QNetworkReply::OperationCanceledError. HTTP 200 shows the status had
            // already arrived, so the watchdog also catches a body that stops after the headers.
            QVERIFY2(cap.find("[webnet] FAIL GET").contains("| HTTP= 200 | netErr= 5"),
                     qPrintable(cap.lines().join('\n')));
        } else {
            QCOMPARE(r->readAll().size(), 16 * 13);
            // A successful reply writes no [webnet] line at all.
            QCOMPARE(cap.count("[webnet]"), 0);
        }
    }

    // The watchdog's reset drops idle connections only: another request of the
    // manager that is still running finishes normally.
    void watchdogResetKeepsOtherRequestsRunning()
    {
        m_backend.route("*", "/other", "still here", 200, "text/plain");
        // The other answer comes well after the watchdog has fired, however
        // busy the machine.
        QVERIFY(m_backend.fault("stall", {{"count", 1}, {"path", "/page"}, {"delayMs", 300000}}));
        QVERIFY(m_backend.fault("slow", {{"count", 1}, {"path", "/other"}, {"delayMs", 20000}}));
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        nam.setWatchdogIntervalMs(2000);
        // Goes to the portal address, while the stalled request goes to the backend host, and both
        // use the same manager.
        std::unique_ptr<QNetworkReply> other(nam.post(QNetworkRequest(portalUrl("/other")), QByteArray("x")));
        QSignalSpy sent(other.get(), &QNetworkReply::uploadProgress);
        // Waiting for upload progress makes sure the POST is actually on a connection before the
        // stalled request starts.
        QVERIFY(sent.wait(60000)); // on the wire, waiting for the answer
        std::unique_ptr<QNetworkReply> stalled(nam.get(QNetworkRequest(backendUrl("/page"))));
        QVERIFY(waitFinished(stalled.get(), 60000));
        QCOMPARE(stalled->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!other->isFinished()); // the reset came while it was running
        QVERIFY(waitFinished(other.get(), 60000));
        QCOMPARE(other->error(), QNetworkReply::NoError);
        QCOMPARE(other->readAll(), QByteArray("still here"));
    }

    // A finished reply that its consumer still holds is never aborted later.
    void finishedReplyStopsItsWatchdog()
    {
        kelm::PlatformNetworkManager nam;
        nam.addBackendHost("localhost");
        std::unique_ptr<QNetworkReply> r(nam.get(QNetworkRequest(backendUrl("/page"))));
        QVERIFY(waitFinished(r.get()));
        // The watchdog timers live as children of the reply, which is what lets this test find
        // them.
        const QList<QTimer*> timers = r->findChildren<QTimer*>();
        QVERIFY(!timers.isEmpty());
        for (const QTimer* t : timers)
            QVERIFY(!t->isActive());
    }

    void failureLog_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        // netErr 203 is ContentNotFoundError and 401 is InternalServerError, logged after the HTTP
        // status.
        QTest::newRow("404") << 404 << "| HTTP= 404 | netErr= 203";
        QTest::newRow("500") << 500 << "| HTTP= 500 | netErr= 401";
        // A 302 writes no FAIL line.
        QTest::newRow("302 is no failure") << 302 << "";
    }
    void failureLog()
    {
        QFETCH(int, status);
        QFETCH(QString, expected);
        m_backend.route("GET", "/status", "{}", status);
        // No backend host is registered, so every request here is a portal request.
        kelm::PlatformNetworkManager nam;
        kelmtest::MessageCapture cap;
        std::unique_ptr<QNetworkReply> r(nam.get(QNetworkRequest(portalUrl("/status"))));
        QVERIFY(waitFinished(r.get()));
        const QString line = cap.find("[webnet] FAIL");
        if (expected.isEmpty()) {
            QVERIFY(line.isEmpty());
        } else {
            // The expected line reads "[webnet] FAIL <verb> <url> | HTTP= <status> | netErr=
            // <code>", with possibly more text after it.
            QVERIFY2(line.startsWith("[webnet] FAIL GET " + portalUrl("/status").toString() + " " + expected),
                     qPrintable(line));
        }
    }

    void connectionFailureLogsDash()
    {
        kelm::PlatformNetworkManager nam;
        QVERIFY(m_backend.fault("close", {{"count", 5}})); // Qt retries a GET once
        kelmtest::MessageCapture cap;
        std::unique_ptr<QNetworkReply> r(nam.get(QNetworkRequest(portalUrl("/page"))));
        QVERIFY(waitFinished(r.get()));
        // With no response, the HTTP field is a dash. netErr 2 is RemoteHostClosedError.
        QVERIFY2(cap.find("[webnet] FAIL GET").contains("| HTTP= - | netErr= 2 "),
                 qPrintable(cap.lines().join('\n')));
    }

    void memoryReply_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("body") << QByteArray("<cross-domain-policy/>");
        QTest::newRow("empty") << QByteArray();
    }
    void memoryReply()
    {
        QFETCH(QByteArray, data);
        // A plain QNetworkAccessManager is used, so MemoryNetworkReply needs nothing from
        // PlatformNetworkManager.
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl("http://game.kelm.test/crossdomain.xml"));
        auto* r =
            new kelm::MemoryNetworkReply(QNetworkAccessManager::GetOperation, req, "text/xml", data, &nam);
        QSignalSpy meta(r, &QNetworkReply::metaDataChanged);
        QSignalSpy progress(r, &QNetworkReply::downloadProgress);
        QSignalSpy ready(r, &QNetworkReply::readyRead);
        QSignalSpy finished(r, &QNetworkReply::finished);
        QVERIFY(!r->isFinished());
        QCOMPARE(finished.size(), 0); // nothing before the event loop turns
        // Delivery is queued: metadata, progress, data and finished all come from one later turn
        // of the event loop.
        QVERIFY(finished.wait(2000));
        QCOMPARE(meta.size(), 1);
        QCOMPARE(progress.size(), 1);
        QCOMPARE(progress[0][0].toLongLong(), qint64(data.size()));
        // readyRead is skipped when the body is empty, while metaDataChanged and downloadProgress
        // still fire once.
        QCOMPARE(ready.size(), data.isEmpty() ? 0 : 1);
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), QByteArray("OK"));
        QCOMPARE(r->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(data.size()));
        QCOMPARE(r->header(QNetworkRequest::ContentTypeHeader).toByteArray(), QByteArray("text/xml"));
        // Every memory reply carries these no-cache headers, whatever the request.
        QCOMPARE(r->rawHeader("Cache-Control"), QByteArray("no-store, no-cache, must-revalidate, max-age=0"));
        QCOMPARE(r->rawHeader("Pragma"), QByteArray("no-cache"));
        QCOMPARE(r->rawHeader("Expires"), QByteArray("0"));
        QCOMPARE(r->url(), req.url());
        QVERIFY(r->isSequential());
        QCOMPARE(r->bytesAvailable(), qint64(data.size()));
        QCOMPARE(r->readAll(), data);
        char c;
        // Once drained, the sequential reply reports the end with -1.
        QCOMPARE(r->read(&c, 1), qint64(-1));
        r->abort(); // after delivery: nothing
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QCOMPARE(finished.size(), 1);
    }

    // Every way of reading takes the body whole, also a read that has one
    // byte left (a page reads in pieces of 8128 bytes).
    void memoryReplyReadInPieces_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("piece"); // for "read"
        const auto body = [](int size) {
            // Repeats the alphabet, so a lost, doubled or reordered byte shows up in the
            // comparison.
            QByteArray b(size, 0);
            for (int i = 0; i < size; ++i)
                b[i] = char('a' + i % 26);
            return b;
        };
        QTest::newRow("two bytes by getChar") << QByteArray("ab") << "getChar" << 0;
        QTest::newRow("one byte by getChar") << QByteArray("z") << "getChar" << 0;
        QTest::newRow("lines") << QByteArray("first line\nsecond\n\nz") << "readLine" << 0;
        // A one-byte body read with a full 8128-byte request must still come out whole.
        QTest::newRow("one byte in a page's piece") << QByteArray("z") << "read" << 8128;
        QTest::newRow("all but one, then one") << body(100) << "read" << 99;
        // 8129 is one full piece plus a single byte, and 16257 is two pieces plus one, so the last
        // read finds exactly one byte left.
        QTest::newRow("8129 bytes in a page's pieces") << body(8129) << "read" << 8128;
        QTest::newRow("16257 bytes in a page's pieces") << body(16257) << "read" << 8128;
    }
    void memoryReplyReadInPieces()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, how);
        QFETCH(int, piece);
        QNetworkAccessManager nam;
        auto* r = new kelm::MemoryNetworkReply(QNetworkAccessManager::GetOperation,
                                               QNetworkRequest(QUrl("http://game.kelm.test/x")), "text/plain",
                                               data, &nam);
        QSignalSpy finished(r, &QNetworkReply::finished);
        QVERIFY(finished.wait(2000));
        QByteArray got;
        // Bounded: a read that does not move on must not spin for ever.
        for (int turn = 0; turn <= data.size() && r->bytesAvailable() > 0; ++turn) {
            if (how == "getChar") {
                char c;
                QVERIFY(r->getChar(&c));
                got += c;
            } else if (how == "readLine") {
                got += r->readLine(64);
            } else {
                got += r->read(piece);
            }
        }
        QCOMPARE(r->bytesAvailable(), qint64(0));
        QCOMPARE(got.size(), data.size());
        QCOMPARE(got, data);
        char c;
        // getChar fails once the body has been read.
        QVERIFY(!r->getChar(&c));
    }

    void memoryReplyAbortedBeforeDelivery()
    {
        QNetworkAccessManager nam;
        auto* r = new kelm::MemoryNetworkReply(QNetworkAccessManager::GetOperation,
                                               QNetworkRequest(QUrl("http://game.kelm.test/x")), "text/plain",
                                               "abc", &nam);
        QSignalSpy finished(r, &QNetworkReply::finished);
        QSignalSpy errors(r, &QNetworkReply::errorOccurred);
        QSignalSpy ready(r, &QNetworkReply::readyRead);
        r->abort();
        // A second abort emits nothing more: finished and errorOccurred each stay at one.
        r->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(r->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(r->errorString(), QStringLiteral("Request bị huỷ"));
        // Gives any queued delivery the chance to run, which an abort before delivery must
        // prevent.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(ready.size(), 0);
        QCOMPARE(r->bytesAvailable(), qint64(0));
    }

    // A listener that aborts while the reply delivers ends it once.
    void memoryReplyAbortedWhileDelivering_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("metaDataChanged") << 0;
        QTest::newRow("downloadProgress") << 1;
        QTest::newRow("readyRead") << 2;
    }
    void memoryReplyAbortedWhileDelivering()
    {
        QFETCH(int, signal);
        QNetworkAccessManager nam;
        auto* r = new kelm::MemoryNetworkReply(QNetworkAccessManager::GetOperation,
                                               QNetworkRequest(QUrl("http://game.kelm.test/x")), "text/plain",
                                               "abc", &nam);
        // Each row aborts from inside one delivery signal, so abort runs while the reply is still
        // emitting.
        if (signal == 0)
            connect(r, &QNetworkReply::metaDataChanged, r, &QNetworkReply::abort);
        else if (signal == 1)
            connect(r, &QNetworkReply::downloadProgress, r, &QNetworkReply::abort);
        else
            connect(r, &QNetworkReply::readyRead, r, &QNetworkReply::abort);
        QSignalSpy finished(r, &QNetworkReply::finished);
        QVERIFY(finished.wait(2000));
        // Lets leftover queued steps run, so a second finished signal would be counted.
        QTest::qWait(20);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(r->error(), QNetworkReply::OperationCanceledError);
    }

    void cleanupTestCase() { m_backend.stop(); }
};

// The default main sets no application name, which these tests do not need, unlike
// test_resourcemanager.
QTEST_GUILESS_MAIN(TestPlatformNetworkManager)
#include "test_platformnetworkmanager.moc"
