/*
 * Runs UpdateApplier end to end against a local HTTPS backend. Each case builds an update site and
 * an old program folder with UpdateSite, calls runApply, and checks the outcome, status lines, log
 * lines, the files left in the folder and the requests the server saw. Faults come from the
 * backend's fault and route hooks, from setFileOpFault on the file-operations layer, and from
 * ReadFault on read(). cleanup clears those faults after every row, and cases call
 * setUpdaterFolder before touching UpdateCache paths.
 */
#include "../support/testutil.h"
#include "applierfixture.h"
#include "platform/filereplace_testing.h"
#include "readfault.h"
#include "updater/updateapplier.h"
#include "updater/updatecache.h"
#include "updater/updaterfolder.h"

#include <QNetworkAccessManager>
#include <QtTest>

using kelm::UpdateApplier;
using kelm::UpdateOutcome;
using kelmtest::FileSet;

Q_DECLARE_METATYPE(UpdateOutcome)

namespace {

// The installed version: keep.txt equals the new one, and "updater" is the updater's own file,
// matching ownFileName in runApply.
const FileSet kOld{{"a.dll", "alpha-1"},
                   {"b.exe", "bravo-1"},
                   {"keep.txt", "same"},
                   {"sub/c.dat", "charlie-1"},
                   {"updater", "updater-1"}};
// Changes four old files and adds sub/deep/d.new, so five of its six files differ from kOld;
// keep.txt is identical.
const FileSet kNew{{"a.dll", "alpha-2"},       {"b.exe", "bravo-2"},          {"keep.txt", "same"},
                   {"sub/c.dat", "charlie-2"}, {"sub/deep/d.new", "delta-2"}, {"updater", "updater-2"}};

struct RunResult
{
    UpdateOutcome outcome = UpdateOutcome::NotConfigured;
    QStringList status;
    QStringList log;
    bool rollbackComplete = true;
    // Matches any log line containing the needle, not only whole lines.
    bool logged(const QString& needle) const { return !log.filter(needle).isEmpty(); }
};

// Points the updater folder at prog, then runs one apply with status lines collected through the
// callback and every message captured. idleMs goes to setIdleTimeoutMs. The captured lines are
// echoed with qDebug after the capture ends, so a failing case shows the run's log.
RunResult runApply(const QString& prog, int idleMs = 10000)
{
    kelm::setUpdaterFolder(prog);
    RunResult r;
    auto cap = std::make_unique<kelmtest::MessageCapture>();
    kelm::UpdateApplyContext c;
    c.programFolder = prog;
    c.ownFileName = QStringLiteral("updater");
    c.status = [&r](const QString& t) { r.status << t; };
    c.network = new QNetworkAccessManager;
    UpdateApplier applier(std::move(c));
    applier.setIdleTimeoutMs(idleMs);
    r.outcome = applier.run();
    r.rollbackComplete = applier.rollbackComplete();
    r.log = cap->lines();
    cap.reset();
    for (const QString& l : r.log)
        qDebug().noquote() << l;
    return r;
}

// Nothing of a run may stay behind in the program folder.
QStringList leftovers(const QString& prog)
{
    QStringList out;
    for (const QString& f : kelmtest::allFiles(prog)) {
        // Backups anywhere, and the staging folder and journal under any name that starts with
        // theirs, all count as left behind.
        if (f.endsWith(".bak") || f.startsWith(".staging") || f.startsWith(".update-journal"))
            out << f;
    }
    return out;
}

} // namespace

class TestUpdateApplier : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    kelmtest::LocalBackend m_other; // a second server on another port

