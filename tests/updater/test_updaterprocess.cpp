// The real updater program, run as a process from a copy of a program folder.
#include "../support/testutil.h"
#include "applierfixture.h"
#include "net/selfupdate.h"

#include <QProcess>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using kelmtest::FileSet;

namespace {

// The installed version: five files.
const FileSet kOld{{"a.dll", "alpha-1"},
                   {"b.exe", "bravo-1"},
                   {"keep.txt", "same"},
                   {"sub/c.dat", "charlie-1"},
                   {"sub/e.dat", "echo-1"}};
// Four files change, keep.txt stays, and sub/deep/d.new and updater are added: seven entries, six
// of which differ from the install.
const FileSet kNew{{"a.dll", "alpha-2"},       {"b.exe", "bravo-2"},          {"keep.txt", "same"},
                   {"sub/c.dat", "charlie-2"}, {"sub/deep/d.new", "delta-2"}, {"sub/e.dat", "echo-2"},
                   {"updater", "updater-2"}};

// Box texts compared exactly. boxes() prefixes each with its icon.
const char* const kStillRunning =
    "Không cập nhật được vì vẫn còn cửa sổ KelmTool đang mở.\n\nĐóng hết KelmTool rồi thử cập nhật lại.";
const char* const kOtherApply = "Một tiến trình cập nhật khác đang chạy.\n\nĐợi nó xong rồi mở lại KelmTool.";
const char* const kUpdated = "Cập nhật thành công!\n\nBạn có thể mở lại KelmTool để tiếp tục sử dụng.";
const char* const kFailed =
    "Cập nhật thất bại — đã khôi phục bản cũ.\n\nMở lại KelmTool để tiếp tục dùng bản "
    "hiện tại, hoặc thử cập nhật lại sau.";
const char* const kLatest = "Bạn đang dùng phiên bản mới nhất — không có gì để cập nhật.\n\nBạn có thể mở "
                            "lại KelmTool để tiếp tục sử dụng.";
const char* const kNotConfigured =
    "Bản này chưa cấu hình kênh cập nhật.\n\nMở lại KelmTool để tiếp tục dùng bản hiện tại.";

// A running stand-in that holds a named mutex until it is stopped.
class MutexHolder
{
public:
    // Starts the helper with the mutex name and "own". ok is true only if its first line, read
    // within 10 s, is "created".
    explicit MutexHolder(const QString& name)
    {
        m_proc.start(kelmtest::binPath("kelm_mutex_holder"), {name, QStringLiteral("own")});
        m_ok = m_proc.waitForReadyRead(10000) && m_proc.readLine().trimmed() == "created";
    }
    // Stopping in the destructor releases the mutex at the end of each test, even when a check
    // fails early.
    ~MutexHolder() { stop(); }
    bool ok() const { return m_ok; }
    qint64 pid() const { return m_proc.processId(); }
    void stop()
    {
        // Calling it again after the helper has ended does nothing.
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

private:
    QProcess m_proc;
    bool m_ok = false;
};

// These defaults remain when run gives up on a process that never finished.
struct UpdaterRun
{
    int exitCode = -1;
    bool crashed = false;
};

// Files of the installed version: everything but the updater's own files.
QStringList versionFiles(const QString& prog)
{
    QStringList out;
    for (const QString& f : kelmtest::allFiles(prog)) {
        // The updater's own files, the installed manifest and the box log are not part of a
        // version.
        if (f == "updater" || f == "updater.new" || f == "updater.conf" || f == "updater.log" ||
            f == "manifest.json" || f == "boxes.jsonl")
            continue;
        out << f;
    }
    return out;
}

} // namespace

class TestUpdaterProcess : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;

    void prepare(kelmtest::UpdateSite& site)
    {
        QVERIFY(site.publish(kNew, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl(false)));
        QVERIFY(site.install(kOld));
        QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json", kelmtest::manifestFor(kOld, "1.0", 100)));
        // QFile::copy does not overwrite an existing file, so the old updater is removed first.
        QFile::remove(site.prog() + "/updater");
        QVERIFY(QFile::copy(kelmtest::binPath("updater"), site.prog() + "/updater"));
    }

