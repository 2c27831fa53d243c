/*
 * Drives the logging code in this process: redaction, level mapping, the line prefix across time
 * zones, the in-memory ring and its overflow report, then the file side with rotation by line
 * count and by size, write and rotation failure limits, file modes and shutdown. Each file test
 * begins with openFresh, so ring lines from earlier tests never reach its file and a
 * `closedForGood` flag left by a failure test no longer blocks opening. initTestCase must run
 * before any file is opened, since the deployment it sets carries the public key that the written
 * files are encrypted to.
 */
#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"
#include "core/logfile.h"
#include "core/logfile_p.h"
#include "core/logsession.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace kelm::logfile;

// The message path, ring, line format, rotation and failure limits, driven
// directly (white-box) on this thread; files are read back by kelmcrypto.py.
class TestLogFile : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    kelmtest::KeyPair m_keys;

    QJsonObject decrypt(const QString& path) { return kelmtest::decryptLog(m_keys, path); }
    static QStringList texts(const QJsonObject& log) { return kelmtest::logTexts(log); }
    // The current file of this session; its rotated part is named by replacing the trailing ".log"
    // with ".1.log" through `chopped(4)`, as the tests below do.
    static QString path() { return logsDir() + "/app-" + kelm::logsession::sessionId() + ".log"; }
    // Opens a fresh file for this session with nothing pending before it.
    static bool openFresh()
    {
        // Pushes a marker and records its sequence as already written, so that lines pushed by
        // earlier tests count as written and do not land in the new file.
        detail::lastWrittenSeq.store(pushLine('D', "mark"));
        detail::StateLocker l;
        detail::releaseFile();
        // A test that ends file logging leaves `closedForGood` set, and `openLogFile` then refuses
        // to open (see `threeWriteFailuresEndFileLogging`), so both the flag and the failure count
        // are reset here.
        detail::state().closedForGood = false;
        detail::state().writeFailures = 0;
        // Removing the whole folder also removes a rotated ".1.log" left by an earlier test, so
        // rotation checks start from nothing.
        QDir(logsDir()).removeRecursively();
        return detail::openLogFile();
    }
    static void closeFile()
    {
        detail::StateLocker l;
        detail::releaseFile();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_keys = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_keys.isValid());
        // Every file written later is encrypted to this public key and decrypted with `m_keys`.
        kelm::setDeployment(
            kelm::DeploymentSettings(kelmtest::testDeployment(QByteArray(), m_keys.publicPem)));
    }

    // A key is matched only where it stands alone ("mytoken" is left as is), and its value ends at
    // '&', ';', a space, '#' or a quote. The placeholder records the length of the removed value:
    // "token=abcdef" becomes "[redacted:6]", and in `session="abc"` the quote ends an empty value
    // at once, giving "[redacted:0]" before the quote.
    void redact_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("query token") << "GET /a?token=abcdef&x=1"
                                     << "GET /a?token=[redacted:6]&x=1";
        QTest::newRow("mixed-case key at start") << "PassWord=secret x"
                                                 << "PassWord=[redacted:6] x";
        QTest::newRow("glued to a letter") << "mytoken=abcdef"
                                           << "mytoken=abcdef";
        QTest::newRow("empty value") << "a&sig=&b=1"
                                     << "a&sig=[redacted:0]&b=1";
        QTest::newRow("quote ends value") << "session=\"abc\" sessionId=xy'z"
                                          << "session=[redacted:0]\"abc\" sessionId=[redacted:2]'z";
        QTest::newRow("several") << "ek=1;key=22 vngauth=333#f"
                                 << "ek=[redacted:1];key=[redacted:2] vngauth=[redacted:3]#f";
        QTest::newRow("no equals sign") << "token abcdef"
                                        << "token abcdef";
        QTest::newRow("other key") << "user=abc"
                                   << "user=abc";
    }
    void redact()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(kelm::logfile::redact(in), out);
    }

    void levelsAndThePriorityWarning_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("level");
        QTest::newRow("debug") << int(QtDebugMsg) << "d"
                               << "D";
        QTest::newRow("info") << int(QtInfoMsg) << "i"
                              << "I";
        QTest::newRow("warning") << int(QtWarningMsg) << "w"
                                 << "W";
        QTest::newRow("critical") << int(QtCriticalMsg) << "c"
                                  << "C";
        // Only this exact Qt wording is lowered from C to W; the next row, lowercase and without
        // the "QThread: " prefix, keeps its critical level.
        QTest::newRow("priority") << int(QtCriticalMsg) << "QThread: Failed to set thread priority (1)"
                                  << "W";
        QTest::newRow("priority other case") << int(QtCriticalMsg) << "failed to set thread priority"
                                             << "C";
    }
    void levelsAndThePriorityWarning()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QString, level);
        // The appended " token=abc" checks that redaction runs on the handler path at every level;
        // `linesSince(0, 1)` yields just the newest line in the ring.
        messageHandler(QtMsgType(type), QMessageLogContext(), text + " token=abc");
        const QList<LogLine> last = linesSince(0, 1);
        QCOMPARE(last.size(), 1);
        QCOMPARE(QString(QChar(last.first().level)), level);
        QCOMPARE(last.first().text, text + " token=[redacted:3]");
    }

    void benignQtLineIsDropped_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("kept");
        const QString benign =
            "QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.";
        // A line is dropped only when it is exactly this text and arrives as a warning; trailing
        // text, a critical level or a neighbouring Qt message are all kept.
        QTest::newRow("the benign line") << int(QtWarningMsg) << benign << false;
        QTest::newRow("with more after it") << int(QtWarningMsg) << benign + " x" << true;
        QTest::newRow("as a critical") << int(QtCriticalMsg) << benign << true;
        QTest::newRow("neighbour line")
            << int(QtWarningMsg) << "QNetworkReplyImplPrivate::_q_startOperation was called more than once"
            << true;
    }
    void benignQtLineIsDropped()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(bool, kept);
        // If the handler drops the next line, the newest line in the ring is this marker, which is
        // what the comparison then expects.
        pushLine('D', "mark");
        messageHandler(QtMsgType(type), QMessageLogContext(), text);
        QCOMPARE(linesSince(0, 1).first().text, kept ? text : QString("mark"));
    }

    void linePrefixFormat()
    {
        const QByteArray p =
            linePrefix('W', QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 12)).toMSecsSinceEpoch());
        // The expected prefix holds the local date and time to the millisecond, the level in
        // brackets, the first 8 characters of the session id, the pid and '-' in the last field.
        const QString expected = QStringLiteral("2024-05-06 07:08:09.012 [W] [%1:%2:-] ")
                                     .arg(kelm::logsession::sessionId().left(8))
                                     .arg(QCoreApplication::applicationPid());
        QCOMPARE(QString::fromLatin1(p), expected);
    }

    // Consecutive lines across a change of zone, of date and of summer time,
    // each in the local time of the moment it is formatted.
    void linePrefixFollowsZoneAndDate_data()
    {
        // The rows run in this order and each sets TZ just before formatting, so a change of zone
        // between two consecutive lines must be picked up. POSIX TZ signs are inverted: "ICT-7" is
        // UTC+7, so 23:59:59.999 UTC is shown as 06:59:59.999 on the next day.
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<qint64>("msecs");
        QTest::addColumn<QString>("time");
        const qint64 t = 1717199999999; // 2024-05-31 23:59:59.999 UTC
        QTest::newRow("utc") << QByteArray("UTC0") << t << "2024-05-31 23:59:59.999";
        QTest::newRow("same instant, +7") << QByteArray("ICT-7") << t << "2024-06-01 06:59:59.999";
        // t - 998 is 23:59:59.001 UTC, and +5:30 moves it to 05:29:59.001 on June 1.
        QTest::newRow("same second, +5:30") << QByteArray("IST-5:30") << t - 998 << "2024-06-01 05:29:59.001";
        QTest::newRow("back to utc") << QByteArray("UTC0") << t - 500 << "2024-05-31 23:59:59.499";
        QTest::newRow("next day") << QByteArray("UTC0") << t + 1 << "2024-06-01 00:00:00.000";
        const QByteArray cet("CET-1CEST,M3.5.0,M10.5.0/3");
        const qint64 spring = 1711846800000; // 2024-03-31 01:00:00 UTC: clocks go 02:00 -> 03:00
        // One millisecond before the switch CET is UTC+1 (01:59:59.999 local); at the switch CEST
        // is UTC+2, so the local time jumps straight to 03:00:00.000.
        QTest::newRow("last winter second") << cet << spring - 1 << "2024-03-31 01:59:59.999";
        QTest::newRow("first summer second") << cet << spring << "2024-03-31 03:00:00.000";
        // -1 ms must round down to the previous second, showing .999 rather than a negative
        // millisecond field.
        QTest::newRow("before 1970") << QByteArray("UTC0") << qint64(-1) << "1969-12-31 23:59:59.999";
    }
    void linePrefixFollowsZoneAndDate()
    {
        QFETCH(QByteArray, tz);
        QFETCH(qint64, msecs);
        QFETCH(QString, time);
        const QByteArray before = qgetenv("TZ");
        qputenv("TZ", tz);
        const QString p = QString::fromLatin1(linePrefix('I', msecs));
        // TZ is put back before any comparison, because a failing QCOMPARE returns at once and
        // would otherwise leave this zone set for the tests that follow.
        if (before.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        // The timestamp is 23 characters, so the first 24 are the timestamp and its following
        // space.
        QCOMPARE(p.left(24), time + ' ');
        QVERIFY(p.endsWith(QStringLiteral(" [I] [%1:%2:-] ")
                               .arg(kelm::logsession::sessionId().left(8))
                               .arg(QCoreApplication::applicationPid())));
    }

    void linesSinceAndRecentText()
    {
        const qint64 a = pushLine('I', "một");
        pushLine('W', "hai");
        pushLine('C', "ba");
        // Lines after sequence `a` are "hai" and "ba"; a limit of 0 returns all of them.
        QCOMPARE(linesSince(a, 0).size(), 2);
        // With a limit of 1 the newest line is returned, not the oldest one after the start.
        const QList<LogLine> lastOne = linesSince(a - 1, 1);
        QCOMPARE(lastOne.size(), 1);
        QCOMPARE(lastOne.first().text, QStringLiteral("ba"));
        // `recentText` gives whole formatted lines, oldest first, each with its prefix.
        const QStringList recent = recentText(3).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(recent.size(), 3);
        QVERIFY(recent.at(0).endsWith(QStringLiteral("] một")));
        QVERIFY(recent.at(1).contains(" [W] ["));
        int lost = -1;
        // Asking from the last pushed line onward finds nothing, and reports no lines lost.
        linesSince(a + 2, 0, &lost);
        QCOMPARE(lost, 0);
    }

    // 1500 lines while the writer cannot drain: the last 1000 stay, and the
    // next drain reports the 500 lost before writing them.
    void ringOverflowIsReported()
    {
        QVERIFY(openFresh());
        const qint64 before = detail::lastWrittenSeq.load();
        for (int i = 0; i < 1500; ++i)
            pushLine('I', QStringLiteral("dong %1").arg(i));
        int lost = 0;
        const QList<LogLine> kept = linesSince(before, 0, &lost);
        QCOMPARE(kept.size(), 1000);
        QCOMPARE(lost, 500);
        QCOMPARE(kept.first().text, QStringLiteral("dong 500"));
        drain();
        closeFile();
        // banner + warning + 998 lines fill the first file; it rotates at 1000.
        const QStringList all = texts(decrypt(path().chopped(4) + ".1.log")) + texts(decrypt(path()));
        // 1002 is the banner, plus the loss warning, plus the 1000 lines the ring kept.
        QCOMPARE(all.size(), 1002);
        QVERIFY(all.at(0).startsWith("[log] === phien moi: session "));
        QCOMPARE(all.at(1), QStringLiteral("[log] luong ghi khong theo kip -> 500 dong chi con trong RAM"));
        QCOMPARE(all.at(2), QStringLiteral("dong 500"));
        QCOMPARE(all.last(), QStringLiteral("dong 1499"));
        // The file begun by rotation has exactly one header of its own.
        QCOMPARE(decrypt(path()).value("headers").toInt(), 1);
    }

    void noWarningWithoutLoss()
    {
        QVERIFY(openFresh());
        pushLine('I', "mot dong");
        drain();
        closeFile();
        // `mid(1)` skips the banner; with no loss, no warning line comes before "mot dong".
        QCOMPARE(texts(decrypt(path())).mid(1), QStringList{"mot dong"});
    }

    // A message raised while the state lock is held (as during install) is
    // kept in the ring and written by the next drain, without a deadlock.
    void messageUnderTheStateLockWaitsInTheRing()
    {
        QVERIFY(openFresh());
        {
            detail::StateLocker l;
            messageHandler(QtWarningMsg, QMessageLogContext(), "[x] trong khoa");
        }
        messageHandler(QtInfoMsg, QMessageLogContext(), "[x] sau khoa");
        closeFile();
        QCOMPARE(texts(decrypt(path())).mid(1), (QStringList{"[x] trong khoa", "[x] sau khoa"}));
    }

    // Lines still waiting in the ring at exit go into the file before its end
    // marker. (The file is kept here by pointing its recorded path elsewhere,
    // so that the deletion after the end marker fails.)
    void shutdownWritesWaitingLinesBeforeTheEnd()
    {
        QVERIFY(openFresh());
        pushLine('I', "con trong vong");
        const QString elsewhere = m_dir.filePath("not-the-log");
        // Putting a non-empty folder at the recorded path is what makes that deletion fail.
        QVERIFY(QDir().mkpath(elsewhere + "/x"));
        {
            detail::StateLocker l;
            detail::state().path = elsewhere;
        }
        shutdown();
        // After shutdown no file is current, even though the real file was left on disk.
        QVERIFY(currentPath().isEmpty());
        QVERIFY(hasCleanEnd(path()));
        const QJsonObject log = decrypt(path());
        QVERIFY(log.value("end").toBool());
        QCOMPARE(texts(log).mid(1), QStringList{"con trong vong"});
        // The end marker is the last line in the file, after the line that was still waiting.
        QVERIFY(kelmtest::readAll(path()).endsWith("\n#KXEND\n"));
    }

    // Log files and their folder are the owner's alone, also the file that
    // rotation starts.
    void filesAreReadableByTheOwnerOnly()
    {
        kelmtest::UsualUmask umask;
        QVERIFY(openFresh());
        QCOMPARE(kelmtest::modeOf(logsDir()), 0700);
        QCOMPARE(kelmtest::modeOf(path()), 0600);
        {
            detail::StateLocker l;
            // Writing `kMaxLinesPerFile` lines after the banner crosses the line limit, so
            // rotation creates a new file, whose mode is checked together with the rotated one.
            for (int i = 0; i < detail::kMaxLinesPerFile; ++i)
                detail::writeLine('I', 0, "x");
        }
        QCOMPARE(kelmtest::modeOf(path().chopped(4) + ".1.log"), 0600);
        QCOMPARE(kelmtest::modeOf(path()), 0600);
        closeFile();
    }

    void threeWriteFailuresEndFileLogging()
    {
        QVERIFY(openFresh());
        {
            detail::StateLocker l;
            QFile* f = detail::state().file.get();
            f->close();
            // Every write to /dev/full fails, so each `writeLine` below counts one failure.
            f->setFileName("/dev/full");
            QVERIFY(f->open(QIODevice::WriteOnly | QIODevice::Append));
            detail::writeLine('I', 0, "a");
            detail::writeLine('I', 0, "b");
            // Two failures keep the file open; the third closes it for the rest of the process.
            QVERIFY(detail::state().file);
            detail::writeLine('I', 0, "c");
            QVERIFY(!detail::state().file);
            QVERIFY(detail::state().closedForGood);
            QVERIFY(!detail::openLogFile()); // never reopened in this process
        }
        QVERIFY(currentPath().isEmpty());
        // With file logging over, messages still go into the ring and the handler returns
        // normally.
        messageHandler(QtInfoMsg, QMessageLogContext(), "still fine"); // nothing blocks
        QCOMPARE(linesSince(0, 1).first().text, QStringLiteral("still fine"));
    }

    // Long lines rotate the file on the first line that brings it to 1 MiB;
    // the size is counted, and the count matches the file on disk.
    void rotationBySize()
    {
        QVERIFY(openFresh());
        const QString text(3000, QLatin1Char('x'));
        detail::StateLocker l;
        int written = 1; // the banner
        // `linesSinceOpen` stays equal to `written` until rotation resets it for the new file, so
        // the loop stops on the first line after rotation; after every write the counted size must
        // equal the size on disk.
        while (detail::state().linesSinceOpen == written) {
            QVERIFY(written < detail::kMaxLinesPerFile);
            detail::writeLine('I', 0, text);
            ++written;
            QCOMPARE(detail::state().bytesInFile, QFileInfo(path()).size());
        }
        const QByteArray old = kelmtest::readAll(path().chopped(4) + ".1.log");
        QVERIFY(old.size() >= detail::kMaxFileBytes);
        // `lastLine` is the length of the old file's final line; if the file was still under the
        // limit without it, rotation came on the very line that reached the limit, not one later.
        const int lastLine = old.size() - old.lastIndexOf('\n', old.size() - 2) - 1;
        QVERIFY(old.size() - lastLine < detail::kMaxFileBytes);
        // Straight after rotation the new file holds only its header line.
        QCOMPARE(kelmtest::readAll(path()), kelm::logsession::headerLine());
        QCOMPARE(detail::state().bytesInFile, QFileInfo(path()).size());
        detail::writeLine('I', 0, "sau khi xoay");
        QCOMPARE(detail::state().bytesInFile, QFileInfo(path()).size());
    }

    // A rename that keeps failing is tried three times, 1000 lines apart.
    void failingRotationEndsFileLogging()
    {
        QVERIFY(openFresh());
        const QString rotated = path().chopped(4) + ".1.log";
        // A non-empty folder at the rotated path makes every rename fail.
        QVERIFY(QDir().mkpath(rotated + "/keep"));
        detail::StateLocker l;
        for (int i = 1; i < 2999; ++i) { // the banner is line 1
            detail::writeLine('I', 0, "x");
            if (i == 1500) {
                QCOMPARE(detail::state().failedRotations, 1);
                QCOMPARE(detail::state().rotationBarrier, 2000);
            }
        }
        QCOMPARE(detail::state().failedRotations, 2);
        QVERIFY(detail::state().file);
        detail::writeLine('I', 0, "x");
        QVERIFY(!detail::state().file);
        QVERIFY(detail::state().closedForGood);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestLogFile t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_logfile.moc"
