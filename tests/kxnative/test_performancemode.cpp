/*
 * Checks GamePerformanceMode against the win32 calls the test layer records as strings. The test
 * layer can also be told that a named function fails. The tests compare the record with the fixed
 * enter and leave sequences and with the log lines. init clears every failure switch the data rows
 * set and clears the record, so each test starts with all calls succeeding. The cases cover
 * balanced enter and leave, an enter that acts only once, steps that fail and are then not undone,
 * suspension of the timer period, and DNS hooks that report nothing installed.
 */
#include "../support/testutil.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32_testing.h"

#include <QtTest>

using kelm::GamePerformanceMode;
namespace win32test = kelm::win32test;

namespace {

// Reading does not clear the record: the two calls() in frameTimerSuspension both count 2. Only
// clearRecordedCalls empties it.
QStringList calls()
{
    QStringList out;
    for (const std::string& c : win32test::recordedCalls())
        out << QString::fromStdString(c);
    return out;
}

// The enter sequence in order. The working set bounds are 134217728 = 128 MiB and 1073741824 = 1
// GiB.
const QStringList kEnterCalls = {"timeBeginPeriod(1)",
                                 "AvSetMmThreadCharacteristicsW(Games)",
                                 "AvSetMmThreadPriority(1)",
                                 "GetPriorityClass()",
                                 "SetPriorityClass(0x8000)",
                                 "SetProcessWorkingSetSizeEx(134217728,1073741824,0x9)",
                                 "SetThreadExecutionState(0x80000003)"};
// Five calls against seven on enter: GetPriorityClass and AvSetMmThreadPriority have no
// counterpart on leave.
const QStringList kLeaveCalls = {"SetThreadExecutionState(0x80000000)",
                                 "SetProcessWorkingSetSizeEx(-1,-1,0xa)", "SetPriorityClass(0x20)",
                                 "AvRevertMmThreadCharacteristics()", "timeEndPeriod(1)"};

} // namespace

