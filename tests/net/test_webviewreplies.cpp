/*
 * Loads pages and raw requests through PlatformNetworkManager against a local backend that is
 * started once for the whole test case. One test loads a page with many missing scripts and checks
 * script errors and failure log lines. The other aborts an endless chunked download and checks
 * that the reply finishes once and that the server stopped early.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "net/platformnetworkmanager.h"

#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include <memory>

class TestWebViewReplies : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
    }

    // The engine cancels a missing script as its status arrives; the page
    // still sees every failure, and the scripts that exist still run.
    void failedScriptsStillLoadThePage()
    {
        QByteArray html = "<html><body><script>var failed = 0;</script>";
        // Twenty missing scripts, each counting its error into "failed", before one script that
        // exists.
        for (int i = 0; i < 20; ++i)
            html +=
                "<script src=\"/missing-" + QByteArray::number(i) + ".js\" onerror=\"failed++\"></script>";
        html += "<script src=\"/present.js\"></script></body></html>";
        // "*" matches any method for these routes.
        m_backend.route("*", "/present.js", "var present = 1;", 200, "application/javascript");
        m_backend.route("*", "/scripts", html, 200, "text/html");
        kelmtest::MessageCapture cap;
        kelm::PlatformNetworkManager nam;
        QWebPage page;
        page.setNetworkAccessManager(&nam);
        QSignalSpy loaded(&page, &QWebPage::loadFinished);
        page.mainFrame()->load(QUrl(m_backend.httpBaseUrl() + "/scripts"));
        QVERIFY(loaded.wait(20000));
        QCOMPARE(page.mainFrame()->evaluateJavaScript("failed").toInt(), 20);
        QCOMPARE(page.mainFrame()->evaluateJavaScript("present").toInt(), 1);
        // Polled because the failure log lines may arrive after loadFinished.
        QTRY_COMPARE_WITH_TIMEOUT(cap.count("[webnet] FAIL GET " + m_backend.httpBaseUrl() + "/missing-"), 20,
                                  20000);
    }

    // An aborted transfer ends: the reply finishes once, cancelled, and the
    // server stops sending.
    void abortEndsTheTransfer()
    {
        // 256 MiB, far more than can be read before the abort.
        const qint64 total = 256 * 1024 * 1024;
        QVERIFY(m_backend.fault("chunked", {{"path", "/endless"}, {"count", 1}, {"bytes", total}}));
        kelm::PlatformNetworkManager nam;
        std::unique_ptr<QNetworkReply> r(
            nam.get(QNetworkRequest(QUrl(m_backend.httpBaseUrl() + "/endless"))));
        // The 64 KiB read buffer limits how much is pulled ahead, so the server's sent count
        // reflects when the transfer stopped.
        r->setReadBufferSize(64 * 1024);
        QSignalSpy ready(r.get(), &QNetworkReply::readyRead);
        QSignalSpy finished(r.get(), &QNetworkReply::finished);
        QVERIFY(ready.wait(20000));
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(r->read(16).size() == 16);
        r->abort();
        // finished is emitted within abort, exactly once, and a second abort adds none.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(r->error(), QNetworkReply::OperationCanceledError);
        r->abort();
        QCOMPARE(finished.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.httpRequests("/endless").size(), 1, 20000);
        const qint64 sent = m_backend.httpRequests("/endless").first().value("sent").toVariant().toLongLong();
        // Fewer than 64 MiB (a quarter of the total) may have been sent, so the transfer really
        // ended.
        QVERIFY2(sent < total / 4, qPrintable(QString::number(sent)));
        QCOMPARE(finished.size(), 1);
    }

    void cleanupTestCase() { m_backend.stop(); }
};

QTEST_MAIN(TestWebViewReplies)
#include "test_webviewreplies.moc"