private slots:
    // Both servers start once for all cases, and each one's CA is trusted for the run.
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        QVERIFY(m_other.start());
        m_backend.trustCa();
        m_other.trustCa();
    }
    // Runs after every row, so a fault, a logged request or an updater folder from one row cannot
    // reach the next.
    void cleanup()
    {
        kelm::platform::testing::setFileOpFault({});
        m_backend.clearFaults();
        m_backend.clearLog();
        kelm::setUpdaterFolder(QString());
    }

    // With no updater.conf in the program folder the run stops at once: NotConfigured, and no
    // status line.
    void notConfigured()
    {
        kelmtest::UpdateSite site(m_backend);
        const RunResult r = runApply(site.prog());
        QCOMPARE(int(r.outcome), int(UpdateOutcome::NotConfigured));
        QVERIFY(r.status.isEmpty());
        QVERIFY(r.logged("[Update] khong co updater.conf -> bo qua update"));
    }

    // installedBuild -2 means no manifest.json is written into the program folder; -1 means a
    // manifest without a build. filesMatch installs kNew instead of kOld, and manifestWritten says
    // whether the run replaces the installed manifest with the published one.
    void alreadyLatest_data()
    {
        QTest::addColumn<qint64>("installedBuild");
        QTest::addColumn<QString>("installedVersion");
        QTest::addColumn<qint64>("newBuild");
        QTest::addColumn<bool>("filesMatch");
        QTest::addColumn<bool>("manifestWritten");
        // Equal builds, 153 and 153, end the check before any file is hashed, so the old files
        // stay and the manifest is not rewritten.
        QTest::newRow("same build, damaged file not hashed")
            << qint64(153) << "1.0" << qint64(153) << false << false;
        QTest::newRow("newer installed build") << qint64(154) << "1.0" << qint64(153) << false << false;
        QTest::newRow("no build, same version") << qint64(-1) << "2.0" << qint64(-1) << false << false;
        // With no builds, 1.0 is compared with 2.0, so the files are checked; they already match
        // kNew, so the run only writes the published manifest.
        QTest::newRow("no build, other version, files match")
            << qint64(-1) << "1.0" << qint64(-1) << true << true;
        QTest::newRow("no installed manifest, files match") << qint64(-2) << "" << qint64(9) << true << true;
        // Build numbers decide only when both have one; else the versions do.
        QTest::newRow("installed without build, same version")
            << qint64(-1) << "2.0" << qint64(153) << false << false;
        QTest::newRow("new without build, other version, files match")
            << qint64(154) << "1.0" << qint64(-1) << true << true;
    }
    void alreadyLatest()
    {
        QFETCH(qint64, installedBuild);
        QFETCH(QString, installedVersion);
        QFETCH(qint64, newBuild);
        QFETCH(bool, filesMatch);
        QFETCH(bool, manifestWritten);
        kelmtest::UpdateSite site(m_backend);
        QVERIFY(site.publish(kNew, "2.0", newBuild));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(filesMatch ? kNew : kOld));
        const QByteArray installed = installedBuild == -2
                                         ? QByteArray()
                                         : kelmtest::manifestFor(kOld, installedVersion, installedBuild);
        if (!installed.isEmpty())
            QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json", installed));
        kelm::setUpdaterFolder(site.prog());
        // Seeds the 2.0 cache and links the 1.0 version folder to an outside directory. After an
        // up-to-date run the whole cache root must be gone, while the linked target's file
        // survives.
        QVERIFY(kelmtest::writeFile(kelm::UpdateCache::versionDir("2.0") + "/files/x", "cached"));
        // An old version folder that is a link: pruning removes the link, never its target.
        QTemporaryDir outside;
        QVERIFY(kelmtest::writeFile(outside.filePath("precious"), "mine"));
        QVERIFY(QFile::link(outside.path(), kelm::UpdateCache::versionDir("1.0")));

        const RunResult r = runApply(site.prog());
        QCOMPARE(int(r.outcome), int(UpdateOutcome::UpToDate));
        QCOMPARE(kelmtest::readFile(outside.filePath("precious")), QByteArray("mine"));
        QCOMPARE(kelmtest::readFile(site.prog() + "/manifest.json"),
                 manifestWritten ? site.manifest() : installed);
        QVERIFY(kelmtest::differing(site.prog(), filesMatch ? kNew : kOld).isEmpty());
        QVERIFY(!QFileInfo::exists(kelm::UpdateCache::rootDir()));
        // Up to date means only manifest.json and manifest.json.sig were fetched.
        QCOMPARE(m_backend.httpRequests().size(), 2); // manifest and signature only
    }

    void update_data()
    {
        // selfName is the name under which the updater's file is published; fault is split at its
        // first colon into step and path suffix.
        QTest::addColumn<QString>("selfName");
        QTest::addColumn<QString>("fault"); // "step:path suffix" failed twice
        QTest::newRow("own name") << "updater"
                                  << "";
        // Publishing the updater as UPDATER must still match ownFileName "updater".
        QTest::newRow("own name in other case") << "UPDATER"
                                                << "";
        QTest::newRow("installed manifest cannot be written") << "updater"
                                                              << "rename:/manifest.json";
        // Two chmod failures on the staged b.exe lead to the two-rename replacement that the log
        // reports.
        QTest::newRow("replaced by two moves") << "updater"
                                               << "chmod:/.staging/b.exe";
    }
    void update()
    {
        QFETCH(QString, selfName);
        QFETCH(QString, fault);
        const bool manifestWritable = !fault.endsWith("/manifest.json");
        kelmtest::UpdateSite site(m_backend);
        FileSet published = kNew;
        published.remove("updater");
        published.insert(selfName, "updater-2");
        QVERIFY(site.publish(published, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(kOld));
        QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json", kelmtest::manifestFor(kOld, "1.0", 100)));
        // b.exe gets an owner read-write-execute plus group read mode that the update must keep;
        // the updater gets the same mode so updater.new can be compared with it.
        QVERIFY(QFile::setPermissions(site.prog() + "/b.exe",
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup));
        const auto modeBefore = QFile::permissions(site.prog() + "/b.exe");
        QVERIFY(QFile::setPermissions(site.prog() + "/updater", modeBefore));
        if (!fault.isEmpty()) {
            const QByteArray step = fault.section(':', 0, 0).toLatin1();
            const QString suffix = fault.section(':', 1);
            // The lambda's own counter starts at 2: the first two calls whose step and suffix
            // match get EBUSY, and later ones get 0.
            kelm::platform::testing::setFileOpFault(
                [=, times = 2](const char* s, const QString& path) mutable {
                    return step == s && path.endsWith(suffix) && times-- > 0 ? EBUSY : 0;
                });
        }

        const RunResult r = runApply(site.prog());
        QCOMPARE(int(r.outcome), int(UpdateOutcome::Updated));
        FileSet expected = kNew;
        expected.insert("updater", "updater-1"); // the running updater is not replaced...
        QVERIFY2(kelmtest::differing(site.prog(), expected).isEmpty(),
                 qPrintable(kelmtest::differing(site.prog(), expected).join(',')));
        QCOMPARE(kelmtest::readFile(site.prog() + "/updater.new"),
                 QByteArray("updater-2")); // ...its copy waits, as runnable as the updater
        QCOMPARE(QFile::permissions(site.prog() + "/updater.new"), modeBefore);
        // A manifest that cannot be written is logged, not reported: the new files stay.
        QCOMPARE(kelmtest::readFile(site.prog() + "/manifest.json"),
                 manifestWritable ? site.manifest() : kelmtest::manifestFor(kOld, "1.0", 100));
        // The manifest-write failure is logged only in its row, and the two-rename line appears
        // only in the b.exe row.
        QCOMPARE(r.logged("[Update] ghi manifest.json that bai"), !manifestWritable);
        QCOMPARE(r.logged("-> da lui ve doi ten hai buoc, OK"), fault.contains("b.exe"));
        QCOMPARE(QFile::permissions(site.prog() + "/b.exe"), modeBefore);
        QVERIFY2(leftovers(site.prog()).isEmpty(), qPrintable(leftovers(site.prog()).join(',')));
        // The second status counts five files: a.dll, b.exe, sub/c.dat, sub/deep/d.new and updater
        // differ from kOld, while keep.txt does not and is never requested.
        QCOMPARE(r.status, (QStringList{"Đang kiểm tra cập nhật…", "Đang tải bản cập nhật (5 tệp)…",
                                        "Đang áp bản cập nhật…", "Cập nhật hoàn tất."}));
        QVERIFY(r.logged("[Update] CAP NHAT THANH CONG -> \"2.0\""));
        QVERIFY(m_backend.httpRequests("/upd/keep.txt").isEmpty()); // unchanged files are not fetched
    }

    // Each row names a setup applied before the run, the expected outcome and a log fragment.
    // Failed rows break during download or replacement; ManifestUnavailable rows stop at the
    // manifest or its signature. Every row must end with the kOld files and the old manifest in
    // place.
    void failureRestoresOldFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<UpdateOutcome>("outcome");
        QTest::addColumn<QString>("logLine");
        const UpdateOutcome failed = UpdateOutcome::Failed, unavailable = UpdateOutcome::ManifestUnavailable;
        QTest::newRow("404 mid-way") << "404" << failed
                                     << "[Update] tai \"sub/c.dat\" that bai -> huy, chay ban hien tai";
        QTest::newRow("hash mismatch after download")
            << "hash" << failed << "[Update] hash van lech \"sub/c.dat\" -> huy";
        QTest::newRow("cut body") << "cut" << failed << "[Update] tai \"sub/c.dat\" that bai -> huy";
        // The rename of sub/c.dat fails twice with EBUSY, which fails the apply and starts the
        // rollback.
        QTest::newRow("replacement fails on the third")
            << "replace3" << failed << "[Update] ap that bai -> ROLLBACK";
        // The updater's own copy is staged first here: the rollback leaves it as ".new".
        QTest::newRow("replacement fails after the updater's copy")
            << "selfFirst" << failed << "[Update] ap that bai -> ROLLBACK";
        // The fsync of a.dll.bak also fails once, so the first restore is reported unfinished, yet
        // the run must still end with rollbackComplete and the old files.
        QTest::newRow("a backup comes back on the second try")
            << "restore2" << failed << "[Update] ROLLBACK chua tron";
        QTest::newRow("new file fails")
            << "addfail" << failed << "[Update] them moi \"sub/deep/d.new\" that bai, GetLastError= 5";
        QTest::newRow("backup cannot be made")
            << "linkfail" << failed << "va doi ten -> .bak cung hong err= 32";
        QTest::newRow("journal cannot be written") << "journal" << failed << "khong ghi duoc nhat ky ap";
        QTest::newRow("https to http redirect")
            << "downgrade" << failed << "[Update] tai \"sub/c.dat\" that bai";
        QTest::newRow("stall") << "stall" << failed << "[Update] tai \"sub/c.dat\" that bai";
        QTest::newRow("bad signature")
            << "badsig" << unavailable << "[Update] CHU KY MANIFEST SAI -> KHONG ap, chay ban hien tai";
        QTest::newRow("raw signature") << "rawsig" << unavailable << "CHU KY MANIFEST SAI";
        QTest::newRow("empty signature")
            << "emptysig" << unavailable << "[Update] tai .sig that bai -> chay ban hien tai";
        QTest::newRow("other arch")
            << "arch" << unavailable
            << "[Update] MANIFEST KHONG DANH CHO BAN NAY: arch=x86 (can x64) -> KHONG ap";
        QTest::newRow("path outside the folder") << "escape" << unavailable << "[Update] manifest hong";
        QTest::newRow("the manifest lists itself")
            << "listsmanifest" << unavailable << "[Update] manifest hong";
        // 20 MiB of spaces (20,971,520 bytes) placed before the real manifest must make the
        // manifest fetch fail.
        QTest::newRow("manifest of 20 MB") << "huge" << unavailable << "[Update] tai manifest that bai";
        QTest::newRow("wrong certificate name")
            << "tlsname" << unavailable << "[Update] tai manifest that bai";
        QTest::newRow("manifest missing") << "nomanifest" << unavailable << "[Update] tai manifest that bai";
    }
    void failureRestoresOldFiles()
    {
        QFETCH(QString, setup);
        QFETCH(UpdateOutcome, outcome);
        QFETCH(QString, logLine);
        kelmtest::UpdateSite site(m_backend);
        QVERIFY(site.publish(kNew, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(kOld));
        const QByteArray installed = kelmtest::manifestFor(kOld, "1.0", 100);
        QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json", installed));
        int idleMs = 10000;
        // Fails the first `times` matching steps of the file-operations layer.
        struct Rule
        {
            // step is the file-operation name, suffix the end of the path, err the errno returned,
            // and times how many matching calls fail.
            const char* step;
            QString suffix;
            int err;
            int times;
        };
        // Rules are checked in order. The first one with tries left whose step equals the call's
        // and whose path ends with its suffix uses up one try and returns its errno; otherwise the
        // call gets 0. The lambda owns its copy of the rules, so counts never carry across rows.
        auto failOn = [](QList<Rule> rules) {
            kelm::platform::testing::setFileOpFault([rules](const char* s, const QString& path) mutable {
                for (Rule& r : rules) {
                    if (r.times > 0 && qstrcmp(s, r.step) == 0 && path.endsWith(r.suffix)) {
                        --r.times;
                        return r.err;
                    }
                }
                return 0;
            });
        };
        kelm::setUpdaterFolder(site.prog());

        if (setup == "404")
            QVERIFY(m_backend.fault("status", {{"path", "/upd/sub/c.dat"}, {"status", 404}}));
        else if (setup == "hash")
            QVERIFY(kelmtest::writeFile(site.dir() + "/sub/c.dat", "tampered"));
        else if (setup == "cut")
            QVERIFY(m_backend.fault("cut", {{"path", "/upd/sub/c.dat"}}));
        else if (setup == "replace3")
            failOn({{"rename", "/sub/c.dat", EBUSY, 2}});
        else if (setup == "selfFirst") {
            // Republishing replaces the manifest and signature written above.
            FileSet published = kNew;
            published.remove("updater");
            published.insert("UPDATER", "updater-2");
            QVERIFY(site.publish(published, "2.0", 200));
            failOn({{"rename", "/sub/c.dat", EBUSY, 2}});
        } else if (setup == "restore2")
            failOn({{"rename", "/sub/c.dat", EBUSY, 2}, {"fsync", "/a.dll.bak", EIO, 1}});
        else if (setup == "addfail")
            failOn({{"rename", "/sub/deep/d.new", EACCES, 1}});
        else if (setup == "linkfail")
            failOn({{"link", "/sub/c.dat.bak", EBUSY, 1}, {"rename", "/sub/c.dat.bak", EBUSY, 1}});
        else if (setup == "journal")
            failOn({{"write", ".update-journal.tmp", ENOSPC, 1}});
        else if (setup == "downgrade") {
            // Files come from /moved/. a.dll and b.exe redirect to the https site, but sub/c.dat
            // redirects to the plain-http base, which must fail that download.
            QVERIFY(site.configure(site.manifestUrl(), m_backend.baseUrl() + "/moved/"));
            QVERIFY(m_backend.routeBytes("GET", "/moved/a.dll", "", 302,
                                         {{"Location", m_backend.baseUrl() + "/upd/a.dll"}}));
            QVERIFY(m_backend.routeBytes("GET", "/moved/b.exe", "", 302,
                                         {{"Location", m_backend.baseUrl() + "/upd/b.exe"}}));
            QVERIFY(m_backend.routeBytes("GET", "/moved/sub/c.dat", "", 302,
                                         {{"Location", m_backend.httpBaseUrl() + "/upd/sub/c.dat"}}));
        } else if (setup == "stall") {
            // The limit also covers each file's connection and handshake, so it
            // stays far above what a busy machine takes; the stall outlasts it.
            idleMs = 5000;
            // The server holds sub/c.dat for 300 s, far past the 5 s idle limit.
            QVERIFY(m_backend.fault("stall", {{"path", "/upd/sub/c.dat"}, {"delayMs", 300000}}));
        } else if (setup == "badsig")
            QVERIFY(site.publishRaw(kNew, site.manifest(), "foreign"));
        else if (setup == "rawsig")
            QVERIFY(site.publishRaw(kNew, site.manifest(), "raw"));
        else if (setup == "emptysig")
            QVERIFY(kelmtest::writeFile(site.dir() + "/manifest.json.sig", ""));
        else if (setup == "arch")
            QVERIFY(site.publishRaw(kNew, kelmtest::manifestFor(kNew, "2.0", 200, {{"arch", "x86"}})
                                              .replace("\"arch\": \"x64\"", "\"arch\": \"x86\"")));
        else if (setup == "escape") {
            // Rewrites one path in the published manifest and signs it again, so only the path
            // rule can reject it.
            QByteArray m = site.manifest();
            m.replace("\"path\": \"sub/c.dat\"", "\"path\": \"../escaped.dat\"");
            QVERIFY(site.publishRaw(kNew, m));
        } else if (setup == "listsmanifest") {
            // The signed manifest lists manifest.json among its files, while the site still serves
            // kNew.
            FileSet listed = kNew;
            listed.insert("manifest.json", "listed");
            QVERIFY(site.publishRaw(kNew, kelmtest::manifestFor(listed, "2.0", 200)));
        } else if (setup == "huge")
            QVERIFY(kelmtest::writeFile(site.dir() + "/manifest.json",
                                        QByteArray(20 * 1024 * 1024, ' ') + site.manifest()));
        else if (setup == "tlsname")
            QVERIFY(site.configure(site.manifestUrl().replace(m_backend.host(), "127.0.0.1")));
        else if (setup == "nomanifest")
            QVERIFY(QFile::remove(site.dir() + "/manifest.json"));

        // Seeds the 2.0 cache, so the last check can show that the cache survives a failed run.
        QVERIFY(kelmtest::writeFile(kelm::UpdateCache::versionDir("2.0") + "/files/keep.txt", "same"));
        const RunResult r = runApply(site.prog(), idleMs);
        QCOMPARE(int(r.outcome), int(outcome));
        QVERIFY2(r.logged(logLine), qPrintable(logLine));
        QVERIFY(r.rollbackComplete);
        QVERIFY2(kelmtest::differing(site.prog(), kOld).isEmpty(),
                 qPrintable(kelmtest::differing(site.prog(), kOld).join(',')));
        QVERIFY(!QFileInfo::exists(site.prog() + "/sub/deep/d.new"));
        // QFileInfo(prog).path() is the parent folder, where ../escaped.dat would have landed.
        QVERIFY(!QFileInfo::exists(QFileInfo(site.prog()).path() + "/escaped.dat"));
        QCOMPARE(kelmtest::readFile(site.prog() + "/manifest.json"), installed);
        QVERIFY2(leftovers(site.prog()).isEmpty(), qPrintable(leftovers(site.prog()).join(',')));
        // Only the selfFirst row leaves updater.new behind.
        QCOMPARE(QFileInfo::exists(site.prog() + "/updater.new"), setup == "selfFirst");
        // The cache survives a failed run; it is pruned only once a manifest is trusted.
        QVERIFY(QFileInfo::exists(kelm::UpdateCache::versionDir("2.0") + "/files/keep.txt"));
    }

    // Every row must end Updated; expectLog shows how the cache or the transfer was used.
    void transfers_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expectLog");
        QTest::newRow("resume from a cached part") << "part"
                                                   << "noi tiep tu kho tam: 3 byte";
        QTest::newRow("server ignores ranges") << "ignoreRanges"
                                               << "noi tiep tu kho tam: 3 byte";
        QTest::newRow("part of full size is not used") << "fullpart"
                                                       << "dung 0 / 5 file tu kho tam";
        QTest::newRow("complete cached file") << "complete"
                                              << "dung 1 / 5 file tu kho tam";
        QTest::newRow("base URL on another server") << "otherbase"
                                                    << "dung 0 / 5";
        QTest::newRow("redirect to another port") << "redirect"
                                                  << "dung 0 / 5";
        QTest::newRow("http to https redirect") << "upgrade"
                                                << "dung 0 / 5";
        QTest::newRow("trickle below the idle limit") << "drip"
                                                      << "dung 0 / 5";
        QTest::newRow("first manifest request fails") << "failfirst"
                                                      << "[Update] thu lai GET";
    }
    void transfers()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expectLog);
        kelmtest::UpdateSite site(m_backend);
        QVERIFY(site.publish(kNew, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(kOld));
        kelm::setUpdaterFolder(site.prog());
        // The entry for sub/c.dat: size 9 is the length of "charlie-2", and the hash is that of
        // the new content.
        const kelm::UpdateManifestEntry c{"sub/c.dat", 9, kelmtest::sha256Hex("charlie-2")};
        int idleMs = 10000;
        QTemporaryDir otherSite;
        if (setup == "part" || setup == "ignoreRanges") {
            // A three-byte part "cha" makes the applier ask for bytes=3-. In the ignoreRanges row
            // the site is served again with the extra flag set, and the file must still come out
            // whole.
            QVERIFY(kelmtest::writeFile(kelm::UpdateCache::partFilePath("2.0", c), "cha"));
            if (setup == "ignoreRanges")
                QVERIFY(m_backend.serve("/upd/", site.dir(), true));
        } else if (setup == "fullpart") {
            // A part as long as the whole file (nine bytes, wrong content) is not resumed: its
            // request carries no Range header, and no file comes from the cache.
            QVERIFY(kelmtest::writeFile(kelm::UpdateCache::partFilePath("2.0", c), "charlie-X"));
        } else if (setup == "complete") {
            // A complete cached copy with the right hash is used as is, and sub/c.dat is never
            // requested.
            QVERIFY(kelmtest::writeFile(kelm::UpdateCache::cachedFilePath("2.0", c), "charlie-2"));
        } else if (setup == "otherbase") {
            QVERIFY(kelmtest::writeFileSet(otherSite.path(), kNew));
            QVERIFY(m_other.serve("/files/", otherSite.path()));
            QVERIFY(site.configure(site.manifestUrl(), m_other.baseUrl() + "/files"));
            // Removing sub/c.dat from the main site shows it is fetched through the other server's
            // base URL.
            QVERIFY(QFile::remove(site.dir() + "/sub/c.dat"));
        } else if (setup == "redirect" || setup == "upgrade") {
            QVERIFY(kelmtest::writeFileSet(otherSite.path(), kNew));
            QVERIFY(m_other.serve("/files/", otherSite.path()));
            // redirect: the https base sends each file to the other server's port; upgrade: the
            // plain-http base sends each file to the https site.
            const QString target =
                setup == "redirect" ? m_other.baseUrl() + "/files/" : m_backend.baseUrl() + "/upd/";
            const QString base = setup == "redirect" ? m_backend.baseUrl() : m_backend.httpBaseUrl();
            QVERIFY(site.configure(site.manifestUrl(), base + "/moved/"));
            for (const QString& p : kNew.keys())
                QVERIFY(m_backend.routeBytes("GET", "/moved/" + p, "", 302, {{"Location", target + p}}));
        } else if (setup == "drip") {
            // Its nine bytes one a second: the whole takes longer than the limit,
            // each gap far less.
            idleMs = 5000;
            QVERIFY(m_backend.fault(
                "drip", {{"path", "/upd/sub/c.dat"}, {"delayMs", 1000}, {"chunks", 9}, {"count", 1}}));
        } else if (setup == "failfirst") {
            // The first manifest request gets a 500 once; the run must retry and go on.
            QVERIFY(
                m_backend.fault("status", {{"path", "/upd/manifest.json"}, {"status", 500}, {"count", 1}}));
        }

        const RunResult r = runApply(site.prog(), idleMs);
        QCOMPARE(int(r.outcome), int(UpdateOutcome::Updated));
        QVERIFY2(r.logged(expectLog), qPrintable(expectLog));
        FileSet expected = kNew;
        expected.insert("updater", "updater-1");
        QVERIFY(kelmtest::differing(site.prog(), expected).isEmpty());
        QVERIFY(leftovers(site.prog()).isEmpty());
        // After a successful update the cache root is removed.
        QVERIFY(!QFileInfo::exists(kelm::UpdateCache::rootDir()));
        const QList<QJsonObject> cReq = m_backend.httpRequests("/upd/sub/c.dat");
        // Both resume rows send exactly one request for sub/c.dat with Range bytes=3-, whether or
        // not the server honours it.
        if (setup == "part" || setup == "ignoreRanges") {
            QCOMPARE(cReq.size(), 1);
            QCOMPARE(cReq.first().value("range").toString(), QStringLiteral("bytes=3-"));
        } else if (setup == "fullpart") {
            QCOMPARE(cReq.size(), 1);
            QVERIFY(cReq.first().value("range").isNull());
        } else if (setup == "complete") {
            QVERIFY(cReq.isEmpty());
        }
    }

    // The cached copy of a file checks out, then reading it fails midway (a
    // failing disk): the file is downloaded instead, never staged cut short.
    void cachedCopyUnreadableMidway()
    {
        // Over one read of the copy, so that the failure comes after data.
        const QByteArray big(1536 * 1024, 'c');
        FileSet published = kNew;
        published.insert("sub/c.dat", big);
        kelmtest::UpdateSite site(m_backend);
        QVERIFY(site.publish(published, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(kOld));
        kelm::setUpdaterFolder(site.prog());
        const kelm::UpdateManifestEntry c{"sub/c.dat", big.size(), kelmtest::sha256Hex(big)};
        const QString cached = kelm::UpdateCache::cachedFilePath("2.0", c);
        // The cached copy has the right size and hash, so it passes the check before the fault
        // bites.
        QVERIFY(kelmtest::writeFile(cached, big));

        // The fault lets the check read the cached copy in full, then fails the copy after its
        // first block. The applier must drop the cached file and download it instead: one request
        // for sub/c.dat, and none of the five files taken from the cache.
        kelmtest::ReadFault fault(cached);
        QVERIFY(fault.armed());
        const RunResult r = runApply(site.prog());
        QVERIFY(fault.failures() > 0);
        QCOMPARE(int(r.outcome), int(UpdateOutcome::Updated));
        QVERIFY(r.logged("[Update] khong chep duoc tu kho tam \"sub/c.dat\" -> tai lai"));
        QVERIFY(r.logged("dung 0 / 5 file tu kho tam"));
        QCOMPARE(m_backend.httpRequests("/upd/sub/c.dat").size(), 1);
        FileSet expected = published;
        expected.insert("updater", "updater-1");
        QVERIFY2(kelmtest::differing(site.prog(), expected).isEmpty(),
                 qPrintable(kelmtest::differing(site.prog(), expected).join(',')));
        QVERIFY(leftovers(site.prog()).isEmpty());
    }

    // Each row writes before into a bare folder, plus a journal in the given state unless journal
    // is empty. It then runs an unconfigured apply that only repairs, and expects exactly after,
    // plus the journal when stuck.
    void recovery_data()
    {
        QTest::addColumn<QString>("journal");
        QTest::addColumn<FileSet>("before");
        QTest::addColumn<FileSet>("after");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("stuck"); // a.dll.bak cannot be moved back in this run
        QTest::newRow("backup beside its file is dropped")
            << "" << FileSet{{"a.dll", "new"}, {"a.dll.bak", "old"}} << FileSet{{"a.dll", "new"}}
            << "don .bak: khoi phuc 0 , don rac 1" << false;
        // The upper-case .BAK suffix is still recognised, and the backup is renamed back to a.dll.
        QTest::newRow("lone backup comes back")
            << "" << FileSet{{"a.dll.BAK", "old"}} << FileSet{{"a.dll", "old"}}
            << "CUU duoc file thieu sau lan ap bi cat ngang:" << false;
        QTest::newRow("in a subfolder") << "" << FileSet{{"sub/x/c.dat.bak", "old"}}
                                        << FileSet{{"sub/x/c.dat", "old"}} << "CUU duoc file thieu" << false;
        QTest::newRow("in the staging folder, then dropped")
            << "" << FileSet{{".staging/c.dat.bak", "old"}} << FileSet{} << "CUU duoc file thieu"
            << false; // then the cut run's staging goes
        // In state replacing the listed files roll back: a.dll returns from its backup, d.new is
        // marked added and is removed, and b.exe has no backup and stays.
        QTest::newRow("cut while replacing: rolled back")
            << "replacing"
            << FileSet{{"a.dll", "new"}, {"a.dll.bak", "old"}, {"b.exe", "old-b"}, {"d.new", "new"}}
            << FileSet{{"a.dll", "old"}, {"b.exe", "old-b"}}
            << "lan ap truoc bi cat ngang -> ROLLBACK, khoi phuc 1 file" << false;
        QTest::newRow("rollback not finished: its backup is kept for the next run")
            << "replacing"
            << FileSet{{"a.dll", "new"}, {"a.dll.bak", "old"}, {"b.exe", "old-b"}, {"d.new", "new"}}
            << FileSet{{"a.dll", "new"}, {"a.dll.bak", "old"}, {"b.exe", "old-b"}}
            << "lan ap truoc bi cat ngang -> ROLLBACK, khoi phuc 0 file" << true;
        // In state committed the new files stay, and only the leftover backup is removed.
        QTest::newRow("cut after all were in: kept")
            << "committed"
            << FileSet{{"a.dll", "new"}, {"a.dll.bak", "old"}, {"b.exe", "new-b"}, {"d.new", "new"}}
            << FileSet{{"a.dll", "new"}, {"b.exe", "new-b"}, {"d.new", "new"}} << "don rac 1" << false;
    }
    void recovery()
    {
        QFETCH(QString, journal);
        QFETCH(FileSet, before);
        QFETCH(FileSet, after);
        QFETCH(QString, logLine);
        QFETCH(bool, stuck);
        if (stuck) {
            // Every fsync of a.dll.bak fails with EIO while this fault is set, so the restore
            // cannot finish in this run.
            kelm::platform::testing::setFileOpFault([](const char* step, const QString& path) {
                return qstrcmp(step, "fsync") == 0 && path.endsWith("/a.dll.bak") ? EIO : 0;
            });
        }
        QTemporaryDir prog;
        QVERIFY(kelmtest::writeFileSet(prog.path(), before));
        if (!journal.isEmpty()) {
            const QByteArray j =
                "{\"state\":\"" + journal.toLatin1() +
                "\",\"files\":[{\"path\":\"a.dll\",\"added\":false},{\"path\":\"b.exe\",\"added\":false},"
                "{\"path\":\"d.new\",\"added\":true},{\"path\":\"../outside\",\"added\":true}]}";
            QVERIFY(kelmtest::writeFile(prog.path() + "/.update-journal", j));
        }
        const RunResult r = runApply(prog.path()); // not configured: the repair is all it does
        QCOMPARE(int(r.outcome), int(UpdateOutcome::NotConfigured));
        QVERIFY2(r.logged(logLine), qPrintable(r.log.join('\n')));
        QStringList files = kelmtest::allFiles(prog.path());
        files.removeAll("updater.log");
        // The journal stays only while the rollback is unfinished; removeAll returns how many
        // entries it dropped from the list.
        QCOMPARE(files.removeAll(".update-journal"), stuck ? 1 : 0);
        QCOMPARE(files, after.keys());
        QVERIFY(kelmtest::differing(prog.path(), after).isEmpty());
        if (stuck) { // the next run finishes the rollback
            kelm::platform::testing::setFileOpFault({});
            // With the fault cleared, the second run finishes: a.dll is old again and its backup
            // is gone.
            QCOMPARE(runApply(prog.path()).rollbackComplete, true);
            QCOMPARE(kelmtest::readFile(prog.path() + "/a.dll"), QByteArray("old"));
            QVERIFY(!QFileInfo::exists(prog.path() + "/a.dll.bak"));
        }
    }
};

QTEST_MAIN(TestUpdateApplier)
#include "test_updateapplier.moc"