class TestPerformanceMode : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // These are exactly the six functions the failure rows switch on. A switch persists across
        // tests, so it must be reset here.
        for (const char* f : {"timeBeginPeriod", "AvSetMmThreadCharacteristicsW", "GetPriorityClass",
                              "SetPriorityClass", "SetProcessWorkingSetSizeEx", "SetThreadExecutionState"})
            win32test::setCallFails(f, false);
        win32test::clearRecordedCalls();
    }

    void enterAndLeaveAreBalanced()
    {
        kelmtest::MessageCapture log;
        {
            GamePerformanceMode mode;
            QVERIFY(!mode.isActive());
            // Leaving without an enter records no call, which the next check confirms.
            mode.leave(); // without enter: nothing
            QVERIFY(calls().isEmpty());
            mode.enter();
            // The second enter adds no calls, since the record equals kEnterCalls exactly once.
            mode.enter(); // once only
            QVERIFY(mode.isActive());
            QCOMPARE(calls(), kEnterCalls);
            QCOMPARE(
                log.lines(),
                QStringList({"[perf] vao che do uu tien tai nguyen (dang choi)",
                             "[perf] chi tiet: timer 1ms             : OK | mmcss Games           : OK | "
                             "priority class        : OK (ABOVE_NORMAL) | working set ghim      : OK | "
                             "chan ngu/tat man      : OK"}));
            // Cleared so the comparison after the scope sees only the calls the destructor made.
            win32test::clearRecordedCalls();
        } // the destructor leaves
        QCOMPARE(calls(), kLeaveCalls);
        QCOMPARE(log.lines().last(), QStringLiteral("[perf] roi che do uu tien tai nguyen"));
    }

    void failedStepsAreSkippedAndNotUndone_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QStringList>("notUndone");
        // Each row gives the function that fails, the detail text expected for its step, and the
        // leave calls that must be absent.
        QTest::newRow("timer") << "timeBeginPeriod"
                               << "timer 1ms             : BO QUA (timeBeginPeriod that bai)"
                               << QStringList{"timeEndPeriod(1)"};
        QTest::newRow("mmcss") << "AvSetMmThreadCharacteristicsW"
                               << "mmcss Games           : BO QUA (AvSetMmThreadCharacteristics that bai)"
                               << QStringList{"AvRevertMmThreadCharacteristics()"};
        // A failed read of the priority class reports the same text as a failed set, and the class
        // is not restored on leave.
        QTest::newRow("priority read") << "GetPriorityClass"
                                       << "priority class        : BO QUA (SetPriorityClass tu choi)"
                                       << QStringList{"SetPriorityClass(0x20)"};
        // The function still fails during leave, and the layer records a failing call with a " ->
        // fail" suffix, so the absent entry is written that way.
        QTest::newRow("priority set") << "SetPriorityClass"
                                      << "priority class        : BO QUA (SetPriorityClass tu choi)"
                                      << QStringList{"SetPriorityClass(0x20) -> fail"};
        QTest::newRow("working set")
            << "SetProcessWorkingSetSizeEx"
            << "working set ghim      : BO QUA (thieu quyen SE_INC_BASE_PRIORITY (binh thuong))"
            << QStringList{"SetProcessWorkingSetSizeEx(-1,-1,0xa) -> fail"};
        QTest::newRow("execution state")
            << "SetThreadExecutionState"
            << "chan ngu/tat man      : BO QUA (SetThreadExecutionState that bai)"
            << QStringList{"SetThreadExecutionState(0x80000000) -> fail"};
    }
    void failedStepsAreSkippedAndNotUndone()
    {
        QFETCH(QString, function);
        QFETCH(QString, step);
        QFETCH(QStringList, notUndone);
        win32test::setCallFails(function.toStdString(), true);
        kelmtest::MessageCapture log;
        GamePerformanceMode mode;
        mode.enter();
        QVERIFY(mode.isActive());
        QVERIFY2(log.find(QStringLiteral("[perf] chi tiet:")).contains(step),
                 qPrintable(log.lines().join('\n')));
        // The detail line reports five steps; with one skipped, the other four each carry one OK.
        QCOMPARE(log.find(QStringLiteral("[perf] chi tiet:")).count(QStringLiteral("OK")), 4);
        win32test::clearRecordedCalls();
        mode.leave();
        QVERIFY(!mode.isActive());
        const QStringList left = calls();
        // Exactly one leave call is missing: 5 - 1 = 4.
        QCOMPARE(left.size(), kLeaveCalls.size() - 1);
        for (const QString& c : notUndone)
            QVERIFY2(!left.contains(c), qPrintable(left.join('\n')));
    }

    void frameTimerSuspension()
    {
        GamePerformanceMode mode;
        mode.suspendFrameTimer(); // not held: nothing
        mode.enter();
        // Trace: enter begins a period (1), suspend ends it (1), the repeat suspend does nothing,
        // resume begins it (2), the repeat resume does nothing, suspend ends it (2), and leave
        // ends nothing. The totals are 2 and 2.
        mode.suspendFrameTimer();
        mode.suspendFrameTimer();
        mode.resumeFrameTimer();
        mode.resumeFrameTimer();
        mode.suspendFrameTimer();
        mode.leave(); // suspended: the period is not ended twice
        const QStringList all = calls();
        QCOMPARE(all.count(QStringLiteral("timeBeginPeriod(1)")), 2);
        QCOMPARE(all.count(QStringLiteral("timeEndPeriod(1)")), 2);

        win32test::clearRecordedCalls();
        // Trace: enter begins, suspend ends, resume begins, leave ends: 2 and 2 again.
        mode.enter();
        mode.suspendFrameTimer();
        mode.resumeFrameTimer();
        mode.leave();
        QCOMPARE(calls().count(QStringLiteral("timeBeginPeriod(1)")), 2);
        QCOMPARE(calls().count(QStringLiteral("timeEndPeriod(1)")), 2);
    }

    void dnsHooksAreNotInstalled()
    {
        // installDnsHooks returns 0 with null callbacks and with working ones. The uninstall and
        // bypass calls only have to return without crashing.
        QCOMPARE(kelm::kxnative::installDnsHooks(nullptr, nullptr), 0);
        QCOMPARE(kelm::kxnative::installDnsHooks([](const char*) { return 1; },
                                                 [](const char*, unsigned long*) { return 1; }),
                 0);
        kelm::kxnative::uninstallDnsHooks();
        kelm::kxnative::setDnsHookBypassForCurrentThread(1);
    }
};

QTEST_GUILESS_MAIN(TestPerformanceMode)
#include "test_performancemode.moc"
