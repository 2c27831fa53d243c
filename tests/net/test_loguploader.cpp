/*
 * Tests kelm::LogUploader, which turns error codes, leftover log files and crash artefacts into
 * JSON reports and posts them, signed, to the backend's /logs/report. A report that cannot be
 * delivered is kept in the pending folder as report-<ts>-a<attempt>.json. Later passes try it
 * again until it goes out, is refused, or grows too old or too often tried. Crash files are
 * claimed by renaming them with a per-process prefix and end up in "sent". Tests feed the uploader
 * through codeSink, startFlushTimer, queuePending and writeSessionReport with short timings, then
 * read what the LocalBackend logged and what the folders hold.
 */
#include "../support/kelmcryptotest.h"
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/logfile.h"
#include "core/logsession.h"
#include "net/loguploader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using kelm::LogUploader;

namespace {

// Given both to the backend, which checks signatures, and to the deployment, which the uploader
// signs with. logSigOk in the request log shows the two agree.
const QByteArray kSigningKey = "0123456789abcdefghijklmnopqrstuv";

// An unreadable file and an empty one both give an empty array.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are created first. The modification time is set ageMs in the past, which the
// ordering, age and stale-claim checks below read. A failed QVERIFY returns only from this helper,
// not from the calling test.
void writeFile(const QString& path, const QByteArray& data, qint64 ageMs = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.flush();
    f.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(-ageMs), QFileDevice::FileModificationTime);
}

// Files only, sorted by name, so comparisons against fixed lists are stable.
QStringList filesIn(const QString& dir, const QString& pattern = QStringLiteral("*"))
{
    return QDir(dir).entryList({pattern}, QDir::Files, QDir::Name);
}

} // namespace

class TestLogUploader : public QObject
{
    Q_OBJECT

    QTemporaryDir m_keys;
    kelmtest::KeyPair m_logKey;
    kelmtest::LocalBackend m_backend;
    QJsonObject m_settings;
    QString m_deploymentFile;

    // Writes a deployment file from the base settings with this backend URL and a resolver URL,
    // the local backend's when none is given, and makes it current.
    void useBaseUrl(const QString& base, const QString& doh = QString())
    {
        QJsonObject o = m_settings;
        o.insert(kelm::DeploymentSettings::BackendBaseUrl, base);
        o.insert(kelm::DeploymentSettings::DohResolverUrl, doh.isEmpty() ? m_backend.dohUrl() : doh);
        QVERIFY(kelmtest::useDeployment(o, m_deploymentFile));
    }
    QString pending() const { return kelm::logfile::pendingDir(); }
    // Windows and timeouts shrink to tens of milliseconds or a few seconds so passes finish
    // quickly. reportGapMs is not set here, so its default applies unless a test sets it.
    static LogUploader::Timing fast()
    {
        LogUploader::Timing t;
        t.collectMs = 30;
        t.nextEntryMs = 10;
        t.brokenEntryMs = 10;
        t.postTimeoutMs = 5000;
        t.dohTimeoutMs = 5000;
        return t;
    }
    // Each entry is the backend's record of one request, holding its headers, the decoded report
    // and logSigOk.
    QList<QJsonObject> reports() { return m_backend.httpRequests("/logs/report"); }
    // Runs a pass until nothing is left or busy. The pass starts on the
    // timer, and between two entries it is neither busy nor out of entries.
    static void runPass(LogUploader& up)
    {
        // The 30 ms wait lets the pass begin; checking at once could succeed on the idle state
        // before the timer fired.
        up.startFlushTimer(0);
        QTest::qWait(30);
        QTRY_VERIFY_WITH_TIMEOUT(!up.isBusy() && up.passEntriesLeft() == 0, 15000);
    }
    // A backend that takes connections and never answers: only the time
    // limit ends a request, and no other test can take its port meanwhile.
    QTcpServer m_silent;
    // Listens once on a free loopback port and keeps it for the whole run, so every call returns
    // the same URL.
    QString silentUrl()
    {
        if (!m_silent.isListening())
            m_silent.listen(QHostAddress::LocalHost, 0);
        return QStringLiteral("https://127.0.0.1:%1").arg(m_silent.serverPort());
    }

private slots:
    // The backend gets the signing key and the private key file, and the deployment gets the
    // matching public key. The wrapped session key must exist before anything is sent. The first
    // pushed line is the marker later tests look for in logText.
    void initTestCase()
    {
        QVERIFY(m_keys.isValid());
        m_logKey = kelmtest::generateKeyPair(m_keys.path());
        QVERIFY(m_logKey.isValid());
        kelmtest::LocalBackend::Options o;
        o.logSigningKey = kSigningKey;
        o.logPrivateKeyFile = m_logKey.privatePath;
        QVERIFY(m_backend.start(o));
        m_backend.trustCa();
        m_settings = kelmtest::testDeployment(QByteArray(), m_logKey.publicPem);
        m_settings.insert(kelm::DeploymentSettings::LogReportSigningKey, QString::fromLatin1(kSigningKey));
        m_deploymentFile = m_keys.path() + "/deployment.json";
        useBaseUrl(m_backend.baseUrl());
        QVERIFY(!kelm::logsession::wrappedKey().isEmpty());
        kelm::logfile::pushLine('I', "[test] dong log dau tien cua phien");
    }