    static UpdaterRun run(const QString& prog, const QStringList& args, const QStringList& env = {})
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Each box the updater shows is read back from this file as one JSON line.
        e.insert("KELM_UPDATER_BOX_FILE", prog + "/boxes.jsonl");
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        p.setProcessEnvironment(e);
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(prog + "/updater", args);
        UpdaterRun r;
        // After 60 s the process is killed, and the defaults (exit code -1) are returned so the
        // caller's checks fail.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // A process killed by a signal, as in crashSafety, reports CrashExit.
        r.crashed = p.exitStatus() == QProcess::CrashExit;
        r.exitCode = p.exitCode();
        return r;
    }

    static QStringList boxes(const QString& prog)
    {
        QStringList out;
        // Splitting leaves an empty last line. It parses to an empty object and is skipped.
        for (const QByteArray& line : kelmtest::readFile(prog + "/boxes.jsonl").split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty()) {
                out << o.value("icon").toString() + ": " + o.value("text").toString();
                // A wrong title adds a "bad title" entry, so comparing the list fails.
                if (o.value("title").toString() != QStringLiteral("KelmTool — Cập nhật"))
                    out << "bad title";
            }
        }
        return out;
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void cleanup() { m_backend.clearFaults(); }

    // hold names a mutex a helper owns during the run, and setup changes the site or backend.
    // updated says whether the new version must end up installed.
    void modes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("expectBoxes");
        QTest::addColumn<bool>("updated");
        const QString info = "information: ", warn = "warning: ";
        // --proactive shows boxes. With no arguments the run is silent and shows none.
        QTest::newRow("proactive apply") << QStringList{"--proactive"} << ""
                                         << "" << QStringList{info + kUpdated} << true;
        QTest::newRow("silent apply") << QStringList{} << ""
                                      << "" << QStringList{} << true;
        // --wait-pid with no value, or a value that is not a number, still lets the apply go
        // ahead.
        QTest::newRow("wait-pid last") << QStringList{"--proactive", "--wait-pid"} << ""
                                       << "" << QStringList{info + kUpdated} << true;
        QTest::newRow("wait-pid no number") << QStringList{"--wait-pid", "x1", "--proactive"} << ""
                                            << "" << QStringList{info + kUpdated} << true;
        // Holding the main program's mutex blocks the apply. The proactive run warns, the silent
        // one shows nothing, and the old files stay.
        QTest::newRow("main program running") << QStringList{"--proactive"} << "KelmTool_MainApp_Running"
                                              << "" << QStringList{warn + kStillRunning} << false;
        QTest::newRow("main program running, silent") << QStringList{} << "KelmTool_MainApp_Running"
                                                      << "" << QStringList{} << false;
        // Another updater holds the apply mutex.
        QTest::newRow("another apply") << QStringList{"--proactive"} << "KelmTool_Updater"
                                       << "" << QStringList{info + kOtherApply} << false;
        QTest::newRow("not configured") << QStringList{"--proactive"} << ""
                                        << "noconf" << QStringList{warn + kNotConfigured} << false;
        // sub/e.dat answers 404: the apply fails and the old version is restored, yet the exit
        // code is 0.
        QTest::newRow("failed, exit code still 0") << QStringList{"--proactive"} << ""
                                                   << "404" << QStringList{warn + kFailed} << false;
        // A folder where the new version has a file: it cannot be moved back
        // over the new file, so the old version is not restored and no box says it is.
        QTest::newRow("rollback left a backup") << QStringList{"--proactive"} << ""
                                                << "stuck" << QStringList{} << false;
        // A prefetch while the apply mutex is held does nothing and shows no box.
        QTest::newRow("prefetch during an apply")
            << QStringList{"--prefetch-only", "--proactive"} << "KelmTool_Updater"
            << "" << QStringList{} << false;
    }
    void modes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, hold);
        QFETCH(QString, setup);
        QFETCH(QStringList, expectBoxes);
        QFETCH(bool, updated);
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        std::unique_ptr<MutexHolder> holder;
        if (!hold.isEmpty()) {
            holder = std::make_unique<MutexHolder>(hold);
            QVERIFY(holder->ok());
        }
        if (setup == "noconf")
            QVERIFY(QFile::remove(site.prog() + "/updater.conf"));
        if (setup == "404")
            QVERIFY(m_backend.fault("status", {{"path", "/upd/sub/e.dat"}, {"status", 404}}));
        if (setup == "stuck") {
            FileSet next = kNew;
            next.insert("0d", "zero-2");     // replaces the folder 0d, first of all
            next.insert("lone/x", "lone-2"); // cannot be added under the file lone
            QVERIFY(site.publish(next, "2.0", 200));
            // The install gets a folder 0d holding f, and a plain file named lone.
            QVERIFY(kelmtest::writeFile(site.prog() + "/0d/f", "zero-1"));
            QVERIFY(kelmtest::writeFile(site.prog() + "/lone", "lone-1"));
        }

        const UpdaterRun r = run(site.prog(), args);
        QVERIFY(!r.crashed);
        // Every row exits with 0, the failing ones included.
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(boxes(site.prog()), expectBoxes);
        // updater is left out because a successful run stages the new one as updater.new (checked
        // below) instead of replacing the running program.
        FileSet expected = updated ? kNew : kOld;
        expected.remove("updater");
        QVERIFY(kelmtest::differing(site.prog(), expected).isEmpty());
        QCOMPARE(QFileInfo::exists(site.prog() + "/updater.new"), updated);
        const QByteArray log = kelmtest::readFile(site.prog() + "/updater.log");
        if (args.contains("--prefetch-only"))
            QCOMPARE(log, QByteArray()); // opened, created, and nothing written
        if (updated)
            QVERIFY(log.contains("[I] [apply] [Update] CAP NHAT THANH CONG -> \"2.0\""));
        if (setup == "stuck")
            QVERIFY(log.contains("[Update] ROLLBACK chua tron"));
    }

    // An apply run waits for a prefetch pass to let go of the cache before it
    // fetches or changes anything.
    void applyWaitsForPrefetch()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        m_backend.clearLog();
        // Holds the prefetch mutex as a running pass would.
        MutexHolder prefetch("KelmTool_UpdatePrefetch_KelmVollo");
        QVERIFY(prefetch.ok());
        QProcess apply;
        apply.setStandardErrorFile(QProcess::nullDevice());
        apply.start(site.prog() + "/updater", QStringList{});
        QTRY_VERIFY(kelmtest::readFile(site.prog() + "/updater.log")
                        .contains("[Update] dang co luot tai san chay -> cho no dung, toi da 15 giay"));
        // Nothing is fetched while the apply waits.
        QVERIFY(m_backend.httpRequests().isEmpty());
        QVERIFY(apply.state() == QProcess::Running);
        // Releasing the mutex lets the apply go on and finish.
        prefetch.stop();
        QVERIFY(apply.waitForFinished(60000));
        QVERIFY(kelmtest::readFile(site.prog() + "/updater.log").contains("CAP NHAT THANH CONG"));
    }

    void secondPrefetchRefused()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        MutexHolder holder("KelmTool_UpdatePrefetch_KelmVollo");
        QVERIFY(holder.ok());
        const UpdaterRun r = run(site.prog(), {"--prefetch-only"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(kelmtest::readFile(site.prog() + "/updater.log")
                    .contains("[I] [prefetch] [UpdatePrefetch] mot luot tai khac dang chay -> bo qua"));
        // A refused prefetch creates no cache folder.
        QVERIFY(!QFileInfo::exists(site.prog() + "/.update-cache"));
    }

    // A prefetch started for a program that has already ended (it may end
    // as it starts the updater) fetches nothing and says why.
    void prefetchForAnEndedProgram_data()
    {
        QTest::addColumn<bool>("reaped");
        QTest::newRow("ended") << true;
        QTest::newRow("ended, not yet reaped by its parent") << false;
    }
    void prefetchForAnEndedProgram()
    {
        QFETCH(bool, reaped);
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        // The child exits at once, so its pid names a process that has already ended.
        const pid_t ended = ::fork();
        QVERIFY(ended >= 0);
        if (ended == 0)
            ::_exit(0);
        siginfo_t info{};
        // Waits for the exit. With WNOWAIT the child stays a zombie, so its pid is still in use by
        // a process that has ended.
        QCOMPARE(::waitid(P_PID, id_t(ended), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
        // Reaps the child at the end. WNOHANG keeps this from blocking when it has already been
        // reaped.
        const auto reap = qScopeGuard([&] { ::waitpid(ended, nullptr, WNOHANG); });
        m_backend.clearLog();

        const UpdaterRun r = run(site.prog(), {"--prefetch-only", "--wait-pid", QString::number(ended)});
        QVERIFY(!r.crashed);
        QCOMPARE(r.exitCode, 0);
        const QByteArray log = kelmtest::readFile(site.prog() + "/updater.log");
        QVERIFY2(
            log.contains(QStringLiteral("[I] [prefetch] [UpdatePrefetch] app (pid %1) da dong hoac khong "
                                        "mo duoc -> khong tai")
                             .arg(ended)
                             .toUtf8()),
            log.constData());
        // No HTTP request at all, not even for the manifest.
        QCOMPARE(m_backend.httpRequests().size(), 0);
        QVERIFY(!QFileInfo::exists(site.prog() + "/.update-cache"));
    }

    // A prefetch stops once its program has ended, its download unfinished.
    void prefetchStopsWhenItsProgramEnds()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        auto app = std::make_unique<MutexHolder>("KelmTool_MainApp_Running");
        QVERIFY(app->ok());
        const QString held = "/upd/sub/e.dat";
        // sub/e.dat hangs for 60 s, so the pass is mid-download when its program ends.
        QVERIFY(m_backend.fault("hang", {{"path", held}, {"delayMs", 60000}}));
        QProcess prefetch;
        prefetch.setStandardErrorFile(QProcess::nullDevice());
        prefetch.start(site.prog() + "/updater",
                       {"--prefetch-only", "--wait-pid", QString::number(app->pid())});
        QVERIFY(prefetch.waitForStarted());
        // The program is stopped only once the pass has asked for the held file.
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend.httpRequests(held).isEmpty(), 60000);
        // Destroying the holder kills the helper, ending the watched program.
        app.reset();
        // Its program is looked at every second.
        QVERIFY(prefetch.waitForFinished(60000));
        QCOMPARE(prefetch.exitCode(), 0);
        const QByteArray log = kelmtest::readFile(site.prog() + "/updater.log");
        QVERIFY2(log.contains("[I] [prefetch] [UpdatePrefetch] app da dong -> dung tai"), log.constData());
        // The pass did not run to completion.
        QVERIFY2(!log.contains("xong toan bo"), log.constData());
    }

    void prefetchThenApply()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        MutexHolder app("KelmTool_MainApp_Running");
        QVERIFY(app.ok());
        // Fetches the six files that differ from the install, leaving out keep.txt.
        UpdaterRun r = run(site.prog(), {"--prefetch-only", "--wait-pid", QString::number(app.pid())});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(kelmtest::readFile(site.prog() + "/updater.log")
                    .contains("xong toan bo - 6 file ok, 0 bo lai cho updater"));
        // The main program must be gone before the apply run.
        app.stop();
        m_backend.clearLog();
        r = run(site.prog(), {"--wait-pid", QString::number(app.pid())});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(
            kelmtest::readFile(site.prog() + "/updater.log").contains("[Update] dung 6 / 6 file tu kho tam"));
        QCOMPARE(m_backend.httpRequests().size(), 2); // only the manifest and its signature
        // The apply removes the cache after using it.
        QVERIFY(!QFileInfo::exists(site.prog() + "/.update-cache"));
    }

    // A self-update: the apply run stages the new updater, the main program
    // moves it into place at its next start, and the new updater runs.
    void selfUpdateRunsAgain()
    {
        kelmtest::UpdateSite site(m_backend);
        FileSet next = kNew;
        // Trailing bytes keep the program runnable and make it a new version.
        next.insert("updater", kelmtest::readFile(kelmtest::binPath("updater")) + "version 2");
        QVERIFY(site.publish(next, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl(false)));
        QVERIFY(site.install(kOld));
        QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json", kelmtest::manifestFor(kOld, "1.0", 100)));
        QVERIFY(QFile::copy(kelmtest::binPath("updater"), site.prog() + "/updater"));

        // A silent apply: no box, and the new updater is staged as updater.new.
        QCOMPARE(run(site.prog(), {}).exitCode, 0);
        QVERIFY(kelmtest::readFile(site.prog() + "/updater.log").contains("CAP NHAT THANH CONG"));
        kelm::selfupdate::setProgramFolder(site.prog());
        // Moves the staged updater into place, as the main program does at its next start.
        kelm::selfupdate::applyPendingUpdater();
        kelm::selfupdate::setProgramFolder(QString());
        QCOMPARE(kelmtest::readFile(site.prog() + "/updater"), next.value("updater"));

        const UpdaterRun again = run(site.prog(), {"--proactive"});
        QCOMPARE(again.exitCode, 0);
        // The only box comes from the second run, since the first was silent, and it reports the
        // latest version.
        QCOMPARE(boxes(site.prog()), QStringList{"information: " + QString(kLatest)});
    }

    // SIGKILL at every file-changing call of an apply run; the next run must
    // find the old version or the new version whole.
    void crashSafety()
    {
        // The shim is preloaded into the updater. With KILLSHIM_COUNT it writes the number of
        // file-changing calls to a file; with KILLSHIM_AT it kills the process at that call.
        const QString shim = kelmtest::binPath("libkelm_killshim.so");
        QTemporaryDir countDir;
        int points = 0;
        {
            kelmtest::UpdateSite site(m_backend);
            prepare(site);
            const UpdaterRun r =
                run(site.prog(), {}, {"LD_PRELOAD=" + shim, "KILLSHIM_COUNT=" + countDir.filePath("n")});
            QCOMPARE(r.exitCode, 0);
            // The number of kill points in a complete apply.
            points = kelmtest::readFile(countDir.filePath("n")).trimmed().toInt();
            QVERIFY(kelmtest::readFile(site.prog() + "/updater.log").contains("CAP NHAT THANH CONG"));
        }
        QVERIFY(points > 20);
        FileSet newFiles = kNew;
        newFiles.remove("updater");
        int oldSeen = 0, newSeen = 0;
        // Each kill point gets a fresh site and install.
        for (int at = 1; at <= points; ++at) {
            kelmtest::UpdateSite site(m_backend);
            prepare(site);
            const QByteArray oldManifest = kelmtest::readFile(site.prog() + "/manifest.json");
            const UpdaterRun killed =
                run(site.prog(), {}, {"LD_PRELOAD=" + shim, "KILLSHIM_AT=" + QString::number(at)});
            // Each point up to the counted total must be reached and end the run with a crash.
            QVERIFY2(killed.crashed, qPrintable(QString("point %1 was not reached").arg(at)));
            // The next run recovers; the manifest is unreachable, so it does nothing else.
            QVERIFY(m_backend.fault("status", {{"path", "/upd/manifest.json"}, {"status", 503}}));
            const UpdaterRun next = run(site.prog(), {});
            m_backend.clearFaults();
            QCOMPARE(next.exitCode, 0);

            // A whole version has exactly its listed files, with the listed contents and nothing
            // extra.
            const bool isOld =
                kelmtest::differing(site.prog(), kOld).isEmpty() && versionFiles(site.prog()) == kOld.keys();
            const bool isNew = kelmtest::differing(site.prog(), newFiles).isEmpty() &&
                               versionFiles(site.prog()) == newFiles.keys();
            const QString detail = QString("kill point %1 of %2: %3")
                                       .arg(at)
                                       .arg(points)
                                       .arg(versionFiles(site.prog()).join(','));
            QVERIFY2(isOld || isNew, qPrintable(detail));
            const QByteArray manifest = kelmtest::readFile(site.prog() + "/manifest.json");
            // The installed manifest names the version that is on disk.
            QVERIFY2(manifest == (isNew ? site.manifest() : oldManifest), qPrintable(detail));
            isOld ? ++oldSeen : ++newSeen;
        }
        qInfo("kill points tried: %d (old version kept: %d, new version whole: %d)", points, oldSeen,
              newSeen);
        // Both outcomes must occur, so the points span the switch from the old version to the new.
        QVERIFY(oldSeen > 0 && newSeen > 0);
    }
};

QTEST_GUILESS_MAIN(TestUpdaterProcess)
#include "test_updaterprocess.moc"
