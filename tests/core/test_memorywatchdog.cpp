/*
 * Tests MemoryWatchdog with a scripted sampler and clock. Driven feeds it chosen readings and
 * moves time 30 s per tick. This lets the tests check the single start log, the per-tick line, how
 * the baseline is learned and moved, which alarm kind fires and that it fires only once, the
 * 300-sample ring, and the out-of-memory report. The last test uses real process readings and the
 * watchdog's own timer. The expected texts are the watchdog's log wording, compared character for
 * character.
 */
#include "../support/testutil.h"
#include "core/kxnative.h"
#include "core/memorywatchdog.h"
#include "core/nativeloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

using namespace kelm;
using Sample = MemoryWatchdog::Sample;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Only private bytes vary. Commit and largest free block sit far above the levels that alarm in
// alarmKinds, and the load is fixed at 42%.
Sample healthy(qint64 privateMiB)
{
    Sample s;
    s.privateBytes = privateMiB * MiB;
    s.workingSet = 300 * MiB;
    s.availableCommit = 8192 * MiB;
    s.largestFreeBlock = 100000 * MiB;
    s.memoryLoad = 42;
    return s;
}

// A watchdog fed by a script of readings; each tick advances the clock 30 s.
struct Driven
{
    MemoryWatchdog dog{3600000};
    qint64 clock = 1000000;
    Sample next;

    Driven()
    {
        next = healthy(500);
        // Sampler and clock are set before start(), because start already takes and logs a reading
        // from `next`.
        dog.setSampler([this] { return next; });
        dog.setClock([this] { return clock; });
        dog.start();
    }
    void tick(const Sample& s)
    {
        // The clock is moved before onTick, so each reading is stamped 30 s after the one before.
        clock += 30000;
        next = s;
        dog.onTick();
    }
};

} // namespace

class TestMemoryWatchdog : public QObject
{
    Q_OBJECT
private slots:
    void startsOnceAndLogsTheFirstReading()
    {
        kelmtest::MessageCapture cap;
        Driven d;
        // A second start on the same watchdog logs nothing, so the capture still holds only the
        // first line.
        d.dog.start();
        QCOMPARE(cap.lines(), QStringList({"[mem] bat dau canh - private 500 MB, may con cap duoc 8192 MB"}));
        // The reading taken by start is logged but not stored among the samples.
        QVERIFY(d.dog.samples().isEmpty());
    }

    void tickLine()
    {
        kelmtest::MessageCapture cap;
        Driven d;
        d.tick(healthy(500));
        d.tick(healthy(501));
        // "t=1p" appears on the second tick, 60 s after start.
        QCOMPARE(cap.lines().last(),
                 QStringLiteral(
                     "[mem] t=1p private=501MB ws=300MB mayConCap=8192MB khoiLienMach=100000MB load=42%"));
        // Whole MiB, cut rather than rounded.
        Sample s = healthy(501);
        // 501 MiB plus one byte short of another MiB still prints 501, because the division
        // truncates.
        s.privateBytes += MiB - 1;
        d.tick(s);
        QVERIFY2(cap.lines().last().startsWith(QStringLiteral("[mem] t=1p private=501MB ")),
                 qPrintable(cap.lines().last()));
    }

    void flatPrivateBytesLearnOneBaseline()
    {
        kelmtest::MessageCapture cap;
        Driven d;
        d.tick(healthy(500));
        d.tick(healthy(500));
        QCOMPARE(d.dog.baseline(), 0); // 60 s: too early
        d.tick(healthy(500));
        // The third tick, at 90 s, sets the baseline from the lowest of the recent readings.
        QCOMPARE(d.dog.baseline(), 500 * MiB);
        for (int i = 0; i < 10; ++i)
            d.tick(healthy(500));
        // Ten more equal readings do not log the baseline again.
        QCOMPARE(cap.count("nen"), 1);
        // For a 500 MiB baseline the growth level is 2036 MiB, which is 1536 above it; alarmKinds
        // shows that 2037 alarms and 2036 does not.
        QCOMPARE(cap.find("nen"),
                 QStringLiteral("[mem] chot nen 500 MB (min 3 mau gan nhat) -> nguong phinh = 2036 MB"));
        QCOMPARE(cap.count("nang"), 0);
        QVERIFY(!d.dog.alarmed());
    }

