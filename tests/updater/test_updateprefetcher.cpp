/*
 * Drives UpdatePrefetcher against a local HTTP backend and checks several behaviours: a pass
 * caches only the files that differ from the installed version, resumes or restarts partial
 * downloads, declines or gives up in the expected cases, throttles its writes, and stops when the
 * watched program exits. prepare builds each case: it publishes kNew as version 2.0, installs kOld
 * with its own manifest and points the updater folder at that install. runPass then runs one pass
 * and returns the log lines the checks match against. Backend faults and files written into
 * UpdateCache paths beforehand select each case. cleanup clears faults, the request log and the
 * updater folder so no case leaks into the next.
 */
#include "../support/testutil.h"
#include "applierfixture.h"
#include "platform/processes.h"
#include "updater/updatecache.h"
#include "updater/updateprefetcher.h"
#include "updater/updaterfolder.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QtTest>

using kelm::UpdateCache;
using kelm::UpdatePrefetcher;
using kelmtest::FileSet;

namespace {

// 300000 'b' bytes plus "end" gives 300003 bytes, big enough to resume and throttle while every
// other file is a few bytes.
const QByteArray kBig = QByteArray(300000, 'b') + "end";
const FileSet kOld{{"a.dll", "alpha-1"}, {"big.bin", "old"}, {"keep.txt", "same"}};
// Against kOld, a.dll and big.bin change, sub/n.dat is new and keep.txt is identical, so a pass
// over an install of kOld has three files to fetch.
const FileSet kNew{{"a.dll", "alpha-2"}, {"big.bin", kBig}, {"keep.txt", "same"}, {"sub/n.dat", "new file"}};
// big.bin's manifest entry: size and SHA-256 hex of kBig. UpdateCache derives the part-file and
// cached-file paths of big.bin in 2.0 from it.
const kelm::UpdateManifestEntry kBigEntry{"big.bin", kBig.size(), kelmtest::sha256Hex(kBig)};

} // namespace

class TestUpdatePrefetcher : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;

    struct Pass
    {
        QStringList log;
        // Substring match over every captured line, so a check can name a fixed part of a line
        // that goes on with variable text.
        bool logged(const QString& s) const { return !log.filter(s).isEmpty(); }
    };

    // Publishes kNew as 2.0 with build newBuild, installs kOld and writes its manifest with the
    // given installed version and build, then makes the install the updater folder.
    void prepare(kelmtest::UpdateSite& site, qint64 newBuild = 200, const QString& installedVersion = "1.0",
                 qint64 installedBuild = 100)
    {
        QVERIFY(site.publish(kNew, "2.0", newBuild));
        QVERIFY(site.configure(site.manifestUrl()));
        QVERIFY(site.install(kOld));
        QVERIFY(kelmtest::writeFile(site.prog() + "/manifest.json",
                                    kelmtest::manifestFor(kOld, installedVersion, installedBuild)));
        kelm::setUpdaterFolder(site.prog());
    }

    // Runs one pass to its end.
    Pass runPass(const std::function<void(UpdatePrefetcher&)>& tune = {},
                 const std::function<void()>& during = {})
    {
        Pass p;
        // Created before the prefetcher and released only after the inner block has destroyed it,
        // so messages logged while the prefetcher shuts down land in the log too.
        auto cap = std::make_unique<kelmtest::MessageCapture>();
        {
            UpdatePrefetcher prefetcher;
            // A 10 ms retry delay keeps the retrying cases, such as four 404 answers, quick.
            prefetcher.setRetryDelayMs(10);
            // tune runs before start, so limits, stall time or timer hooks apply for the whole
            // pass.
            if (tune)
                tune(prefetcher);
            // The spy is attached before start, so it sees finished even if it is emitted during
            // start or during the callback.
            QSignalSpy finished(&prefetcher, &UpdatePrefetcher::finished);
            // When start returns false nothing runs and nothing is awaited. The log still tells
            // why.
            if (prefetcher.start()) {
                if (during)
                    during();
                // If finished was already emitted, wait would block for a second emission until
                // the timeout, so it is only called while the spy is empty.
                if (finished.isEmpty())
                    finished.wait(60000);
            }
        }
        p.log = cap->lines();
        cap.reset();
        // Echoed so a failing case shows the whole pass in its output.
        for (const QString& l : p.log)
            qDebug().noquote() << l;
        return p;
    }

