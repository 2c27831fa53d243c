/*
 * Drives GameEntryResolver against a local HTTP fixture portal, checking its static HTML scanners
 * and full resolutions from a start page to a Loading.swf address. A resolution follows iframes
 * page by page and ends with one of the resolved, failed or needsRelogin signals. run() starts it,
 * waits for that signal, then waits a little longer to catch any second outcome. initTestCase
 * registers one small site per scenario under its own path prefix, and init() clears faults and
 * the request log so each test sees only its own fetches.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "game/gameentryresolver.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

using kelm::GameEntryResolver;

class TestGameEntryResolver : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    QString m_base; // the fixture portal, plain http on loopback
    QNetworkAccessManager m_nam;

    QByteArray iframePage(const QStringList& sources)
    {
        // Sources are written as given, so relative ones resolve against the page that serves
        // them.
        QByteArray html = "<html><body>";
        for (const QString& s : sources)
            html += "<iframe width=1 src=\"" + s.toUtf8() + "\"></iframe>";
        return html + "</body></html>";
    }

    struct Outcome
    {
        QString kind; // resolved, failed, relogin
        QString value;
        // Text of every step signal, in emission order.
        QStringList steps;
    };

    Outcome run(GameEntryResolver& r, const QString& path)
    {
        QSignalSpy resolved(&r, &GameEntryResolver::resolved);
        QSignalSpy failed(&r, &GameEntryResolver::failed);
        QSignalSpy relogin(&r, &GameEntryResolver::needsRelogin);
        QSignalSpy steps(&r, &GameEntryResolver::step);
        r.start(QUrl(m_base + path));
        // The wait runs in a void lambda because QTRY_VERIFY_WITH_TIMEOUT returns from its
        // enclosing function on failure, which a function returning Outcome cannot do.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(resolved.count() + failed.count() + relogin.count() > 0, 20000); }();
        QTest::qWait(50); // nothing more may follow
        Outcome o;
        // Any count but one is reported as "several", which matches no expected kind: zero after a
        // timeout, or two when a second outcome follows.
        if (resolved.count() + failed.count() + relogin.count() != 1)
            o.kind = "several";
        else if (!resolved.isEmpty())
            o = {"resolved", resolved.first().first().toUrl().toString(), {}};
        else if (!failed.isEmpty())
            o = {"failed", failed.first().first().toString(), {}};
        else
            o = {"relogin", QString(), {}};
        for (const auto& s : steps)
            o.steps << s.first().toString();
        return o;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_base = m_backend.httpBaseUrl();
        QVERIFY(m_base.startsWith("http://"));
        // The login-game address points at the fixture, so a redirect there counts as needing a
        // new login.
        kelm::setDeployment(
            kelm::DeploymentSettings(QJsonObject{{"portalLoginGameUrl", m_base + "/login-game"}}));
        // The fixture portal: one small site per resolution.
        const QByteArray loader = "<embed src=\"/cdn/Loading.swf?v=%1\">";
        // r1: the javascript: iframe is skipped, and frame holds the loader.
        QVERIFY(m_backend.page("/r1/play", iframePage({"frame", "javascript:x()"})));
        QVERIFY(m_backend.page("/r1/frame", QByteArray(loader).replace("%1", "1")));
        QVERIFY(m_backend.page("/r2/play", "", 302, {{"Location", m_base + "/login-game?back=x"}}));
        QVERIFY(m_backend.page("/login-game", "<html>login</html>"));
        // r3: nine iframes, none holding a loader.
        QStringList nine;
        for (int i = 1; i <= 9; ++i) {
            nine << QString("f%1").arg(i);
            QVERIFY(m_backend.page(QString("/r3/f%1").arg(i), "<html>nothing</html>"));
        }
        QVERIFY(m_backend.page("/r3/play", iframePage(nine)));
        // r4: d0 to d4 form a chain, each page's only iframe leading one level deeper.
        for (int i = 0; i < 5; ++i)
            QVERIFY(m_backend.page(QString("/r4/d%1").arg(i), iframePage({QString("d%1").arg(i + 1)})));
        QVERIFY(m_backend.page("/r5/play", iframePage({"loop", "ok"})));
        QVERIFY(m_backend.page("/r5/loop", "", 302, {{"Location", m_base + "/r5/loop"}}));
        QVERIFY(m_backend.page("/r5/ok", QByteArray(loader).replace("%1", "5")));
        // r6: the loader appears only after 4 MiB of spaces.
        QVERIFY(m_backend.page("/r6/play",
                               QByteArray(4 * 1024 * 1024, ' ') + QByteArray(loader).replace("%1", "6")));
        // r8 and r10: error statuses whose body starts with a loader and then runs past 5 MiB.
        QVERIFY(m_backend.page(
            "/r8/play", QByteArray(loader).replace("%1", "8") + QByteArray(5 * 1024 * 1024, ' '), 404));
        QVERIFY(m_backend.page(
            "/r10/play", QByteArray(loader).replace("%1", "10") + QByteArray(5 * 1024 * 1024, ' '), 400));
        QVERIFY(m_backend.page("/r9/play", QByteArray(loader).replace("%1", "9")));
        // r7: the first iframe answers 404 with its own loader reference, and the second holds the
        // real one.
        QVERIFY(m_backend.page("/r7/play", iframePage({"missing", "ok"})));
        QVERIFY(m_backend.page("/r7/missing", "<embed src='Loading.swf?no'>", 404));
        QVERIFY(m_backend.page("/r7/ok", QByteArray(loader).replace("%1", "7")));
    }

    void init()
    {
        m_backend.clearFaults();
        m_backend.clearLog();
    }

    void loaderReference_data()
    {
        QTest::addColumn<QByteArray>("html");
        QTest::addColumn<QString>("expected");
        // Among several references the one with a query string wins, even when a plain one comes
        // first.
        QTest::newRow("query wins over earlier plain")
            << QByteArray("<embed src='http://cdn.test/g/Loading.swf'><script>var u = "
                          "\"http://cdn.test/g/Loading.swf?v=7\";</script>")
            << "http://cdn.test/g/Loading.swf?v=7";
        QTest::newRow("plain only") << QByteArray("<embed src='http://cdn.test/g/Loading.swf'>")
                                    << "http://cdn.test/g/Loading.swf";
        QTest::newRow("entity ampersand")
            << QByteArray("<param value=\"http://cdn.test/Loading.swf?a=1&amp;b=2&#38;c=3\">")
            << "http://cdn.test/Loading.swf?a=1&b=2&c=3";
        // A relative reference resolves against the page's directory, and the file name matches in
        // any case.
        QTest::newRow("relative") << QByteArray("x = 'swf/loading.SWF?s=3';")
                                  << "http://portal.test/play/swf/loading.SWF?s=3";
        QTest::newRow("other schemes skipped")
            << QByteArray(
                   "'data:text/plain,Loading.swf?x' 'file:///c/Loading.swf?y' \"https://c.test/Loading.swf\"")
            << "https://c.test/Loading.swf";
        // Only quoted references count: unquoted or empty HTML gives an empty URL.
        QTest::newRow("unquoted") << QByteArray("<embed src=Loading.swf?x=1>") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void loaderReference()
    {
        QFETCH(QByteArray, html);
        QFETCH(QString, expected);
        QCOMPARE(
            GameEntryResolver::findLoaderUrl(html, QUrl("http://portal.test/play/index.html")).toString(),
            expected);
    }

    void iframes()
    {
        // Tags and attributes match in any case, frame counts like iframe, and a newline may
        // separate them. javascript:, about:, ftp and empty sources are dropped, relative ones
        // resolve against /dir/, entities are decoded, and the repeated /one is kept twice.
        const QByteArray html =
            "<IFRAME id=a SRC='/one'></iframe><iframe src=\"javascript:void(0)\"></iframe>"
            "<iframe src='About:blank'></iframe><frame\nsrc=\"two?a=1&amp;b=2\">"
            "<iframe src='ftp://x.test/f'></iframe><iframe src=''></iframe>"
            "<iframe src=\"/one\"></iframe>";
        QList<QUrl> got = GameEntryResolver::findIframes(html, QUrl("https://p.test/dir/page"));
        QCOMPARE(got, (QList<QUrl>{QUrl("https://p.test/one"), QUrl("https://p.test/dir/two?a=1&b=2"),
                                   QUrl("https://p.test/one")}));
    }

    void resolution_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("fetched");
        // Every failing row expects this same catalog message.
        const QString g1006 = kelm::ErrorCatalog::userMessage("G1006");
        QTest::newRow("play page, iframe, loader")
            << "/r1/play"
            << "resolved"
            << "/cdn/Loading.swf?v=1" << QStringList{"/r1/play", "/r1/frame"};
        QTest::newRow("redirect to login-game") << "/r2/play"
                                                << "relogin"
                                                << "" << QStringList{"/r2/play", "/login-game"};
        // Naming the login page in its query does not make a page the login page.
        QTest::newRow("login address in the query") << "/r9/play?back=" + m_base + "/login-game"
                                                    << "resolved"
                                                    << "/cdn/Loading.swf?v=9" << QStringList{"/r9/play"};
        // The play page plus seven frames, eight fetches in all, before the limit ends the search.
        QTest::newRow("nine iframes: page limit")
            << "/r3/play"
            << "failed" << g1006
            << QStringList{"/r3/play", "/r3/f1", "/r3/f2", "/r3/f3", "/r3/f4", "/r3/f5", "/r3/f6", "/r3/f7"};
        // Four levels counting the start page are fetched; d4 is never requested.
        QTest::newRow("depth limit") << "/r4/d0"
                                     << "failed" << g1006
                                     << QStringList{"/r4/d0", "/r4/d1", "/r4/d2", "/r4/d3"};
        QTest::newRow("redirect loop, then next iframe")
            << "/r5/play"
            << "resolved"
            << "/cdn/Loading.swf?v=5" << QStringList{"/r5/play", "/r5/ok"};
        QTest::newRow("loader past 4 MiB") << "/r6/play"
                                           << "failed" << g1006 << QStringList{"/r6/play"};
        // Although these bodies begin with a loader, the run fails after that single fetch.
        QTest::newRow("error page past 4 MiB") << "/r8/play"
                                               << "failed" << g1006 << QStringList{"/r8/play"};
        QTest::newRow("status 400 past 4 MiB") << "/r10/play"
                                               << "failed" << g1006 << QStringList{"/r10/play"};
        // The 404 page is fetched and counted, but its loader reference is not taken.
        QTest::newRow("error page counts, search goes on")
            << "/r7/play"
            << "resolved"
            << "/cdn/Loading.swf?v=7" << QStringList{"/r7/play", "/r7/missing", "/r7/ok"};
    }
    void resolution()
    {
        QFETCH(QString, start);
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QFETCH(QStringList, fetched);
        m_backend.clearLog();

        GameEntryResolver r(&m_nam);
        kelmtest::MessageCapture log;
        const Outcome o = run(r, start);
        QCOMPARE(o.kind, kind);
        // The fixture's loader paths are root-relative, so a resolved value is compared with the
        // backend base prepended.
        QCOMPARE(o.value, kind == "resolved" ? m_base + value : value);
        QStringList paths;
        // Every hop of the self-redirect at /r5/loop is left out of the comparison. Every request
        // must send a User-Agent containing Mozilla.
        for (const QJsonObject& req : m_backend.httpRequests()) {
            if (req.value("path").toString() != "/r5/loop")
                paths << req.value("path").toString();
            QVERIFY(req.value("headers").toObject().value("User-Agent").toString().contains("Mozilla"));
        }
        QCOMPARE(paths, fetched);
        QCOMPARE(o.steps.first(), "bắt đầu: " + m_base + start);
        // Failure and relogin each log their error code exactly once; a resolution's last step
        // names the loader.
        if (kind == "failed")
            QCOMPARE(log.count("G1006"), 1);
        if (kind == "relogin")
            QCOMPARE(log.count("Z1003"), 1);
        if (kind == "resolved")
            QCOMPARE(o.steps.last(), "tìm thấy loader: " + m_base + value);
        QVERIFY(!r.isRunning());
    }

    void timedOutPageIsSkipped()
    {
        QVERIFY(m_backend.page("/t/play", iframePage({"slow", "ok"})));
        QVERIFY(m_backend.page("/t/ok", "<embed src=\"/cdn/Loading.swf?v=t\">"));
        // /t/slow answers only after 3 s against a 200 ms timeout, so it yields one load-error
        // step and the search moves on to ok.
        QVERIFY(m_backend.fault("hang", {{"path", "/t/slow"}, {"delayMs", 3000}}));
        GameEntryResolver r(&m_nam);
        r.setRequestTimeout(200);
        const Outcome o = run(r, "/t/play");
        QCOMPARE(o.kind, QStringLiteral("resolved"));
        QVERIFY(
            o.steps.filter(QRegularExpression("^lỗi tải " + QRegularExpression::escape(m_base) + "/t/slow: "))
                .size() == 1);
    }

    void endlessPageIsReadToTheLimit()
    {
        // A page that never ends is searched in its first 4 MiB, and no more
        // of it is fetched than the read buffers hold.
        const qint64 limit = 4 * 1024 * 1024;
        // One chunked response of 256 MiB with the loader at its head.
        QVERIFY(m_backend.fault("chunked", {{"path", "/e/play"},
                                            {"count", 1},
                                            {"bytes", 256 * 1024 * 1024},
                                            {"head", "<embed src=\"/cdn/Loading.swf?v=e\">"}}));
        GameEntryResolver r(&m_nam);
        const Outcome o = run(r, "/e/play");
        QCOMPARE(o.kind, QStringLiteral("resolved"));
        QCOMPARE(o.value, m_base + "/cdn/Loading.swf?v=e");
        // The load step must report exactly 4194304 bytes read from the start page.
        QVERIFY(o.steps.contains(
            QStringLiteral("tải xong %1 (%2 bytes, tầng 0)").arg(m_base + "/e/play").arg(limit)));
        // Once the backend has recorded the request, it must have sent at least the 4 MiB read but
        // under 64 MiB, far short of the 256 MiB on offer.
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.httpRequests("/e/play").size(), 1, 20000);
        const qint64 sent = m_backend.httpRequests("/e/play").first().value("sent").toVariant().toLongLong();
        QVERIFY2(sent >= limit && sent < 16 * limit, qPrintable(QString::number(sent)));
    }

    void restartAbandonsSilently()
    {
        QVERIFY(m_backend.page("/s/ok", "<embed src=\"/cdn/Loading.swf?v=s\">"));
        QVERIFY(m_backend.fault("hang", {{"path", "/s/hang"}, {"delayMs", 1000}}));
        GameEntryResolver r(&m_nam);
        QSignalSpy failed(&r, &GameEntryResolver::failed);
        r.start(QUrl(m_base + "/s/hang"));
        // The first request must be in flight before run() calls start() again.
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.httpRequests("/s/hang").size(), 1, 10000);
        const Outcome o = run(r, "/s/ok");
        QCOMPARE(o.kind, QStringLiteral("resolved"));
        // The abandoned page's connection closes later: still nothing more.
        QTest::qWait(1300);
        QVERIFY(failed.isEmpty());
        QVERIFY(!r.isRunning());
    }

    void badStarts_data()
    {
        QTest::addColumn<bool>("withManager");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("code");
        // A missing network manager gives G1004 and an invalid URL G1005. failed is counted
        // straight after start() with no waiting, so each is emitted before start() returns.
        QTest::newRow("no manager") << false << QUrl("http://p.test/") << "G1004";
        QTest::newRow("invalid url") << true << QUrl() << "G1005";
    }
    void badStarts()
    {
        QFETCH(bool, withManager);
        QFETCH(QUrl, url);
        QFETCH(QString, code);
        GameEntryResolver r(withManager ? &m_nam : nullptr);
        QSignalSpy failed(&r, &GameEntryResolver::failed);
        r.start(url);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), kelm::ErrorCatalog::userMessage(code));
        QVERIFY(!r.isRunning());
    }
};

QTEST_MAIN(TestGameEntryResolver)
#include "test_gameentryresolver.moc"