    void init()
    {
        // Restores the default deployment, since some tests point the base URL elsewhere.
        useBaseUrl(m_backend.baseUrl());
        m_backend.clearFaults();
        m_backend.clearLog();
        QDir(pending()).removeRecursively();
        QDir(LogUploader::crashDir()).removeRecursively();
    }

    // Worked examples: a claimed name is "sending-<pid>-" plus the original, and unclaimedName
    // strips any such prefix. attemptOf reads 12 from "-a12.json" and 0 from other names. origTsOf
    // reads the number after "report-", and 0 otherwise.
    void nameHelpers()
    {
        QCOMPARE(LogUploader::claimPrefix(), QString("sending-%1-").arg(QCoreApplication::applicationPid()));
        QCOMPARE(LogUploader::unclaimedName("sending-42-crash-1.dmp"), QString("crash-1.dmp"));
        QCOMPARE(LogUploader::unclaimedName("plain.dmp"), QString("plain.dmp"));
        QCOMPARE(LogUploader::attemptOf("/p/report-1700-a12.json"), 12);
        QCOMPARE(LogUploader::attemptOf("/p/leftover-x.log"), 0);
        QCOMPARE(LogUploader::origTsOf("/p/report-1700000000000-a3.json"), Q_INT64_C(1700000000000));
        QCOMPARE(LogUploader::origTsOf("/p/other.json"), Q_INT64_C(0));
        QVERIFY(LogUploader::isCrashArtifact(LogUploader::crashDir() + "/x.dmp"));
        QVERIFY(!LogUploader::isCrashArtifact(""));
        QCOMPARE(LogUploader::reportUrl(), m_backend.baseUrl() + "/logs/report");
    }