private slots:
    void initTestCase()
    {
        // One backend serves every case. cleanup resets its faults and request log between them.
        QVERIFY(m_backend.start());
        m_backend.trustCa();
    }
    void cleanup()
    {
        m_backend.clearFaults();
        m_backend.clearLog();
        // Cleared so each case's prepare sets its own folder.
        kelm::setUpdaterFolder(QString());
    }

    void fullPass()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        const Pass p = runPass();
        // Need is 7 + 300003 + 8 = 300018 bytes, under one MB, so the start line reports 0 MB for
        // the three files.
        QVERIFY(p.logged("[UpdatePrefetch] bat dau 2.0 - 3 file, 0 MB"));
        QVERIFY(p.logged("[UpdatePrefetch] xong toan bo - 3 file ok, 0 bo lai cho updater"));
        for (const QString& path : {QString("a.dll"), QString("big.bin"), QString("sub/n.dat")})
            QCOMPARE(kelmtest::readFile(UpdateCache::versionDir("2.0") + "/files/" + path), kNew.value(path));
        // keep.txt is the same in kOld and kNew, so it is not cached.
        QVERIFY(!QFileInfo::exists(UpdateCache::versionDir("2.0") +
                                   "/files/keep.txt")); // unchanged since install
        const QJsonObject state =
            QJsonDocument::fromJson(kelmtest::readFile(UpdateCache::versionDir("2.0") + "/state.json"))
                .object();
        // state.json holds one entry for each of the three fetched files, and each is marked done.
        QCOMPARE(state.value("files").toArray().size(), 3);
        for (const QJsonValue& v : state.value("files").toArray())
            QVERIFY(v.toObject().value("done").toBool());
        // The cached manifest is byte-for-byte the published one.
        QCOMPARE(kelmtest::readFile(UpdateCache::versionDir("2.0") + "/manifest.json"), site.manifest());
        QVERIFY(kelmtest::differing(site.prog(), kOld).isEmpty()); // the installed files are never touched
        // No partial download remains anywhere under the program folder after the pass.
        QVERIFY(kelmtest::allFiles(site.prog()).filter(".part").isEmpty());
    }

    // part is what big.bin's part file holds before the pass. ignoreRanges makes the backend
    // answer with a full 200. range is the Range header expected on the first big.bin request:
    // empty for no header, or "none" for no request at all.
    void resume_data()
    {
        QTest::addColumn<QByteArray>("part");
        QTest::addColumn<bool>("ignoreRanges");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("logLine");
        // A 1000-byte part and a server that honours Range: the download continues from byte 1000.
        QTest::newRow("resume with a range") << kBig.left(1000) << false << "bytes=1000-"
                                             << "big.bin resume tu 1000 byte";
        // The request still carries bytes=1000-, but the server answers 200 with the whole body,
        // so the 1000 bytes already fetched are dropped.
        QTest::newRow("200 to a range rewrites") << kBig.left(1000) << true << "bytes=1000-"
                                                 << "server tra 200 cho request Range -> BO 1000 byte da tai";
        // A 300005-byte part exceeds the manifest size, so big.bin is fetched whole with no Range.
        // 300003 / 1024 truncates to the 292 KB in the log.
        QTest::newRow("part larger than the file") << kBig + "xx" << false << ""
                                                   << "big.bin tai tu dau 292 KB";
        // A complete, correct part is only hash-checked, and no request is made.
        QTest::newRow("full part only verified") << kBig << false << "none"
                                                 << "da du byte tu luot truoc -> chi verify";
        // Right size, wrong bytes: the hash check fails, the part is deleted and the file is
        // fetched from the start.
        QTest::newRow("bad full part fetched again") << QByteArray(kBig.size(), 'z') << false << ""
                                                     << "big.bin hash lech -> xoa, tai lai";
    }
    void resume()
    {
        QFETCH(QByteArray, part);
        QFETCH(bool, ignoreRanges);
        QFETCH(QString, range);
        QFETCH(QString, logLine);
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        // Serves the site again with the row's ignoreRanges setting.
        QVERIFY(m_backend.serve("/upd/", site.dir(), ignoreRanges));
        // Placed where the pass looks for big.bin's partial download in 2.0.
        QVERIFY(kelmtest::writeFile(UpdateCache::partFilePath("2.0", kBigEntry), part));
        const Pass p = runPass();
        QVERIFY2(p.logged(logLine), qPrintable(logLine));
        QVERIFY(p.logged("xong toan bo - 3 file ok, 0 bo lai"));
        // Every row must still end with the correct big.bin in the cache.
        QCOMPARE(kelmtest::readFile(UpdateCache::cachedFilePath("2.0", kBigEntry)), kBig);
        const QList<QJsonObject> req = m_backend.httpRequests("/upd/big.bin");
        if (range == "none") {
            QVERIFY(req.isEmpty());
        } else {
            QVERIFY(!req.isEmpty());
            QCOMPARE(req.first().value("range").toString(), range);
            // A later request may restart without a Range header, or repeat the first one.
            QVERIFY(req.last().value("range").isNull() || range == req.last().value("range").toString());
        }
    }

    // setup selects the case, logLine must appear, and fetched tells whether big.bin ends up
    // correctly cached.
    void endings_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("fetched");
        // big.bin answers 404 each time, so it is left to the updater while the other two files
        // are fetched.
        QTest::newRow("404 four times") << "404"
                                        << "xong toan bo - 2 file ok, 1 bo lai cho updater" << false;
        QTest::newRow("stall") << "stall"
                               << "[UpdatePrefetch] dung im qua" << false;
        QTest::newRow("cut body") << "cut"
                                  << "[UpdatePrefetch] big.bin dut o" << false;
        QTest::newRow("need at the cap") << "cap-ok"
                                         << "xong toan bo - 3 file ok" << true;
        // The cap is one byte below the 300018-byte need. Both figures print as 0 MB.
        QTest::newRow("need over the cap") << "cap"
                                           << "can tai 0 MB > tran 0 MB -> de updater lo" << false;
        QTest::newRow("free-space floor") << "floor"
                                          << "dia con it cho -> khong tai san" << false;
        QTest::newRow("free space less what the pass needs") << "floor-need"
                                                             << "dia con it cho -> khong tai san" << false;
        QTest::newRow("bad signature") << "badsig"
                                       << "CHU KY MANIFEST SAI -> khong tai san gi ca" << false;
        QTest::newRow("manifest for x86") << "arch"
                                          << "manifest khong danh cho ban nay: arch=x86 (can x64)" << false;
        QTest::newRow("manifest unreachable")
            << "nomanifest"
            << "tai manifest/sig hong -> thoi (updater se tu tai): " << false;
        // The installed build, 200, equals the published build.
        QTest::newRow("installed build is newer") << "latest"
                                                  << "da moi nhat -> khong co gi de tai san" << false;
        // Both builds are -1 and both versions are 2.0, yet the three changed files are still
        // fetched.
        QTest::newRow("no build, same version") << "samever"
                                                << "xong toan bo - 3 file ok" << true;
        // With no installed manifest, keep.txt is fetched as well, making four files.
        QTest::newRow("no installed manifest") << "noinstalled"
                                               << "xong toan bo - 4 file ok" << true;
        // All three changed files are already in the cache, so nothing is fetched.
        QTest::newRow("everything cached") << "cached"
                                           << "kho tam da du cho 2.0" << false;
    }
    void endings()
    {
        QFETCH(QString, setup);
        QFETCH(QString, logLine);
        QFETCH(bool, fetched);
        kelmtest::UpdateSite site(m_backend);
        if (setup == "latest")
            prepare(site, 200, "1.0", 200);
        else if (setup == "samever")
            prepare(site, -1, "2.0", -1);
        else
            prepare(site);
        // 7 + 300003 + 8 = 300018 bytes for a.dll, big.bin and sub/n.dat. keep.txt is left out
        // because it does not change.
        const qint64 need = kNew.value("a.dll").size() + kBig.size() + kNew.value("sub/n.dat").size();
        std::function<void(UpdatePrefetcher&)> tune;
        if (setup == "404") {
            QVERIFY(m_backend.fault("status", {{"path", "/upd/big.bin"}, {"status", 404}}));
        } else if (setup == "stall") {
            // The limit covers the other files' handshakes too: far above what
            // a busy machine takes, with a stall that outlasts it.
            QVERIFY(m_backend.fault("stall", {{"path", "/upd/big.bin"}, {"delayMs", 300000}}));
            tune = [](UpdatePrefetcher& p) { p.setStallMs(5000); };
        } else if (setup == "cut") {
            QVERIFY(m_backend.fault("cut", {{"path", "/upd/big.bin"}}));
        } else if (setup == "cap-ok" || setup == "cap") {
            // A cap equal to the need passes and a cap one byte lower is refused. A floor of 0
            // keeps free space out of it.
            tune = [=](UpdatePrefetcher& p) { p.setLimits(setup == "cap" ? need - 1 : need, 0); };
        } else if (setup == "floor") {
            // A 2^40-byte cap cannot be the cause, and a 2^62-byte floor lies above any disk's
            // free space.
            tune = [](UpdatePrefetcher& p) { p.setLimits(1LL << 40, 1LL << 62); };
        } else if (setup == "floor-need") {
            // The manifest claims 400 MiB; the floor lies 200 MiB below the free space.
            QByteArray m = site.manifest();
            // The published size of big.bin becomes 400 MiB. The pattern must match the manifest's
            // formatting exactly, or QVERIFY on the range check below will not be reached
            // meaningfully.
            m.replace("\"size\": " + QByteArray::number(kBig.size()), "\"size\": 419430400");
            QVERIFY(site.publishRaw(kNew, m));
            const qint64 available = QStorageInfo(site.prog()).bytesAvailable();
            QVERIFY(available > 419430400);
            // The floor is free space minus 200 MiB. Free space alone clears it, but free space
            // minus the 400 MiB need falls 200 MiB below it, so only a check that counts the need
            // declines.
            tune = [=](UpdatePrefetcher& p) { p.setLimits(1LL << 40, available - 209715200); };
        } else if (setup == "badsig") {
            // Republished with the "rsa" argument, after which the pass rejects the manifest's
            // signature.
            QVERIFY(site.publishRaw(kNew, site.manifest(), "rsa"));
        } else if (setup == "arch") {
            // Only the arch field changes, from x64 to x86.
            QVERIFY(site.publishRaw(kNew, site.manifest().replace("\"arch\": \"x64\"", "\"arch\": \"x86\"")));
        } else if (setup == "nomanifest") {
            QVERIFY(QFile::remove(site.dir() + "/manifest.json"));
        } else if (setup == "noinstalled") {
            QVERIFY(QFile::remove(site.prog() + "/manifest.json"));
        } else if (setup == "cached") {
            for (const QString& path : {QString("a.dll"), QString("big.bin"), QString("sub/n.dat")})
                QVERIFY(
                    kelmtest::writeFile(UpdateCache::versionDir("2.0") + "/files/" + path, kNew.value(path)));
        }
        const Pass p = runPass(tune);
        QVERIFY2(p.logged(logLine), qPrintable(logLine));
        // big.bin is correct in the cache only when the pass fetched it, or when the cached case
        // wrote it beforehand.
        QCOMPARE(kelmtest::readFile(UpdateCache::cachedFilePath("2.0", kBigEntry)) == kBig,
                 fetched || setup == "cached");
        if (setup == "404")
            QCOMPARE(m_backend.httpRequests("/upd/big.bin").size(), 4);
        if (setup == "cached")
            QVERIFY(!QFileInfo::exists(UpdateCache::versionDir("2.0") + "/state.json"));
        // Stall and cut end without big.bin but keep file entries in state.json for a later pass.
        if (setup == "stall" || setup == "cut") {
            const QJsonObject state =
                QJsonDocument::fromJson(kelmtest::readFile(UpdateCache::versionDir("2.0") + "/state.json"))
                    .object();
            QVERIFY(!state.value("files").toArray().isEmpty());
        }
    }

    // The throttle: each 100 ms tick lets about 100 KiB be written; only what
    // the reply still buffers when it ends (at most 256 KiB) goes unthrottled.
    void throttleHoldsAbout1MBPerSecond()
    {
        // 3 × 1048576 = 3145728 bytes.
        const QByteArray huge(3 * 1048576, 'h');
        const FileSet next{{"huge.bin", huge}};
        kelmtest::UpdateSite site(m_backend);
        QVERIFY(site.publish(next, "2.0", 200));
        QVERIFY(site.configure(site.manifestUrl()));
        kelm::setUpdaterFolder(site.prog());
        int ticks = 0;
        const Pass p = runPass([&](UpdatePrefetcher& pf) {
            // The throttle timer is found by its object name, and each timeout is counted.
            auto* tick = pf.findChild<QTimer*>("prefetchTick");
            QVERIFY(tick);
            connect(tick, &QTimer::timeout, this, [&] { ++ticks; });
        });
        QVERIFY(p.logged("xong toan bo - 1 file ok"));
        // (3145728 − 2 × 262144) / 102400 = 2621440 / 102400, which truncates to 25: the fewest
        // ticks allowed if each tick writes about 100 KiB apart from two 256 KiB buffers.
        const int floor = (huge.size() - 2 * 262144) / 102400;
        QVERIFY2(ticks >= floor, qPrintable(QString("%1 ticks, at least %2").arg(ticks).arg(floor)));
    }

    void stopsWhenTheMainProgramExits()
    {
        kelmtest::UpdateSite site(m_backend);
        prepare(site);
        // big.bin arrives in 4 chunks over 20 s, so the download is still running when the program
        // is killed.
        QVERIFY(m_backend.fault("drip", {{"path", "/upd/big.bin"}, {"delayMs", 20000}, {"chunks", 4}}));
        QProcess app;
        // The helper stands in for the running main program. Only its pid is used here.
        app.start(kelmtest::binPath("kelm_mutex_holder"), {"KelmTool_MainApp_Running"});
        // Waits for its first output so the process exists before its pid is taken.
        QVERIFY(app.waitForReadyRead(10000));
        const QString part = UpdateCache::partFilePath("2.0", kBigEntry);
        const Pass p = runPass(
            [&](UpdatePrefetcher& pf) {
                // The pass watches the helper's process and stops once it is gone.
                pf.watchAppProcess(kelm::platform::ProcessHandle::open(app.processId()), 50);
            },
            [&] {
                // The kill comes only after the part file has bytes, so the stop happens
                // mid-download.
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 30000);
                app.kill();
                app.waitForFinished();
            });
        QVERIFY(p.logged("[UpdatePrefetch] app da dong -> dung tai"));
        QVERIFY(p.logged("[UpdatePrefetch] dung - xong"));
        QVERIFY(QFileInfo(part).size() > 0); // kept for a later resume
        const QJsonObject state =
            QJsonDocument::fromJson(kelmtest::readFile(UpdateCache::versionDir("2.0") + "/state.json"))
                .object();
        // state.json must show big.bin with a non-zero byte count, so a later pass can resume it.
        bool recorded = false;
        for (const QJsonValue& v : state.value("files").toArray())
            recorded |=
                v.toObject().value("path").toString() == "big.bin" && v.toObject().value("got").toInt() > 0;
        QVERIFY(recorded);
    }
};

QTEST_GUILESS_MAIN(TestUpdatePrefetcher)
#include "test_updateprefetcher.moc"
