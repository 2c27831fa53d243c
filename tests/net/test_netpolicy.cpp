/*
 * Tests the network policy helpers against a local TLS backend. `initTestCase` must run first: it
 * installs the TLS policy, starts the backend, trusts its CA and adds the `/ping` route. Every
 * later test relies on that setup. The SSL-error log limit is shared by the whole process, so
 * lines written by earlier emissions count toward it.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "net/netpolicy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QtTest>

class TestNetPolicy : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;

    // Starts the request and blocks for up to 20 s on `finished`. The `isFinished` check avoids
    // waiting for a signal that has already fired. On timeout the reply comes back unfinished, and
    // the caller always deletes it.
    QNetworkReply* get(QNetworkAccessManager& nam, const QNetworkRequest& req)
    {
        QNetworkReply* r = nam.get(req);
        QSignalSpy done(r, &QNetworkReply::finished);
        if (!r->isFinished())
            done.wait(20000);
        return r;
    }

private slots:
    void initTestCase()
    {
        // The capture is created before `installTlsPolicy` so it sees the OpenSSL report. The RNG
        // line must appear exactly once, and the default configuration afterwards must verify
        // peers.
        kelmtest::MessageCapture cap;
        kelm::netpolicy::installTlsPolicy();
        QCOMPARE(QSslConfiguration::defaultConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
        const QString report = cap.find(QStringLiteral("[tls] openssl runtime="));
        QVERIFY2(report.contains(QStringLiteral("| build=")) &&
                     report.endsWith(QStringLiteral("| supportsSsl= YES")),
                 qPrintable(report));
        QCOMPARE(cap.count(QStringLiteral("[tls] RNG cua OpenSSL: OK")), 1);
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        m_backend.route("GET", "/ping", "pong", 200, "text/plain");
    }

    void forceAccessibleInstallsOnce()
    {
        QNetworkAccessManager nam;
        // Repeated calls and a null manager must leave exactly one handler installed. The single
        // log line counted below proves this, since a second handler would double it.
        kelm::netpolicy::forceAccessible(&nam);
        kelm::netpolicy::forceAccessible(&nam);
        kelm::netpolicy::forceAccessible(nullptr);
        QVERIFY(nam.property("kxBearerForced").toBool());
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QCOMPARE(nam.networkAccessible(), QNetworkAccessManager::Accessible);
        kelmtest::MessageCapture cap;
        // Only the `NotAccessible` report writes a line and forces `Accessible` back. The
        // `UnknownAccessibility` and `Accessible` reports that follow add nothing, so the total
        // stays at 1.
        emit nam.networkAccessibleChanged(QNetworkAccessManager::NotAccessible);
        QCOMPARE(cap.count(QStringLiteral("[bearer] Qt bao NotAccessible -> ep lai Accessible")), 1);
        QCOMPARE(nam.networkAccessible(), QNetworkAccessManager::Accessible);
        emit nam.networkAccessibleChanged(QNetworkAccessManager::UnknownAccessibility);
        emit nam.networkAccessibleChanged(QNetworkAccessManager::Accessible);
        QCOMPARE(cap.lines().size(), 1);
        QT_WARNING_POP
    }

    void certificateChecks_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("verifyName");
        QTest::addColumn<bool>("untrusted");
        QTest::addColumn<bool>("ok");
        // An IP host passes only when `peerVerifyName` names a host the certificate covers. The
        // Host header is set to the same name.
        QTest::newRow("by name") << "localhost"
                                 << "" << false << true;
        QTest::newRow("address with verify name") << "127.0.0.1"
                                                  << "localhost" << false << true;
        QTest::newRow("address without verify name") << "127.0.0.1"
                                                     << "" << false << false;
        QTest::newRow("address with wrong name") << "127.0.0.1"
                                                 << "other.example" << false << false;
        QTest::newRow("untrusted certificate") << "localhost"
                                               << "" << true << false;
    }
    void certificateChecks()
    {
        QFETCH(QString, host);
        QFETCH(QString, verifyName);
        QFETCH(bool, untrusted);
        QFETCH(bool, ok);
        // The fault is armed with a count of 1 so that only this row's request meets the untrusted
        // certificate.
        if (untrusted)
            QVERIFY(m_backend.fault("tls-untrusted", {{"count", 1}}));
        QNetworkAccessManager nam;
        QUrl url(m_backend.baseUrl() + "/ping");
        url.setHost(host);
        QNetworkRequest req(url);
        if (!verifyName.isEmpty()) {
            req.setPeerVerifyName(verifyName);
            req.setRawHeader("Host", verifyName.toLatin1());
        }
        QNetworkReply* r = get(nam, req);
        QCOMPARE(r->error() == QNetworkReply::NoError, ok);
        if (ok)
            QCOMPARE(r->readAll(), QByteArray("pong"));
        else
            QCOMPARE(r->error(), QNetworkReply::SslHandshakeFailedError);
        delete r;
    }

    // Process-wide counter: the first 20 reports are logged, the rest are
    // silent, and every one of the requests still fails.
    void sslErrorLogStopsAfterTwenty()
    {
        QNetworkAccessManager nam;
        kelm::netpolicy::attachSslErrorLog(&nam);
        kelm::netpolicy::attachSslErrorLog(nullptr);
        kelmtest::MessageCapture cap;
        // An empty error list still makes a line.
        QNetworkReply* dummy = get(nam, QNetworkRequest(QUrl(m_backend.httpBaseUrl() + "/ping")));
        emit nam.sslErrors(dummy, {});
        QCOMPARE(cap.find("[tls] sslErrors"),
                 QStringLiteral("[tls] sslErrors | %1 | ").arg(dummy->url().toString()));
        delete dummy;

        // The empty-list line already used one of the 20 slots. The 21 failures add 19 more lines,
        // so there are 20 lines in total, and `lines[0]` is the dummy line. `lines[19]` carries
        // the closing marker, while `lines[18]` is still an ordinary report. Every request fails
        // regardless of whether it was logged.
        QVERIFY(m_backend.fault("tls-untrusted", {{"count", 21}}));
        for (int i = 0; i < 21; ++i) {
            QNetworkRequest req(m_backend.url("/ping"));
            QNetworkReply* r = get(nam, req);
            QCOMPARE(r->error(), QNetworkReply::SslHandshakeFailedError);
            delete r;
        }
        const QStringList lines = cap.lines().filter("[tls] sslErrors");
        QCOMPARE(lines.size(), 20);
        QVERIFY(lines[1].contains(QRegularExpression("\\| https://localhost:\\d+/ping \\| #\\d+ ")));
        QVERIFY(lines.last().endsWith(QStringLiteral("| (het tran log sslErrors)")));
        QVERIFY(!lines[18].contains(QStringLiteral("het tran")));
    }

    // Stops the backend that every test has shared since `initTestCase`.
    void cleanupTestCase() { m_backend.stop(); }
};

QTEST_GUILESS_MAIN(TestNetPolicy)
#include "test_netpolicy.moc"
