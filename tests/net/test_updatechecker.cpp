/*
 * Tests UpdateChecker and the instance helpers. Each check reads updater.conf and the installed
 * manifest.json from a test program folder. It then fetches the manifest at the configured address
 * and reports one UpdateCheckResult through the finished signal. Rows cover the comparison rules:
 * build numbers first, then the fullVersion strings. Other rows cover error codes, log lines, the
 * passive and manual reporting paths, timeouts, size limits and HTTPS redirects. Further tests
 * start copies of idle programs and check that only copies of one program file are listed and
 * ended. main doubles as that idle program when given --idle.
 */
#include "../support/localbackend.h"
#include "../support/programfolder.h"
#include "../support/testutil.h"
#include "core/errorcatalog.h"
#include "net/instances.h"
#include "net/selfupdate.h"
#include "net/updatechecker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <algorithm>

using kelm::UpdateChecker;
using kelm::UpdateCheckResult;

class TestUpdateChecker : public QObject
{
    Q_OBJECT

    kelmtest::ProgramFolder m_dir;

    void write(const QString& name, const QByteArray& data) { QVERIFY(m_dir.write(name, data)); }
    void configure(const QString& manifestUrl) { QVERIFY(m_dir.configure(manifestUrl)); }
    static QList<quint32> sorted(QList<quint32> ids)
    {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // check may emit finished before it returns, so the wait is skipped when a result is already
    // there. If no result or more than one arrives, status -1 is returned, which matches no
    // expected status.
    UpdateCheckResult runCheck(bool passive = false)
    {
        UpdateChecker checker;
        QSignalSpy done(&checker, &UpdateChecker::finished);
        checker.check(passive);
        if (done.isEmpty())
            done.wait(5000);
        if (done.size() != 1)
            return UpdateCheckResult{-1, {}, {}, {}};
        return done.at(0).at(0).value<UpdateCheckResult>();
    }

private slots:
    void init()
    {
        // Each row writes only the files it needs, so files left by the previous row are removed
        // first.
        QFile::remove(m_dir.path() + "/manifest.json");
        QFile::remove(m_dir.path() + "/remote.json");
        QFile::remove(m_dir.path() + "/updater.conf");
    }

    void compare_data()
    {
        QTest::addColumn<QByteArray>("local"); // empty: no installed manifest
        QTest::addColumn<QByteArray>("remote");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");

        const int avail = UpdateCheckResult::UpdateAvailable, same = UpdateCheckResult::UpToDate,
                  failed = UpdateCheckResult::Failed;
        // Builds 152 and 153 are both numbers, so the higher remote build means an update.
        QTest::newRow("newer build") << QByteArray(R"({"fullVersion":"1.5.2","buildNumber":152})")
                                     << QByteArray(R"({"fullVersion":"1.5.3","buildNumber":153})") << avail
                                     << "";
        // Equal builds are up to date even though the fullVersion strings differ.
        QTest::newRow("same build") << QByteArray(R"({"fullVersion":"1.5.3","buildNumber":153})")
                                    << QByteArray(R"({"fullVersion":"other","buildNumber":153})") << same
                                    << "";
        // A lower remote build is up to date, not a downgrade.
        QTest::newRow("older build") << QByteArray(R"({"fullVersion":"2","buildNumber":154})")
                                     << QByteArray(R"({"fullVersion":"1","buildNumber":153})") << same << "";
        // With nothing installed, any valid remote manifest is an update, even build 0.
        QTest::newRow("nothing installed")
            << QByteArray() << QByteArray(R"({"fullVersion":"1","buildNumber":0})") << avail << "";
        // Without a remote build, equal fullVersion strings mean up to date.
        QTest::newRow("no remote build, same version")
            << QByteArray(R"({"fullVersion":"1.5.3","buildNumber":9})")
            << QByteArray(R"({"fullVersion":"1.5.3"})") << same << "";
        // Any different string counts as an update, here even "1.0.0" against an installed
        // "1.5.3".
        QTest::newRow("no remote build, older version")
            << QByteArray(R"({"fullVersion":"1.5.3"})") << QByteArray(R"({"fullVersion":"1.0.0"})") << avail
            << "";
        QTest::newRow("no remote build, nothing installed")
            << QByteArray() << QByteArray(R"({"fullVersion":"1.0"})") << avail << "";
        // The string "300" is not taken as a build, so this row falls back to fullVersion "1"
        // against "1", which is up to date.
        QTest::newRow("build as a string counts as absent")
            << QByteArray(R"({"fullVersion":"1","buildNumber":200})")
            << QByteArray(R"({"fullVersion":"1","buildNumber":"300"})") << same << "";
        // An installed build given as a string does not count either: the numeric remote build 3
        // is reported as available.
        QTest::newRow("installed build as a string")
            << QByteArray(R"({"fullVersion":"1","buildNumber":"300"})")
            << QByteArray(R"({"fullVersion":"1","buildNumber":3})") << avail << "";
        // Equal builds of 1e300 must compare as equal, not fail.
        QTest::newRow("huge build is clamped")
            << QByteArray(R"({"fullVersion":"1","buildNumber":1e300})")
            << QByteArray(R"({"fullVersion":"1","buildNumber":1e300})") << same << "";
        // U1002 covers text that is not a JSON object, and U1003 covers a missing or non-string
        // fullVersion.
        QTest::newRow("not JSON") << QByteArray() << QByteArray("<html>oops") << failed << "U1002";
        QTest::newRow("not an object") << QByteArray() << QByteArray("[1,2]") << failed << "U1002";
        QTest::newRow("no fullVersion")
            << QByteArray() << QByteArray(R"({"buildNumber":3})") << failed << "U1003";
        QTest::newRow("fullVersion not a string")
            << QByteArray() << QByteArray(R"({"fullVersion":5})") << failed << "U1003";
    }
    void compare()
    {
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        QFETCH(int, status);
        QFETCH(QString, code);
        // An empty local column means no installed manifest is written.
        if (!local.isEmpty())
            write("manifest.json", local);
        write("remote.json", remote);
        configure(QUrl::fromLocalFile(m_dir.path() + "/remote.json").toString());
        kelmtest::MessageCapture cap;
        const UpdateCheckResult r = runCheck();
        QCOMPARE(r.status, status);
        QCOMPARE(r.errorCode, code);
        // A failure says why in the log, not only its code.
        if (!code.isEmpty()) {
            const QString reason =
                code == "U1002" ? "manifest khong phai doi tuong JSON" : "manifest khong co fullVersion";
            QCOMPARE(cap.count("[UpdateCheck] khong kiem tra duoc (" + code + "): " + reason), 1);
        }
        // fromJson on empty bytes yields an empty object, so with nothing installed localVersion
        // must be an empty string.
        QCOMPARE(r.localVersion, QJsonDocument::fromJson(local).object().value("fullVersion").toString());
        if (status != UpdateCheckResult::Failed)
            QCOMPARE(r.remoteVersion,
                     QJsonDocument::fromJson(remote).object().value("fullVersion").toString());
        else
            QCOMPARE(r.remoteVersion, QString());
    }

    void logLineNamesBothSides()
    {
        write("manifest.json", R"({"fullVersion":"1.5.2","buildNumber":152})");
        write("remote.json", R"({"fullVersion":"1.5.3","buildNumber":153})");
        configure(QUrl::fromLocalFile(m_dir.path() + "/remote.json").toString());
        kelmtest::MessageCapture cap;
        QCOMPARE(runCheck().status, int(UpdateCheckResult::UpdateAvailable));
        // The line shows both builds, both versions and the verdict.
        QCOMPARE(cap.count("[UpdateCheck] localBuild=152 remoteBuild=153 (1.5.2 -> 1.5.3) -> co ban moi"), 1);
    }

    void notConfiguredAnswersAtOnce_data()
    {
        QTest::addColumn<QByteArray>("conf");
        // No conf file, a conf without manifestUrl and a non-string manifestUrl all give U1001.
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("no address") << QByteArray(R"({"baseUrl":"x"})");
        QTest::newRow("address not a string") << QByteArray(R"({"manifestUrl":7})");
    }
    void notConfiguredAnswersAtOnce()
    {
        QFETCH(QByteArray, conf);
        if (!conf.isEmpty())
            write("updater.conf", conf);
        write("manifest.json", R"({"fullVersion":"9.9"})");
        UpdateChecker checker;
        QSignalSpy done(&checker, &UpdateChecker::finished);
        kelmtest::MessageCapture cap;
        checker.check(false);
        // Checked without waiting: a check that is not configured must emit finished before check
        // returns.
        QCOMPARE(done.size(), 1);
        QCOMPARE(cap.count("[UpdateCheck] khong kiem tra duoc (U1001): " + m_dir.path() +
                           "/updater.conf khong co manifestUrl"),
                 1);
        const auto r = done.at(0).at(0).value<UpdateCheckResult>();
        QCOMPARE(r.status, int(UpdateCheckResult::NotConfigured));
        QCOMPARE(r.errorCode, QString("U1001"));
        // The installed version is still read and reported.
        QCOMPARE(r.localVersion, QString("9.9"));
    }

    void downloadFailure_data()
    {
        QTest::addColumn<bool>("passive");
        QTest::newRow("passive: logged only") << true;
        QTest::newRow("manual: reported") << false;
    }
    void downloadFailure()
    {
        QFETCH(bool, passive);
        // A file URL to a missing file makes the download fail with N1002.
        configure(QUrl::fromLocalFile(m_dir.path() + "/missing.json").toString());
        QStringList reported;
        // The lambda holds a reference to the local list, so it is reset before the list goes out
        // of scope and before later tests run.
        kelm::ErrorCatalog::setReporter([&](const QString& code) { reported << code; });
        kelmtest::MessageCapture cap;
        const UpdateCheckResult r = runCheck(passive);
        kelm::ErrorCatalog::setReporter({});
        QCOMPARE(r.status, int(UpdateCheckResult::Failed));
        QCOMPARE(r.errorCode, QString("N1002"));
        // A passive check only logs; a manual one logs under the error code tag and calls the
        // reporter.
        QCOMPARE(cap.count("[UpdateCheck] passive: tai manifest that bai: "), passive ? 1 : 0);
        QCOMPARE(cap.count("[#N1002] tai manifest that bai: "), passive ? 0 : 1);
        QCOMPARE(reported, passive ? QStringList() : QStringList{"N1002"});
    }

    void silentServerTimesOutAndSecondCheckIsIgnored()
    {
        // The server accepts connections but never answers, so only the 300 ms timeout can end the
        // check.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        configure(QString("http://127.0.0.1:%1/manifest.json").arg(server.serverPort()));
        UpdateChecker checker;
        checker.setTimeout(300);
        QSignalSpy done(&checker, &UpdateChecker::finished);
        checker.check(false);
        QVERIFY(checker.isChecking());
        // This second call comes while the first is running and must be ignored.
        checker.check(false);
        QVERIFY(done.wait(5000));
        // Leaves time for a second, wrongly emitted finished to arrive before counting.
        QTest::qWait(50);
        QCOMPARE(done.size(), 1);
        const auto r = done.at(0).at(0).value<UpdateCheckResult>();
        QCOMPARE(r.status, int(UpdateCheckResult::Failed));
        QCOMPARE(r.errorCode, QString("N1002"));
        QVERIFY(!checker.isChecking());
    }

    // A manifest over the bound is cut as soon as it passes it, not read whole
    // first: this server announces more than the bound and then stalls.
    void oversizedManifestIsCutAtOnce()
    {
        kelmtest::LocalBackend backend;
        QVERIFY(backend.start());
        backend.trustCa();
        // The 30 s stall and the 60 s timeout both exceed the 15 s wait, so only the 8-byte bound
        // can end the check in time.
        QVERIFY(backend.fault("stall", {{"count", 1}, {"delayMs", 30000}}));
        configure(backend.baseUrl() + "/manifest.json");
        UpdateChecker checker;
        checker.setTimeout(60000);
        checker.setMaxManifestBytes(8);
        QSignalSpy done(&checker, &UpdateChecker::finished);
        checker.check(false);
        QVERIFY(done.wait(15000));
        const auto r = done.at(0).at(0).value<UpdateCheckResult>();
        QCOMPARE(r.status, int(UpdateCheckResult::Failed));
        // An oversized manifest is reported as U1002.
        QCOMPARE(r.errorCode, QString("U1002"));
    }

    void manifestOverHttps_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("status");
        QTest::newRow("redirected") << "redirect" << int(UpdateCheckResult::UpdateAvailable);
        QTest::newRow("server error") << "500" << int(UpdateCheckResult::Failed);
    }
    void manifestOverHttps()
    {
        QFETCH(QString, setup);
        QFETCH(int, status);
        kelmtest::LocalBackend backend;
        QVERIFY(backend.start());
        backend.trustCa();
        QVERIFY(
            backend.routeBytes("GET", "/upd/manifest.json", R"({"fullVersion":"2.0","buildNumber":200})"));
        // The configured address answers with 301 to the real manifest, so "redirected" passes
        // only if the redirect is followed over HTTPS.
        QVERIFY(backend.routeBytes("GET", "/old/manifest.json", "", 301,
                                   {{"Location", backend.baseUrl() + "/upd/manifest.json"}}));
        if (setup == "500")
            QVERIFY(backend.fault("status", {{"status", 500}}));
        write("manifest.json", R"({"fullVersion":"1.0","buildNumber":100})");
        configure(backend.baseUrl() + "/old/manifest.json");
        const UpdateCheckResult r = runCheck();
        QCOMPARE(r.status, status);
        // An HTTP error fails with N1002 and a success with no code.
        QCOMPARE(r.errorCode, status == UpdateCheckResult::Failed ? QString("N1002") : QString());
    }