    // Three codes from another thread inside one window give a single report whose codes hold
    // N1001 once and S1004 once.
    void errorCodesReachTheBackendSigned()
    {
        LogUploader up;
        up.setTiming(fast());
        up.context.session = kelm::logsession::sessionId();
        up.context.deviceId = "dev-1";
        up.context.role = "clone";
        const auto sink = up.codeSink();
        // Reported from another thread, twice, then a second code in the window.
        QThread* t = QThread::create([&]() {
            sink("N1001");
            sink("N1001");
            sink("S1004");
        });
        t->start();
        t->wait();
        delete t;
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, 10000);
        QTRY_VERIFY(!up.isBusy());
        const QJsonObject req = reports().first();
        QVERIFY(req.value("logSigOk").toBool());
        const QJsonObject headers = req.value("headers").toObject();
        QCOMPARE(headers.value("X-ZV-Env").toString(), QString("prod"));
        QCOMPARE(headers.value("X-ZV-Client").toString(), kelm::logsession::sessionId());
        QCOMPARE(headers.value("X-ZV-Req-Id").toString().size(), 36);
        QCOMPARE(headers.value("Content-Type").toString(), QString("application/json"));
        const QJsonObject r = req.value("report").toObject();
        QVERIFY(r.value("compact").toBool());
        QCOMPARE(r.value("reason").toString(), QString("errcode"));
        QCOMPARE(r.value("codes").toArray(), QJsonArray({"N1001", "S1004"}));
        QCOMPARE(r.value("v").toInt(), 1);
        QCOMPARE(r.value("enc").toInt(), 1);
        QCOMPARE(r.value("dropped").toInt(), 0);
        QCOMPARE(r.value("diag").toBool(true), false);
        QCOMPARE(r.value("app").toString(), QString("153"));
        QCOMPARE(r.value("build").toInt(), 153);
        QCOMPARE(r.value("env").toString(), QString("prod"));
        QCOMPARE(r.value("role").toString(), QString("clone"));
        QCOMPARE(r.value("deviceId").toString(), QString("dev-1"));
        QCOMPARE(r.value("pid").toInt(), int(QCoreApplication::applicationPid()));
        const QString text = r.value("logText").toString();
        QVERIFY(text.contains("[test] dong log dau tien cua phien"));
        // logBytes counts the UTF-8 bytes of logText, not its characters.
        QCOMPARE(r.value("logBytes").toInt(), text.toUtf8().size());
        // Nothing waits in the pending folder after a delivered report.
        QVERIFY(filesIn(pending()).isEmpty());
    }

    // Traced rules: a code already reported opens no new report but goes out with the next one.
    // After three reports from the W codes, the fourth W code waits and goes with A1009, logging
    // one warning. No more than five reports go out, so A6 never appears. With a one-hour gap,
    // only the first report is sent.
    void rationing_data()
    {
        QTest::addColumn<QStringList>("codes"); // reported in order, "|" waits for the report
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<QList<QStringList>>("sent");
        QTest::addColumn<int>("webWarnings");

        QTest::newRow("repeat rides along, opens nothing")
            << QStringList{"A1001", "|", "A1001", "|", "A1002"} << qint64(0)
            << QList<QStringList>{{"A1001"}, {"A1001", "A1002"}} << 0;
        QTest::newRow("four web codes")
            << QStringList{"W2001", "|", "W2002", "|", "W2003", "|", "W2004", "|", "A1009"} << qint64(0)
            << QList<QStringList>{{"W2001"}, {"W2002"}, {"W2003"}, {"W2004", "A1009"}} << 1;
        QTest::newRow("five reports at most")
            << QStringList{"A1", "|", "A2", "|", "A3", "|", "A4", "|", "A5", "|", "A6"} << qint64(0)
            << QList<QStringList>{{"A1"}, {"A2"}, {"A3"}, {"A4"}, {"A5"}} << 0;
        QTest::newRow("too soon after the last report")
            << QStringList{"A1001", "|", "A1002"} << qint64(3600000) << QList<QStringList>{{"A1001"}} << 0;
    }
    void rationing()
    {
        QFETCH(QStringList, codes);
        QFETCH(qint64, gapMs);
        QFETCH(QList<QStringList>, sent);
        QFETCH(int, webWarnings);
        kelmtest::MessageCapture cap;
        LogUploader up;
        LogUploader::Timing t = fast();
        t.reportGapMs = gapMs;
        up.setTiming(t);
        const auto sink = up.codeSink();
        for (const QString& c : codes) {
            if (c == "|") {
                // Lets the window close and its report go out.
                QTest::qWait(150);
                QTRY_VERIFY_WITH_TIMEOUT(!up.isBusy(), 10000);
            } else {
                sink(c);
            }
        }
        // Lets the last window close before counting.
        QTest::qWait(200);
        QTRY_VERIFY(!up.isBusy());
        const QList<QJsonObject> got = reports();
        QCOMPARE(got.size(), sent.size());
        for (int i = 0; i < got.size(); ++i) {
            QStringList c;
            for (const QJsonValue& v : got.at(i).value("report").toObject().value("codes").toArray())
                c << v.toString();
            QCOMPARE(c, sent.at(i));
        }
        // Matched as a substring; only the four-web-codes row expects it.
        QCOMPARE(cap.count("da dat tran 3 bao cao tu web"), webWarnings);
    }

    void backendDownKeepsReportForTheNextRun()
    {
        // The silent server and a 300 ms limit make the post end with no HTTP status, so the
        // report lands in pending as attempt 1.
        useBaseUrl(silentUrl());
        {
            kelmtest::MessageCapture cap;
            // Scoped so this uploader is gone before the next run starts.
            LogUploader up;
            LogUploader::Timing t = fast();
            t.postTimeoutMs = 300;
            up.setTiming(t);
            up.codeSink()("N1002");
            QTRY_VERIFY_WITH_TIMEOUT(filesIn(pending(), "report-*-a1.json").size() == 1, 10000);
            QTRY_VERIFY(!up.isBusy());
            QCOMPARE(cap.count("[logup] gui that bai (HTTP 0) - xep vao hang doi"), 1);
        }
        const QString kept = filesIn(pending()).first();
        const QJsonObject body = QJsonDocument::fromJson(readFile(pending() + "/" + kept)).object();
        QCOMPARE(body.value("codes").toArray(), QJsonArray({"N1002"}));

        // The next run, with the backend back, sends it once and forgets it.
        useBaseUrl(m_backend.baseUrl());
        // A new uploader on the same folder sends the kept report. origTsMs is the kept body's
        // tsMs, tsMs is the send time, and the file is removed, so a second pass sends nothing.
        LogUploader next;
        next.setTiming(fast());
        runPass(next);
        QCOMPARE(reports().size(), 1);
        const QJsonObject r = reports().first().value("report").toObject();
        QCOMPARE(r.value("codes").toArray(), QJsonArray({"N1002"}));
        QCOMPARE(r.value("origTsMs").toDouble(), body.value("tsMs").toDouble());
        QVERIFY(r.value("tsMs").toDouble() >= body.value("tsMs").toDouble());
        QVERIFY(filesIn(pending()).isEmpty());
        runPass(next);
        QCOMPARE(reports().size(), 1);
    }

    // Outcomes per row: 500 and 429 keep the file with its attempt raised by one, while 404 and
    // 200 remove it. A 503 still drops a report 1442 minutes old, that is (86400000 + 120000) /
    // 60000, after its second try. It also drops one stored at attempt 49, one minute old, once
    // this try brings it to 50.
    void pendingOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QString>("left"); // file name pattern left behind, empty for none
        QTest::addColumn<QString>("warning");
        QTest::newRow("500 keeps") << 500 << qint64(1000) << 3 << "report-%1-a4.json"
                                   << "[logup] gui that bai (HTTP 500) - xep vao hang doi";
        QTest::newRow("429 keeps") << 429 << qint64(1000) << 3 << "report-%1-a4.json"
                                   << "[logup] gui that bai (HTTP 429) - xep vao hang doi";
        QTest::newRow("404 drops") << 404 << qint64(1000) << 3 << ""
                                   << "[logup] server tu choi (HTTP 404) - bo bao cao";
        QTest::newRow("200 done") << 200 << qint64(1000) << 3 << ""
                                  << "";
        QTest::newRow("a day old") << 503 << qint64(86400000 + 120000) << 1 << ""
                                   << "[logup] bo bao cao sau 1442 phut / 2 luot (tran: 1440 phut, 50 luot)";
        QTest::newRow("fiftieth attempt")
            << 503 << qint64(60000) << 49 << ""
            << "[logup] bo bao cao sau 1 phut / 50 luot (tran: 1440 phut, 50 luot)";
    }
    void pendingOutcomes()
    {
        QFETCH(int, status);
        QFETCH(qint64, ageMs);
        QFETCH(int, attempt);
        QFETCH(QString, left);
        QFETCH(QString, warning);
        // The name carries orig and the body's tsMs carries orig - 5, so the checks show origTsMs
        // is taken from the body.
        const qint64 orig = QDateTime::currentMSecsSinceEpoch() - ageMs;
        // A body without "origTsMs": it gets its old "tsMs".
        const QByteArray body =
            R"({"reason":"errcode","codes":["A1"],"tsMs":)" + QByteArray::number(orig - 5) + "}";
        writeFile(pending() + QString("/report-%1-a%2.json").arg(orig).arg(attempt), body);
        // The fault answers only the next request with this status.
        if (status != 200)
            QVERIFY(m_backend.fault("status", {{"status", status}, {"count", 1}}));
        kelmtest::MessageCapture cap;
        LogUploader up;
        up.setTiming(fast());
        up.startFlushTimer(0);
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, 10000);
        QTRY_VERIFY(!up.isBusy());
        if (status == 200)
            QCOMPARE(qint64(reports().first().value("report").toObject().value("origTsMs").toDouble()),
                     orig - 5);
        // A kept file keeps orig in its name; only the attempt number changes.
        QCOMPARE(filesIn(pending()), left.isEmpty() ? QStringList() : QStringList{left.arg(orig)});
        if (!warning.isEmpty())
            QCOMPARE(cap.count(warning), 1);
        if (!left.isEmpty()) {
            const QJsonObject kept =
                QJsonDocument::fromJson(readFile(pending() + "/" + left.arg(orig))).object();
            QCOMPARE(qint64(kept.value("origTsMs").toDouble()), orig - 5);
        }
    }

    // Text that is not JSON, a JSON array and an object without fields are all deleted in one
    // pass, and none is sent.
    void brokenPendingFilesAreDeleted()
    {
        writeFile(pending() + "/report-1-a1.json", "not json");
        writeFile(pending() + "/report-2-a1.json", "[1,2]");
        writeFile(pending() + "/report-3-a1.json", "{}");
        LogUploader up;
        up.setTiming(fast());
        runPass(up);
        QVERIFY(filesIn(pending()).isEmpty());
        QCOMPARE(reports().size(), 0);
    }

    // Seven of each kind are written, and two of each are gone afterwards with no pass run.
    // queuePending prunes both report and leftover files itself, keeping report timestamps 1002 to
    // 1006 and leftovers s2 to s6.
    void pendingFolderKeepsFiveOfEachKind()
    {
        LogUploader up;
        for (int i = 0; i < 7; ++i) {
            writeFile(pending() + QString("/leftover-s%1-100.log").arg(i), "x");
            up.queuePending("{}", 1, 1000 + i);
        }
        QCOMPARE(filesIn(pending(), "report-*.json"),
                 QStringList({"report-1002-a1.json", "report-1003-a1.json", "report-1004-a1.json",
                              "report-1005-a1.json", "report-1006-a1.json"}));
        QCOMPARE(filesIn(pending(), "leftover-*.log").size(), 5);
        QCOMPARE(filesIn(pending(), "leftover-*.log").first(), QString("leftover-s2-100.log"));
    }

    // A leftover file goes out as raw bytes: logBytes and logFileMd5 describe the file as written,
    // and the file is removed after delivery.
    void leftoverLogGoesOutOnce()
    {
        const QByteArray bytes = "#KXLOG1 abc\n2026-01-01 00:00:00.000 [I] [x:1:-] QUJD\n";
        writeFile(pending() + "/leftover-deadbeef-1700.log", bytes);
        LogUploader up;
        up.setTiming(fast());
        runPass(up);
        QCOMPARE(reports().size(), 1);
        const QJsonObject r = reports().first().value("report").toObject();
        QCOMPARE(r.value("reason").toString(), QString("leftover"));
        QCOMPARE(r.value("enc").toInt(), 2);
        QCOMPARE(r.value("logBytes").toInt(), bytes.size());
        QCOMPARE(r.value("logFileMd5").toString(),
                 QString(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()));
        QVERIFY(filesIn(pending()).isEmpty());
    }

    // Pairs crash-1 to crash-5 are written oldest first, crash-5 being 1000 ms old and crash-1
    // 5000 ms. A pass sends the two newest dumps, each with its text as logText and dumpLen 100 *
    // n.
    void crashArtefactsTwoPerPassNewestFirst()
    {
        const QString dir = LogUploader::crashDir();
        for (int i = 1; i <= 5; ++i) {
            writeFile(dir + QString("/crash-%1.dmp").arg(i), QByteArray(100 * i, char('0' + i)),
                      (6 - i) * 1000);
            writeFile(dir + QString("/crash-%1.txt").arg(i), "report " + QByteArray::number(i),
                      (6 - i) * 1000);
        }
        writeFile(dir + "/OOM-1.dmp", "oom", 0);
        writeFile(dir + "/oom-2.txt", "oom", 0);
        LogUploader up;
        up.setTiming(fast());
        runPass(up);
        QList<QJsonObject> got = reports();
        QCOMPARE(got.size(), 2);
        const QString prefix = LogUploader::claimPrefix();
        QStringList names;
        for (const QJsonObject& g : got) {
            const QJsonObject r = g.value("report").toObject();
            QCOMPARE(r.value("reason").toString(), QString("crash"));
            QCOMPARE(r.value("enc").toInt(), 3);
            names << r.value("crashName").toString();
            // Skips the claim prefix and the six characters of "crash-" to read the pair's digit.
            const int n = r.value("crashName").toString().mid(prefix.size() + 6, 1).toInt();
            QCOMPARE(r.value("dumpLen").toInt(), 100 * n);
            QCOMPARE(r.value("logText").toString(), QString("report %1").arg(n));
        }
        QCOMPARE(names, QStringList({prefix + "crash-5.dmp", prefix + "crash-4.dmp"}));
        // The two sent pairs, four files, are in "sent"; the other three pairs, six files, remain.
        QCOMPARE(filesIn(dir + "/sent").size(), 4);
        QCOMPARE(filesIn(dir, "crash-*").size(), 6);
        // The next run takes the next two; "oom-" files are never taken.
        m_backend.clearLog();
        // Later passes send two, then one, then nothing; reports() counts from the clear, so it
        // reads 2, 3, 3.
        runPass(up);
        QCOMPARE(reports().size(), 2);
        runPass(up);
        QCOMPARE(reports().size(), 3);
        runPass(up);
        QCOMPARE(reports().size(), 3);
        QCOMPARE(filesIn(dir), QStringList({"OOM-1.dmp", "oom-2.txt"}));
        // "sent" keeps the six newest of its ten files.
        QCOMPARE(filesIn(dir + "/sent").size(), 6);
    }

    // Per row: a lone text file and a lone dump each go out. A claim by another pid that is 1000
    // ms old is left alone. One 700000 ms old is freed and sent under its plain name y.dmp, and
    // y.txt leaves the folder with it.
    void claims_data()
    {
        QTest::addColumn<QStringList>("files"); // name:ageMs
        QTest::addColumn<QStringList>("sent");  // unclaimed names that went out
        QTest::addColumn<QStringList>("left");
        QTest::newRow("stand-alone text")
            << QStringList{"alone.txt:0"} << QStringList{"alone.txt"} << QStringList{};
        QTest::newRow("dump without text") << QStringList{"d.dmp:0"} << QStringList{"d.dmp"} << QStringList{};
        QTest::newRow("young claim of another process stays")
            << QStringList{"sending-999999-x.dmp:1000"} << QStringList{}
            << QStringList{"sending-999999-x.dmp"};
        QTest::newRow("stale claim is freed and taken")
            << QStringList{"sending-999999-y.dmp:700000", "sending-999999-y.txt:700000"}
            << QStringList{"y.dmp"} << QStringList{};
    }
    void claims()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, sent);
        QFETCH(QStringList, left);
        const QString dir = LogUploader::crashDir();
        for (const QString& f : files)
            writeFile(dir + "/" + f.section(':', 0, 0), "data of " + f.section(':', 0, 0).toUtf8(),
                      f.section(':', 1).toLongLong());
        LogUploader up;
        up.setTiming(fast());
        runPass(up);
        QStringList got;
        for (const QJsonObject& g : reports()) {
            const QJsonObject r = g.value("report").toObject();
            got << LogUploader::unclaimedName(r.value("crashName").toString());
            // A text-only report has text but no dumpLen. In rows with no text file at all, a dump
            // report carries logBytes 0 and no logText.
            if (r.value("crashName").toString().endsWith(".txt")) {
                QVERIFY(!r.contains("dumpLen"));
                QVERIFY(!r.value("logText").toString().isEmpty());
            } else if (!files.join(',').contains(".txt")) {
                QCOMPARE(r.value("logBytes").toInt(-1), 0);
                QVERIFY(!r.contains("logText"));
            }
        }
        QCOMPARE(got, sent);
        QCOMPARE(filesIn(dir), left);
        // A claim carries the time it was made, so no other process takes it
        // for a stale one; the archive keeps that time.
        for (const QFileInfo& fi : QDir(dir + "/sent").entryInfoList(QDir::Files))
            QVERIFY(fi.lastModified().msecsTo(QDateTime::currentDateTime()) < 60000);
    }

    // Two helper processes run a pass at once over the same four dumps, each given the deployment
    // file and the backend's CA file; together they must send every dump exactly once.
    void twoProcessesNeverSendTheSameArtefact()
    {
        const QString dir = LogUploader::crashDir();
        for (int i = 1; i <= 4; ++i)
            writeFile(dir + QString("/c%1.dmp").arg(i), QByteArray(10, 'x'), i * 1000);
        QProcess a, b;
        for (QProcess* p : {&a, &b}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("KELM_DEPLOYMENT_FILE", m_deploymentFile);
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedChannels);
            p->start(kelmtest::binPath("kelm_upload_pass"), {m_backend.caFile()});
        }
        QVERIFY(a.waitForFinished(30000) && b.waitForFinished(30000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        QStringList got;
        for (const QJsonObject& g : reports())
            got << LogUploader::unclaimedName(g.value("report").toObject().value("crashName").toString());
        got.sort();
        // Sorted, the list shows no dump sent twice and none missed.
        QCOMPARE(got, QStringList({"c1.dmp", "c2.dmp", "c3.dmp", "c4.dmp"}));
    }

    // 12582912 bytes pass. One byte more drops the dump, leaving a report with only the text, or
    // an empty body when there is no text.
    void dumpSizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("withText");
        QTest::addColumn<bool>("hasDump");
        QTest::addColumn<bool>("empty");
        QTest::newRow("at the limit") << 12582912 << false << true << false;
        QTest::newRow("over the limit, with text") << 12582913 << true << false << false;
        QTest::newRow("over the limit, alone") << 12582913 << false << false << true;
    }
    void dumpSizeLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, withText);
        QFETCH(bool, hasDump);
        QFETCH(bool, empty);
        const QString dir = LogUploader::crashDir();
        writeFile(dir + "/big.dmp", QByteArray(size, 'z'));
        if (withText)
            writeFile(dir + "/big.txt", "what happened");
        kelmtest::MessageCapture cap;
        const QByteArray body = LogUploader::buildCrashArtifactReport({}, 5, dir + "/big.dmp");
        QCOMPARE(body.isEmpty(), empty);
        QCOMPARE(cap.count(QString("[logup] bo dump big.dmp: %1 byte, vuot tran 12582912").arg(size)),
                 hasDump ? 0 : 1);
        const QJsonObject r = QJsonDocument::fromJson(body).object();
        QCOMPARE(r.contains("dumpZ"), hasDump);
        QCOMPARE(r.contains("dumpBytes"), hasDump);
        if (hasDump)
            QCOMPARE(r.value("dumpBytes").toInt(), size);
        if (!empty) {
            QCOMPARE(r.contains("logZ"), withText);
            // 13 is the length of "what happened".
            QCOMPARE(r.value("logBytes").toInt(), withText ? 13 : 0);
        }
    }

    void dnsFailureFallsBackToTheAddressOnce()
    {
        // A SOCKS proxy on loopback stands in for the name service: the
        // backend's name does not resolve, addresses and "localhost" do.
        QProcess proxy;
        proxy.start("/usr/bin/python3",
                    {KELM_SUPPORT_DIR "/socksproxy.py", "--unknown", "backend.kelm.test"});
        QVERIFY(proxy.waitForReadyRead(10000));
        // The script prints one JSON line with its port before traffic can flow through it.
        const int proxyPort = QJsonDocument::fromJson(proxy.readLine()).object().value("port").toInt();
        QVERIFY(proxyPort > 0);
        // Routes every Qt connection in this process through the script until it is reset below.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", quint16(proxyPort)));
        // The backend is addressed by a name the proxy will not resolve, so the first post fails
        // on the name.
        useBaseUrl(QString("https://backend.kelm.test:%1").arg(m_backend.port()));
        // The answer starts with a CNAME and pads the address with spaces; the test expects the
        // uploader to skip the one and trim the other, reaching 127.0.0.1.
        QVERIFY(
            m_backend.dnsAnswer("backend.kelm.test", {QJsonObject{{"type", 5}, {"data", "alias.kelm.test"}},
                                                      QJsonObject{{"type", 1}, {"data", " 127.0.0.1 "}}}));
        kelmtest::MessageCapture cap;
        {
            LogUploader up;
            up.setTiming(fast());
            up.codeSink()("N1001");
            QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, 15000);
            QTRY_VERIFY(!up.isBusy());
            const QJsonObject headers = reports().first().value("headers").toObject();
            // The retry goes to the address but keeps the name in Host, and the signature still
            // checks.
            QCOMPARE(headers.value("Host").toString(), QString("backend.kelm.test"));
            QVERIFY(reports().first().value("logSigOk").toBool());
            QCOMPARE(m_backend.httpRequests("/resolve").size(), 1);
            QCOMPARE(
                cap.count("[logup] khong phan giai duoc backend.kelm.test - thu DoH " + m_backend.dohUrl()),
                1);
            QCOMPARE(cap.count("[logup] DoH: backend.kelm.test -> 127.0.0.1, gui lai vao IP"), 1);
        }
        // A lookup without an IPv4 answer keeps the report; a later failure
        // in the same process asks no resolver again.
        m_backend.clearLog();
        // Only a type 28 answer, so no IPv4 comes back.
        QVERIFY(m_backend.dnsAnswer("backend.kelm.test", {QJsonObject{{"type", 28}, {"data", "::1"}}}));
        {
            LogUploader up;
            up.setTiming(fast());
            up.codeSink()("N1001");
            QTRY_VERIFY_WITH_TIMEOUT(filesIn(pending(), "report-*-a1.json").size() == 1, 15000);
            QTRY_VERIFY(!up.isBusy());
            QCOMPARE(
                cap.count("[logup] DoH khong tra ve IPv4 cho backend.kelm.test - giu bao cao, thu luot sau"),
                1);
            // The retry pass asks no resolver, and the report moves to attempt 2 instead.
            runPass(up);
            QCOMPARE(m_backend.httpRequests("/resolve").size(), 1);
            QCOMPARE(filesIn(pending(), "report-*-a2.json").size(), 1);
        }
        // Restores direct connections for later tests, then closes the script's input and waits up
        // to 5 s for it to finish.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        proxy.closeWriteChannel();
        proxy.waitForFinished(5000);
    }

    void sessionReportAtExit_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    // UploadSessionReport is read into sessionReportEnabled when the uploader is built.
    // writeSessionReport writes an attempt-0 pending file only when it is on. The next run sends
    // it with reason "session", no codes, and the session's log.
    void sessionReportAtExit()
    {
        QFETCH(bool, enabled);
        QJsonObject o = m_settings;
        o.insert(kelm::DeploymentSettings::BackendBaseUrl, m_backend.baseUrl());
        o.insert(kelm::DeploymentSettings::UploadSessionReport, enabled);
        QVERIFY(kelmtest::useDeployment(o, m_deploymentFile));
        LogUploader up;
        QCOMPARE(up.sessionReportEnabled, enabled);
        up.writeSessionReport();
        const QStringList files = filesIn(pending());
        QCOMPARE(files.size(), enabled ? 1 : 0);
        if (enabled) {
            QVERIFY(files.first().endsWith("-a0.json"));
            LogUploader next;
            next.setTiming(fast());
            runPass(next);
            QCOMPARE(reports().size(), 1);
            const QJsonObject r = reports().first().value("report").toObject();
            QCOMPARE(r.value("reason").toString(), QString("session"));
            QCOMPARE(r.value("codes").toArray(), QJsonArray());
            QVERIFY(r.value("logText").toString().contains("[test] dong log dau tien cua phien"));
        }
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestLogUploader t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_loguploader.moc"
