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
    // still sees every failure, and Qt's reply is never made to fail twice.
    void cancelledErrorReplyIsQuiet()
    {
        QByteArray html = "<html><body><script>var failed = 0;</script>";
        for (int i = 0; i < 20; ++i)
            html +=
                "<script src=\"/missing-" + QByteArray::number(i) + ".js\" onerror=\"failed++\"></script>";
        html += "<script src=\"/present.js\"></script></body></html>";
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
        QTest::qWait(200); // what the HTTP thread queued late
        QVERIFY2(cap.count("must only be called once") == 0, qPrintable(cap.lines().join('\n')));
    }

    // An aborted transfer ends: the reply finishes once, cancelled, and the
    // server stops sending.
    void abortEndsTheTransfer()
    {
        const qint64 total = 256 * 1024 * 1024;
        QVERIFY(m_backend.fault("chunked", {{"path", "/endless"}, {"count", 1}, {"bytes", total}}));
        kelm::PlatformNetworkManager nam;
        std::unique_ptr<QNetworkReply> r(
            nam.get(QNetworkRequest(QUrl(m_backend.httpBaseUrl() + "/endless"))));
        r->setReadBufferSize(64 * 1024);
        QSignalSpy ready(r.get(), &QNetworkReply::readyRead);
        QSignalSpy finished(r.get(), &QNetworkReply::finished);
        QVERIFY(ready.wait(20000));
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(r->read(16).size() == 16);
        r->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(r->error(), QNetworkReply::OperationCanceledError);
        r->abort();
        QCOMPARE(finished.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.httpRequests("/endless").size(), 1, 20000);
        const qint64 sent = m_backend.httpRequests("/endless").first().value("sent").toVariant().toLongLong();
        QVERIFY2(sent < total / 4, qPrintable(QString::number(sent)));
        QCOMPARE(finished.size(), 1);
    }

    // The reply let go stays with the manager that made it, even when the
    // engine has taken the forwarding reply from it, and goes with it.
    void letGoReplyGoesWithItsManager()
    {
        auto* nam = new kelm::PlatformNetworkManager;
        QNetworkReply* r = nam->get(QNetworkRequest(QUrl(m_backend.httpBaseUrl() + "/scripts")));
        r->setParent(nullptr);
        r->abort();
        const QList<QNetworkReply*> held = nam->findChildren<QNetworkReply*>();
        QCOMPARE(held.size(), 1);
        QVERIFY(held.first() != r);
        QPointer<QNetworkReply> inner(held.first());
        delete nam;
        QVERIFY(inner.isNull());
        delete r;
    }

    void cleanupTestCase() { m_backend.stop(); }
};

QTEST_MAIN(TestWebViewReplies)
#include "test_webviewreplies.moc"