    // The copies are of a program file of the test's own, so another run of
    // this test at the same time neither counts them nor is ended with them.
    void otherInstancesOfOneProgramFileOnly()
    {
        QTemporaryDir programs;
        // Both copies share one file name in different folders, so matching must use the full
        // path.
        const QString own = programs.path() + "/own/kelm-program";
        const QString other = programs.path() + "/other/kelm-program";
        for (const QString& path : {own, other}) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(QFile::copy(kelmtest::binPath("kelm_idle_program"), path));
        }
        // Before any copy starts, this test process itself is not counted.
        QCOMPARE(kelm::instance::countOthers(own), 0);
        // The idle program runs until its input closes. A started copy has
        // already become that program, so it is listed at once.
        QProcess copies[2], elsewhere;
        for (QProcess& c : copies)
            c.start(own, QStringList());
        elsewhere.start(other, QStringList());
        for (QProcess* p : {&copies[0], &copies[1], &elsewhere})
            QVERIFY(p->waitForStarted(60000));
        QList<quint32> expected{quint32(copies[0].processId()), quint32(copies[1].processId())};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(sorted(kelm::instance::otherInstances(own)), expected);
        kelmtest::MessageCapture cap;
        // Only the two copies of the own path are ended, and the count is logged.
        QCOMPARE(kelm::instance::closeOthers(own), 2);
        QCOMPARE(cap.count("[Instance] da dong cuong buc 2 / 2 instance khac"), 1);
        for (QProcess& c : copies) {
            QVERIFY(c.waitForFinished(60000));
            // A crash exit shows that the copies were ended by force, not by closing their input.
            QCOMPARE(c.exitStatus(), QProcess::CrashExit);
        }
        QCOMPARE(kelm::instance::countOthers(own), 0);
        // The copy of the same name elsewhere was left alone: it ends by itself.
        elsewhere.closeWriteChannel();
        QVERIFY(elsewhere.waitForFinished(60000));
        // The copy elsewhere ends normally, so it was never touched.
        QCOMPARE(elsewhere.exitStatus(), QProcess::NormalExit);
    }

    // Without a path the program file is this one: a copy of it that the test
    // started is another instance, the test itself is none. Other runs of this
    // test may be listed too, so only these two are looked for.
    void thisProgramByDefault()
    {
        QProcess copy;
        // The copy goes through the --idle branch of main and idles instead of running the tests.
        copy.start(QCoreApplication::applicationFilePath(), {"--idle"});
        QVERIFY(copy.waitForStarted(60000));
        const QList<quint32> found = kelm::instance::otherInstances();
        QVERIFY(found.contains(quint32(copy.processId())));
        QVERIFY(!found.contains(quint32(QCoreApplication::applicationPid())));
        // Killed here because the idle branch would otherwise run for 60 s.
        copy.kill();
        QVERIFY(copy.waitForFinished(60000));
    }
};

int main(int argc, char** argv)
{
    // Checked before QCoreApplication is built, so the copy only sleeps. The 60 s keep it alive
    // long enough to be listed.
    if (argc > 1 && QByteArray(argv[1]) == "--idle") {
        QThread::sleep(60);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestUpdateChecker t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_updatechecker.moc"
