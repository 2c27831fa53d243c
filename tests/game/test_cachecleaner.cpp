/*
 * Drives CacheCleaner through whole runs under Qt Test. Its two external programs, the
 * internet-cache and DNS steps, are swapped for small shell commands, so exit codes, missing
 * programs, crashes and timeouts can be provoked on a Unix host. Each test builds a fresh cleaner,
 * starts it, and reads the Result carried by its single finished signal, while progress signals
 * name the four steps in order. The Flash data tests point APPDATA, LOCALAPPDATA and TEMP into a
 * temporary folder that init empties. The network tests attach the cleaner to a GameHost's network
 * manager served by a local backend.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/i18n.h"
#include "game/cachecleaner.h"
#include "game/flashlso.h"
#include "game/gamehost.h"
#include "net/platformnetworkmanager.h"

#include <QAbstractNetworkCache>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using kelm::CacheCleaner;
using Step = CacheCleaner::ExternalStep;

// Lets ExternalStep travel inside QVariant, which QTest::addColumn<Step> and QFETCH need.
Q_DECLARE_METATYPE(CacheCleaner::ExternalStep)

namespace {

// Fills ExternalStep in its field order: program, arguments, label, limit. The label is the text
// that failedSteps and the warnings report, and the hang rows show a program still running after
// limitMs being failed.
Step step(const QString& label, const QString& program, const QStringList& args = {}, int limitMs = 60000)
{
    return {program, args, label, limitMs};
}

// Step labels as the cleaner reports them; defaultPrograms shows the default steps carry the same
// labels.
const QString Internet = "ClearMyTracksByProcess";
const QString Dns = "ipconfig /flushdns";

// QVERIFY in this helper records a failure but returns only from the helper, so the calling test
// runs on.
void touch(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

class TestCacheCleaner : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole test object; init empties it before every test, so the same paths
    // are reused safely across tests.
    QTemporaryDir m_dir;

    // Runs one cleaning and returns its result; the run must end exactly once.
    CacheCleaner::Result run(CacheCleaner& cleaner)
    {
        QSignalSpy finished(&cleaner, &CacheCleaner::finished);
        cleaner.start();
        // finished may already have been emitted inside start, and wait() only sees new emissions,
        // so the spy is checked first.
        if (finished.isEmpty())
            finished.wait(30000);
        // Zero or several emissions give a Result built from -1 and a "no finished" list, which no
        // expected value in the tests matches.
        if (finished.size() != 1)
            return {-1, {"no finished"}};
        return finished.at(0).at(0).value<CacheCleaner::Result>();
    }

private slots:
    void initTestCase()
    {
        CacheCleaner::registerResultType();
        // registerResultType returns the metatype id, and calling it a second time gives the same
        // id as the name lookup, so registering twice yields one type.
        QCOMPARE(QMetaType::type("kelm::CacheCleaner::Result"), CacheCleaner::registerResultType());
    }

    // Starting each test with an empty folder and the three folder variables unset keeps one
    // test's files and settings from reaching the next.
    void init()
    {
        QVERIFY(QDir(m_dir.path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_dir.path()));
        qunsetenv("APPDATA");
        qunsetenv("LOCALAPPDATA");
        qunsetenv("TEMP");
    }

    // Each row replaces both external steps and lists the labels expected in failedSteps and the
    // warning lines expected exactly once in the log.
    void externalSteps_data()
    {
        QTest::addColumn<Step>("internet");
        QTest::addColumn<Step>("dns");
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("both succeed")
            << step(Internet, "true") << step(Dns, "true") << QStringList() << QStringList();
        QTest::newRow("exit code") << step(Internet, "sh", {"-c", "exit 3"}) << step(Dns, "true")
                                   << QStringList{Internet}
                                   << QStringList{"[cache] bước lỗi: ClearMyTracksByProcess exit 3"};
        QTest::newRow("dns missing") << step(Internet, "true") << step(Dns, m_dir.path() + "/no-such-program")
                                     << QStringList{Dns}
                                     << QStringList{"[cache] không chạy được: ipconfig /flushdns"};
        // A program killed by a signal counts as a failed step like a nonzero exit; only the DNS
        // step's exit-code warning is checked in this row.
        QTest::newRow("crash") << step(Internet, "sh", {"-c", "kill -9 $$"}) << step(Dns, "false")
                               << QStringList{Internet, Dns}
                               << QStringList{"[cache] bước lỗi: ipconfig /flushdns exit 1"};
        // sleep 60 against a 200 ms limit: the step is cut off and the run ends long before the
        // program would.
        QTest::newRow("hang") << step(Internet, "true") << step(Dns, "sleep", {"60"}, 200) << QStringList{Dns}
                              << QStringList{"[cache] quá giờ: ipconfig /flushdns"};
        // Both steps time out in turn, so the DNS step still runs after the first one is stopped,
        // roughly 400 ms in all.
        QTest::newRow("both hang") << step(Internet, "sleep", {"60"}, 200) << step(Dns, "sleep", {"60"}, 200)
                                   << QStringList{Internet, Dns}
                                   << QStringList{"[cache] quá giờ: ClearMyTracksByProcess",
                                                  "[cache] quá giờ: ipconfig /flushdns"};
    }
    void externalSteps()
    {
        QFETCH(Step, internet);
        QFETCH(Step, dns);
        QFETCH(QStringList, failed);
        QFETCH(QStringList, warnings);
        kelmtest::MessageCapture log;
        CacheCleaner cleaner;
        cleaner.setInternetCacheStep(internet);
        cleaner.setDnsStep(dns);
        QSignalSpy progress(&cleaner, &CacheCleaner::progress);
        const CacheCleaner::Result result = run(cleaner);
        QCOMPARE(result.failedSteps, failed);
        // No Flash folders exist after init, so nothing is removed.
        QCOMPARE(result.removedFlashItems, 0);
        for (const QString& w : warnings)
            QCOMPARE(log.count(w), 1);
        QStringList steps;
        for (const QList<QVariant>& args : progress)
            steps << args.at(0).toString();
        // One progress signal per step in a fixed order, whatever the external programs did. Both
        // sides go through i18n, so the comparison holds in any language.
        QCOMPARE(steps,
                 (QStringList{kelm::i18n::tr("cache.step.webkit"), kelm::i18n::tr("cache.step.wininet"),
                              kelm::i18n::tr("cache.step.dns"), kelm::i18n::tr("cache.step.flash")}));
        QVERIFY(!cleaner.isBusy());
    }

    // The program names of the other platform do not start here: each is a
    // failed step, and the run still ends.
    void defaultPrograms()
    {
        const QByteArray path = qgetenv("PATH");
        // PATH points at the empty temp folder so the default program names cannot be found; it is
        // restored before the first QCOMPARE can return early.
        qputenv("PATH", m_dir.path().toUtf8());
        kelmtest::MessageCapture log;
        CacheCleaner cleaner;
        const CacheCleaner::Result result = run(cleaner);
        qputenv("PATH", path);
        QCOMPARE(result.failedSteps, (QStringList{Internet, Dns}));
        QCOMPARE(log.count("[cache] không chạy được: ClearMyTracksByProcess"), 1);
        QCOMPARE(log.count("[cache] không chạy được: ipconfig /flushdns"), 1);
    }

    // The overdue program is killed, and its late reports neither record the
    // step again nor start the next one a second time.
    void overdueStepIsKilledOnce()
    {
        const QString pidFile = m_dir.path() + "/pid";
        CacheCleaner cleaner;
        // The limit leaves a busy machine time to start the shell and write its pid.
        cleaner.setInternetCacheStep(
            step(Internet, "sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 60"}, 3000));
        cleaner.setDnsStep(step(Dns, "true"));
        QSignalSpy progress(&cleaner, &CacheCleaner::progress);
        QSignalSpy finished(&cleaner, &CacheCleaner::finished);
        cleaner.start();
        QVERIFY(cleaner.isBusy());
        cleaner.start(); // ignored while running
        QVERIFY(finished.wait(30000));
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The pid is read once the run has ended; exec makes sleep take over the shell's pid, so
        // it names the very program the cleaner had to kill.
        const QByteArray procDir = "/proc/" + f.readAll().trimmed();
        // Killed means gone or a zombie not yet reaped (under load that can take a while).
        const auto gone = [&procDir] {
            QFile stat(QString::fromLatin1(procDir + "/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                return true;
            const QByteArray line = stat.readAll();
            // The process name in stat sits in parentheses and may hold spaces or ')', so the
            // state letter is read one space after the last ')'.
            const int paren = line.lastIndexOf(')');
            return paren >= 0 && line.mid(paren + 2, 1) == "Z";
        };
        QTRY_VERIFY_WITH_TIMEOUT(gone(), 60000);
        // The short wait gives any late exit or error report of the killed process time to arrive.
        // Exactly one finished and four progress signals then show that none of them was acted on
        // twice.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(progress.size(), 4);
        QCOMPARE(finished.at(0).at(0).value<CacheCleaner::Result>().failedSteps, QStringList{Internet});
    }

    // A second run after the first starts from an empty result.
    void secondRunStartsAfresh()
    {
        CacheCleaner cleaner;
        cleaner.setInternetCacheStep(step(Internet, "false"));
        cleaner.setDnsStep(step(Dns, "true"));
        // The first run fails the internet step; the second must not carry that label over.
        QCOMPARE(run(cleaner).failedSteps, QStringList{Internet});
        cleaner.setInternetCacheStep(step(Internet, "true"));
        QCOMPARE(run(cleaner).failedSteps, QStringList());
    }

    void flashData()
    {
        const QString roaming = m_dir.path() + "/roaming", local = m_dir.path() + "/local",
                      temp = m_dir.path() + "/temp", outside = m_dir.path() + "/outside";
        qputenv("APPDATA", roaming.toUtf8());
        qputenv("LOCALAPPDATA", local.toUtf8());
        qputenv("TEMP", temp.toUtf8());
        // Two Flash Player folders under APPDATA, then the same two under LOCALAPPDATA; TEMP is
        // searched separately, not listed here.
        QCOMPARE(CacheCleaner::flashDataDirectories(),
                 (QStringList{roaming + "/Adobe/Flash Player", roaming + "/Macromedia/Flash Player",
                              local + "/Adobe/Flash Player", local + "/Macromedia/Flash Player"}));
        touch(outside + "/keep");
        // The settings folder under APPDATA is the lower-case one the defaults are written to.
        const QStringList kept{"MACROMEDIA.COM", "macromedia.com", "Macromedia.COM", "macromedia.Com"};
        int i = 0;
        // Each data folder gets a settings folder in a different letter case, which must survive,
        // plus four top-level entries that must go: AssetCache, .hidden, file.bin and a link whose
        // target outside must survive.
        for (const QString& dir : CacheCleaner::flashDataDirectories()) {
            touch(dir + "/" + kept.at(i++) + "/support/flashplayer/sys/other.sol");
            touch(dir + "/AssetCache/ABC/x.swz");
            touch(dir + "/.hidden");
            touch(dir + "/file.bin");
            QVERIFY(QFile::link(outside, dir + "/link"));
        }
        touch(temp + "/FlashTmp0");
        touch(temp + "/FlashTmpDir/inner/a");
        touch(temp + "/flaA1.tmp");
        touch(temp + "/fla_folder.tmp/keep");
        touch(temp + "/other.txt");
        touch(temp + "/flash.txt");

        CacheCleaner cleaner;
        cleaner.setInternetCacheStep(step(Internet, "true"));
        cleaner.setDnsStep(step(Dns, "true"));
        const CacheCleaner::Result result = run(cleaner);
        QCOMPARE(result.failedSteps, QStringList());
        // Four removed entries in each of four folders, plus FlashTmp0, FlashTmpDir and flaA1.tmp
        // from TEMP: 16 + 3 = 19. Kept settings folders add nothing.
        QCOMPARE(result.removedFlashItems, 4 * 4 + 3);

        i = 0;
        for (const QString& dir : CacheCleaner::flashDataDirectories())
            QCOMPARE(
                QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                QStringList{kept.at(i++)});
        QVERIFY(QFile::exists(roaming +
                              "/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys/other.sol"));
        QVERIFY(QFile::exists(outside + "/keep"));
        // FlashTmp entries go whether they are files or folders, fla….tmp goes only as a file, so
        // fla_folder.tmp stays along with names that fit neither pattern.
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"fla_folder.tmp", "flash.txt", "other.txt"}));
        // The storage defaults are written again afterwards.
        const kelm::flashlso::SolFile sol =
            kelm::flashlso::loadSettings(kelm::flashlso::settingsSolPath(), "x");
        QVERIFY(sol.verified);
        QVERIFY(kelm::flashlso::findProperty(sol.properties, "defaultalways"));
    }

    // A data folder that is itself a link is left whole, and so is its target.
    void flashDataFolderThatIsALink()
    {
        const QString roaming = m_dir.path() + "/roaming", outside = m_dir.path() + "/outside";
        qputenv("APPDATA", roaming.toUtf8());
        touch(outside + "/photo.jpg");
        touch(outside + "/sub/doc.txt");
        QDir().mkpath(roaming + "/Adobe");
        QVERIFY(QFile::link(outside, roaming + "/Adobe/Flash Player"));
        touch(roaming + "/Macromedia/Flash Player/AssetCache/x.swz");

        kelmtest::MessageCapture log;
        CacheCleaner cleaner;
        cleaner.setInternetCacheStep(step(Internet, "true"));
        cleaner.setDnsStep(step(Dns, "true"));
        // Only the AssetCache under the real folder counts: the linked folder is skipped whole,
        // not entered, so nothing behind it is touched.
        QCOMPARE(run(cleaner).removedFlashItems, 1);
        QVERIFY(QFile::exists(outside + "/photo.jpg"));
        QVERIFY(QFile::exists(outside + "/sub/doc.txt"));
        QVERIFY(QFileInfo(roaming + "/Adobe/Flash Player").isSymLink());
        QVERIFY(!QFile::exists(roaming + "/Macromedia/Flash Player/AssetCache"));
        // The skipped link is logged exactly once, with its full path.
        QCOMPARE(log.count(QString::fromUtf8("[cache] bỏ qua thư mục là liên kết: ") + roaming +
                           "/Adobe/Flash Player"),
                 1);
    }

    // The game host's disk cache is emptied and its idle connections are
    // dropped: the next page comes over a new connection.
    void gameHostCaches()
    {
        kelmtest::LocalBackend backend;
        QVERIFY(backend.start());
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", backend.baseUrl()}}));
        const QString portal = QStringLiteral("http://127.0.0.1:%1").arg(backend.port());
        QVERIFY(
            backend.page("/cached.html", "<html>cached</html>", 200, {{"Cache-Control", "max-age=3600"}}));
        QVERIFY(backend.page("/next.html", "<html>next</html>"));
        // With keep-alive the connection of the first page stays open after it, so a reused
        // connection would show the same conn value below.
        QVERIFY(backend.keepAlive(true));

        kelm::GameHost host(nullptr, false);
        QSignalSpy loaded(&host, &kelm::GameHost::gameLoaded);
        host.navigate(portal + "/cached.html");
        QVERIFY(loaded.wait(10000) && loaded.last().first().toBool());
        QAbstractNetworkCache* cache = host.networkManager()->cache();
        // The Cache-Control header lets the first page land in the disk cache, which the test
        // checks before cleaning.
        QVERIFY(cache && cache->metaData(QUrl(portal + "/cached.html")).isValid());

        CacheCleaner cleaner;
        cleaner.setNetworkManager(host.networkManager());
        cleaner.setInternetCacheStep(step(Internet, "true"));
        cleaner.setDnsStep(step(Dns, "true"));
        QCOMPARE(run(cleaner).failedSteps, QStringList());
        QVERIFY(!cache->metaData(QUrl(portal + "/cached.html")).isValid());
        // The entry is gone and the whole cache is empty, not just this URL.
        QCOMPARE(cache->cacheSize(), 0);

        host.navigate(portal + "/next.html");
        QVERIFY(loaded.wait(10000) && loaded.last().first().toBool());
        QVERIFY(backend.keepAlive(false));
        const int before = backend.httpRequests("/cached.html").last().value("conn").toInt();
        const int after = backend.httpRequests("/next.html").last().value("conn").toInt();
        // The conn field of each recorded request tells the server-side connections apart;
        // different values mean the idle connection was dropped by the cleaning.
        QVERIFY(before != after);
    }

    // The game keeps running while the cache is cleared: a request of the game
    // view still on the wire finishes normally.
    void runningGameRequestSurvives()
    {
        kelmtest::LocalBackend backend;
        QVERIFY(backend.start());
        QVERIFY(backend.route("POST", "/late", "{\"late\":true}"));
        // The backend holds the first /late answer back for 1 s, so the cleaning runs while the
        // POST is still open.
        QVERIFY(backend.fault("slow", {{"count", 1}, {"path", "/late"}, {"delayMs", 1000}}));

        kelm::GameHost host(nullptr, false);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/late").arg(backend.port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = host.networkManager()->post(request, QByteArray("{}"));
        QSignalSpy sent(reply, &QNetworkReply::uploadProgress);
        QVERIFY(sent.wait(5000)); // on the wire, waiting for the answer

        CacheCleaner cleaner;
        cleaner.setNetworkManager(host.networkManager());
        cleaner.setInternetCacheStep(step(Internet, "true"));
        cleaner.setDnsStep(step(Dns, "true"));
        QCOMPARE(run(cleaner).failedSteps, QStringList());

        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The reply may have finished during the cleaning already; only otherwise is it waited
        // for.
        QVERIFY(reply->isFinished() || finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("{\"late\":true}"));
        reply->deleteLater();
    }

    // A cleaner deleted in the middle of a step takes its program with it.
    void deletedWhileRunning()
    {
        const QString pidFile = m_dir.path() + "/pid";
        // Created on the heap because the test deletes it in the middle of its first step.
        auto* cleaner = new CacheCleaner;
        cleaner->setInternetCacheStep(
            step(Internet, "sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 60"}));
        QSignalSpy finished(cleaner, &CacheCleaner::finished);
        cleaner->start();
        // A non-empty pid file means the shell is running, so the step is under way.
        QTRY_VERIFY(QFileInfo(pidFile).size() > 0);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray procDir = "/proc/" + f.readAll().trimmed();
        delete cleaner;
        // Right after delete the /proc entry is gone, so the program was killed and reaped inside
        // the destructor, and the interrupted run never emits finished.
        QVERIFY(!QFile::exists(procDir));
        QCOMPARE(finished.size(), 0);
    }
};

QTEST_MAIN(TestCacheCleaner)
#include "test_cachecleaner.moc"