    void baselineMoves_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("later");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("word");
        // A first baseline of 2048 MiB is held down to 1536 MiB.
        QTest::newRow("capped first baseline") << qint64(2048) << qint64(2048) << qint64(1536) << "chot";
        QTest::newRow("rise of 100 MiB holds") << qint64(500) << qint64(600) << qint64(500) << "chot";
        // Together with the row above: a rise of 100 MiB leaves the baseline alone, but a rise of
        // 200 MiB moves it to the new level.
        QTest::newRow("rise of 200 MiB raises") << qint64(500) << qint64(700) << qint64(700) << "nang";
        QTest::newRow("rise above the cap stops there")
            << qint64(1400) << qint64(3000) << qint64(1536) << "nang";
        // A fall moves the baseline down without the margin a rise needs.
        QTest::newRow("fall lowers at once") << qint64(500) << qint64(400) << qint64(400) << "ha";
    }
    void baselineMoves()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, later);
        QFETCH(qint64, expected);
        QFETCH(QString, word);
        kelmtest::MessageCapture cap;
        Driven d;
        for (int i = 0; i < 3; ++i)
            d.tick(healthy(first));
        // The baseline follows the smallest of the newest six readings.
        for (int i = 0; i < 6; ++i)
            d.tick(healthy(later));
        QCOMPARE(d.dog.baseline(), expected * MiB);
        // Each baseline change is logged with a word before " nen ", so the last such line names
        // the latest kind of move.
        QVERIFY(cap.lines().filter(" nen ").last().startsWith("[mem] " + word + " nen "));
    }

    void alarmKinds_data()
    {
        QTest::addColumn<qint64>("commitMiB");
        QTest::addColumn<qint64>("freeBlockMiB");
        QTest::addColumn<qint64>("privateMiB");
        QTest::addColumn<QString>("kind");
        // Both commit (400) and free block (100) are low here, and nearlimit is reported, so
        // commit is checked first.
        QTest::newRow("near limit before fragmented")
            << qint64(400) << qint64(100) << qint64(500) << "native-nearlimit";
        QTest::newRow("fragmented") << qint64(8192) << qint64(255) << qint64(500) << "native-fragmented";
        QTest::newRow("growth") << qint64(8192) << qint64(100000) << qint64(2037) << "native-growth";
        QTest::newRow("growth at the threshold") << qint64(8192) << qint64(100000) << qint64(2036) << "";
        // Exactly 512 MiB of commit does not alarm, so the check is strictly below that value.
        QTest::newRow("commit at the threshold") << qint64(512) << qint64(100000) << qint64(500) << "";
        // Zero readings count as failed queries, and no alarm fires.
        QTest::newRow("failed queries") << qint64(0) << qint64(0) << qint64(0) << "";
    }
    void alarmKinds()
    {
        QFETCH(qint64, commitMiB);
        QFETCH(qint64, freeBlockMiB);
        QFETCH(qint64, privateMiB);
        QFETCH(QString, kind);
        kelmtest::MessageCapture cap;
        Driven d;
        for (int i = 0; i < 3; ++i)
            d.tick(healthy(500)); // baseline 500 MiB
        Sample s = healthy(privateMiB);
        s.availableCommit = commitMiB * MiB;
        s.largestFreeBlock = freeBlockMiB * MiB;
        // The same reading is ticked twice so the test can see that a second trigger logs no
        // second alarm.
        d.tick(s);
        d.tick(s);
        const QStringList alarms = cap.lines().filter("[mem] BAN:");
        // alarmed() is true exactly when an alarm line was logged.
        QCOMPARE(d.dog.alarmed(), !kind.isEmpty());
        if (kind.isEmpty()) {
            QVERIFY(alarms.isEmpty());
            return;
        }
        // One alarm per process, whatever follows.
        QCOMPARE(alarms.size(), 1);
        QCOMPARE(alarms.first(),
                 QStringLiteral("[mem] BAN: %1 - private %2 MB, may con cap duoc %3 MB, khoi lien "
                                "mach lon nhat %4 MB, nen 500 MB")
                     .arg(kind)
                     .arg(privateMiB)
                     .arg(commitMiB)
                     .arg(freeBlockMiB));
    }

    void noBaselineBeforeNinetySeconds()
    {
        Driven d;
        d.tick(healthy(500));
        // At 60 s there is no baseline yet, so 5000 MiB cannot count as growth, and the other
        // readings stay healthy.
        d.tick(healthy(5000)); // would be growth with a baseline
        QVERIFY(!d.dog.alarmed());
    }

    void ringKeepsTheNewest300()
    {
        Driven d;
        // Private bytes are i MiB on tick i. After 301 ticks the ring has dropped the oldest
        // reading, so it starts at 2 MiB.
        for (int i = 1; i <= 301; ++i)
            d.tick(healthy(i));
        QCOMPARE(d.dog.samples().size(), 300);
        QCOMPARE(d.dog.samples().first().privateBytes, 2 * MiB);
        QCOMPARE(d.dog.samples().last().privateBytes, 301 * MiB);
    }

    void alarmWritesAnOutOfMemoryReport()
    {
        // The report below is written by the native library, so it must be loaded and its crash
        // handling installed first.
        QVERIFY(ensureNativeLoaded());
        QVERIFY(crashreport::install(crashreport::Role::App));
        QDir crash(crashreport::directory());
        // Old reports are removed so the count below sees only the report from this test.
        for (const QString& old : crash.entryList({"oom-*"}, QDir::Files))
            QVERIFY(crash.remove(old));
        Driven d;
        Sample s = healthy(500);
        // 100 MiB of commit alarms on the very first tick, so nearlimit needs no learned baseline.
        s.availableCommit = 100 * MiB;
        d.tick(s);
        const QStringList reports = crash.entryList({"oom-*.txt"}, QDir::Files);
        QCOMPARE(reports.size(), 1);
        QFile f(crash.filePath(reports.first()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("native-nearlimit"));
        QVERIFY(text.contains("[mem] BAN: native-nearlimit"));
    }

    void realReadingsAndTimer()
    {
        const Sample s = MemoryWatchdog::readProcess();
        QVERIFY(s.privateBytes > 0);
        QVERIFY(s.workingSet > 0);
        QVERIFY(s.availableCommit > 0);
        QVERIFY(s.memoryLoad >= 0 && s.memoryLoad <= 100);
        QVERIFY(s.largestFreeBlock > 256 * MiB);

        kelmtest::MessageCapture cap;
        MemoryWatchdog dog(5);
        dog.start();
        // QTRY_VERIFY runs the event loop until the watchdog's own timer has stored two readings.
        QTRY_VERIFY(dog.samples().size() >= 2);
        // Each real tick comes less than a minute after start, so each logs t=0p.
        QVERIFY(cap.count("[mem] t=0p private=") >= 2);
    }
};

QTEST_GUILESS_MAIN(TestMemoryWatchdog)
#include "test_memorywatchdog.moc"
