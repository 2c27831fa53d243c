/*
 * Tests of the crash reporter in which each case runs a lambda in a child process with a fresh
 * home, crashes it or calls the reporter, then checks how the child ended and what it left in the
 * crash folder. reportOf finds the one report of a role and pid, fatalTextPattern builds the
 * regular expression its text must match whole, and dumpFlags reads the flags field of the dump's
 * header. The child lambda's return value becomes its exit status: codes 90 and up mean setup
 * failed, and smaller ones name the check that failed inside the child.
 */
#include "childprocess.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32_testing.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

using namespace kelm;
using kelmtest::Child;
using kelmtest::crashFolder;
using kelmtest::filesIn;
using kelmtest::readFile;

namespace {

// Flags of the first dump attempt; dumpLadder shows them kept as long as that dump is no larger
// than 12 MiB.
constexpr quint64 kFatalFirstTry =
    MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory;
// Flags of the second attempt: the first set without indirectly referenced memory, used when the
// first attempt fails or is too large.
constexpr quint64 kFatalSecondTry = MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules;

// Each value is one row of fatalEventsLeaveDumpAndText, which is handed to crash().
enum Action { NullWrite, IllegalInstruction, Abort, Fatal, UncaughtStd, UncaughtOther };

void nullWrite()
{
    // A volatile pointer that is itself volatile, so the compiler can neither see that it is null
    // nor drop the write.
    volatile int* volatile p = nullptr;
    *p = 1;
}

void throwStd()
{
    // The message is checked: the report's reason must read "terminate: " followed by this text.
    throw std::runtime_error("kho doc ban do");
}

void throwOther()
{
    // Not derived from std::exception, so the reason must be the fixed text that row expects in
    // place of a message.
    throw 42;
}

// An exception leaving a noexcept function ends in std::terminate, as one
// escaping the event loop does.
void callNoexcept(void (*fn)()) noexcept
{
    fn();
}

// Never returns. Each action ends the process by a signal, and _exit(99) is reached only if an
// action returned, which shows as an exit rather than a signal death.
[[noreturn]] void crash(Action a)
{
    switch (a) {
    case NullWrite:
        nullWrite();
        break;
    case IllegalInstruction:
        // __builtin_trap and the next two calls do not return, so their cases need no break.
        __builtin_trap();
    case Abort:
        std::abort();
    case Fatal:
        qFatal("het cach");
    case UncaughtStd:
        callNoexcept(throwStd);
        break;
    case UncaughtOther:
        callNoexcept(throwOther);
        break;
    }
    _exit(99);
}

// Never returns: each call takes another frame until the stack is gone.
__attribute__((noinline)) int overflowStack(volatile char* caller)
{
    // 512 bytes per call, so the stack runs out after a bounded number of levels.
    volatile char frame[512];
    frame[0] = char(caller ? caller[0] + 1 : 0);
    // Using frame[1] after the call keeps it from being a tail call, so every level holds its
    // frame until the stack is exhausted.
    return overflowStack(frame) + frame[1];
}

enum Thread { FirstThread, StdThread, QtThread };

// Each branch waits for fn to end, so a fault on another thread happens before onThread returns.
void onThread(Thread where, void (*fn)())
{
    if (where == FirstThread) {
        fn();
    } else if (where == StdThread) {
        std::thread t(fn);
        t.join();
    } else {
        QThread* t = QThread::create(fn);
        t->start();
        t->wait();
    }
}

// Faults again while handling the first fault. The report must then name this second access
// violation (C0000005), and the return is never reached.
LONG WINAPI faultingHandler(EXCEPTION_POINTERS*)
{
    nullWrite();
    return EXCEPTION_CONTINUE_SEARCH;
}

// A 64-bit value at byte 24 of the dump. Data shorter than 32 bytes, including an empty read when
// no dump was written, gives 0, which the "both tries fail" row expects.
quint64 dumpFlags(const QByteArray& dump)
{
    quint64 flags = 0;
    if (dump.size() >= 32)
        std::memcpy(&flags, dump.constData() + 24, 8);
    return flags;
}

// The one report of a child: its .txt text and .dmp bytes (null when absent).
struct Report
{
    // Path of the report without its extension; empty when no report was found.
    QString base;
    QByteArray text;
    QByteArray dump;
    bool hasDump = false;
};

// Accepts only "<role>-<8 digits>-<6 digits>-<pid>.txt". If several files match, the last one
// listed wins; if none match, base stays empty and text and dump are not read.
Report reportOf(const QString& home, const QString& role, pid_t pid)
{
    Report r;
    const QString dir = crashFolder(home);
    const QRegularExpression name(QStringLiteral("^%1-\\d{8}-\\d{6}-%2\\.txt$").arg(role).arg(pid));
    for (const QString& f : filesIn(dir, role + QStringLiteral("-*.txt"))) {
        if (name.match(f).hasMatch())
            r.base = dir + QLatin1Char('/') + f.chopped(4);
    }
    if (r.base.isEmpty())
        return r;
    r.text = readFile(r.base + QStringLiteral(".txt"));
    r.hasDump = QFile::exists(r.base + QStringLiteral(".dmp"));
    // Expected to stay empty when hasDump is false.
    r.dump = readFile(r.base + QStringLiteral(".dmp"));
    return r;
}

// A regular expression for the whole text, anchored at both ends, with CRLF line ends. The
// defaults describe a session with no SWF commands, no game entered and no JIT faults, and callers
// pass their own patterns for these parts.
QString
fatalTextPattern(const QString& role, pid_t pid, const QString& log, const QString& reason,
                 const QString& code,
                 const QString& swf = QStringLiteral("swfSeq: 0  swfSlots: 0\r\n"
                                                     "--- lenh SWF gan nhat \\(moi -> "
                                                     "cu\\) ---\r\n  \\(khong co lenh "
                                                     "nao\\)\r\n"),
                 const QString& entered = QStringLiteral("\\(chua vao game\\)"),
                 const QString& jit = QStringLiteral("jitAvSeq: 0\r\n--- AV trong ma JIT gan nhat \\(moi -> "
                                                     "cu\\) ---\r\n  \\(khong co\\)\r\n"))
{
    // Role and pid are inserted raw, while log and reason are escaped. The two-argument arg fills
    // %3 and %4 in one pass, so a % sequence inside the log path is not substituted again.
    QString p =
        QStringLiteral("^KelmTool crash report\r\nversion: 153\r\nenv: prod\r\nrole: %1\r\npid: %2\r\n"
                       "started: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\r\nlog: %3\r\nreason: %4\r\n")
            .arg(role)
            .arg(pid)
            .arg(QRegularExpression::escape(log), QRegularExpression::escape(reason));
    // The exception code and address lines appear only for faults that carry an exception; abort,
    // qFatal and terminate pass an empty code.
    if (!code.isEmpty())
        p += QStringLiteral("exceptionCode: 0x%1\r\nexceptionAddress: 0x[0-9A-F]{16}\r\n").arg(code);
    p += QStringLiteral("threadId: 0x[0-9A-F]{8}\r\ncrashedAt: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\r\n"
                        "gameEnteredAt: ") +
         entered + QStringLiteral("\r\n") + swf + jit + QStringLiteral("$");
    return p;
}

} // namespace

class TestCrashReport : public QObject
{
    Q_OBJECT

    kelmtest::Homes m_homes;
    // A new home per call, so one case never sees another's reports.
    QString freshHome() { return m_homes.fresh(); }

private slots:
    void fatalEventsLeaveDumpAndText_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("code");
        // Each row gives the signal the child must die of, the reason line, and the exception code
        // in hex, empty where no exception is involved.
        QTest::newRow("null write") << int(NullWrite) << SIGSEGV << "unhandled-exception"
                                    << "C0000005";
        QTest::newRow("illegal instruction") << int(IllegalInstruction) << SIGILL << "unhandled-exception"
                                             << "C000001D";
        QTest::newRow("abort") << int(Abort) << SIGABRT << "abort/qFatal"
                               << "";
        QTest::newRow("qFatal") << int(Fatal) << SIGABRT << "abort/qFatal"
                                << "";
        QTest::newRow("uncaught std exception") << int(UncaughtStd) << SIGABRT << "terminate: kho doc ban do"
                                                << "";
        QTest::newRow("uncaught other exception")
            << int(UncaughtOther) << SIGABRT << "terminate: ngoai le khong phai std::exception"
            << "";
    }
    void fatalEventsLeaveDumpAndText()
    {
        QFETCH(int, action);
        QFETCH(int, signal);
        QFETCH(QString, reason);
        QFETCH(QString, code);
        const QString home = freshHome();
        const QString log = home + QStringLiteral("/logs/session.log");
        const Child c = kelmtest::runChild(home, [&] {
            crashreport::setLogPath(log);
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            crash(Action(action));
        });
        // The child must die by the original signal, so the reporter does not turn the crash into
        // a normal exit.
        QVERIFY2(c.killedBy(signal), qPrintable(QString::number(c.status)));
        const Report r = reportOf(home, QStringLiteral("app"), c.pid);
        QVERIFY(!r.base.isEmpty());
        VERIFY_MATCH(r.text, fatalTextPattern(QStringLiteral("app"), c.pid, log, reason, code));
        QVERIFY(r.dump.startsWith("MDMP"));
        // A small test process stays under the size cap, so the first attempt's flags are kept.
        QCOMPARE(dumpFlags(r.dump), kFatalFirstTry);
        // Only the unhandled filter has exception information for the dump.
        quint32 streams = 0, dumpedCode = 0;
        // The 32-bit value at byte 8 must be 1 exactly when the row has an exception code.
        std::memcpy(&streams, r.dump.constData() + 8, 4);
        QCOMPARE(streams, code.isEmpty() ? 0u : 1u);
        if (!code.isEmpty()) {
            // For example, the row code "C0000005" becomes 0xC0000005 and must equal the 32-bit
            // value at byte 52.
            std::memcpy(&dumpedCode, r.dump.constData() + 52, 4);
            QCOMPARE(dumpedCode, code.toUInt(nullptr, 16));
        }
        // Only the .txt and the .dmp of this single crash.
        QCOMPARE(filesIn(crashFolder(home)).size(), 2);
    }

    // A stack overflow on any thread, and a fault inside an exception handler,
    // still end in the fatal report naming the fault.
    void faultOnAnyThreadLeavesAReport_data()
    {
        QTest::addColumn<int>("thread");
        QTest::addColumn<bool>("inHandler");
        QTest::addColumn<QString>("code");
        // The three overflow rows differ only in the kind of thread that overflows.
        QTest::newRow("overflow, first thread") << int(FirstThread) << false << "C00000FD";
        QTest::newRow("overflow, std::thread") << int(StdThread) << false << "C00000FD";
        QTest::newRow("overflow, QThread") << int(QtThread) << false << "C00000FD";
        QTest::newRow("fault inside a handler") << int(StdThread) << true << "C0000005";
    }
    void faultOnAnyThreadLeavesAReport()
    {
        QFETCH(int, thread);
        QFETCH(bool, inHandler);
        QFETCH(QString, code);
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [&] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            if (inHandler) {
                // First argument 0 adds the handler at the end of the vectored list.
                AddVectoredExceptionHandler(0, faultingHandler);
                onThread(Thread(thread), nullWrite);
            } else {
                // A lambda without captures, so it converts to the plain function pointer onThread
                // takes.
                onThread(Thread(thread), [] { overflowStack(nullptr); });
            }
            return 0;
        });
        // Both the overflow and the fault inside the handler end in SIGSEGV.
        QVERIFY2(c.killedBy(SIGSEGV), qPrintable(QString::number(c.status)));
        const Report r = reportOf(home, QStringLiteral("app"), c.pid);
        VERIFY_MATCH(r.text, fatalTextPattern(QStringLiteral("app"), c.pid, QStringLiteral("(khong ghi log)"),
                                              QStringLiteral("unhandled-exception"), code));
        QVERIFY(r.dump.startsWith("MDMP"));
    }

    void reportShowsRoleContextAndCommands()
    {
        const QString home = freshHome();
        // 9 characters followed by 100 x's, 109 in all, one of them non-ASCII.
        const QString longCommand = QString::fromUtf8("vào game ") + QString(100, QLatin1Char('x'));
        const Child c = kelmtest::runChild(home, [&] {
            crashreport::setLogPath(QString());
            // Both calls must return true: the second install succeeds but does not replace the
            // role.
            if (!crashreport::install(crashreport::Role::Clone) ||
                !crashreport::install(crashreport::Role::App))
                return 90;
            // Three equal commands in a row become one "x3" line. swfSeq counts all 5 calls, while
            // swfSlots counts the 3 lines kept, listed newest first.
            for (int i = 0; i < 3; ++i)
                crashreport::noteSwfCommand(QStringLiteral("game.getInfo"));
            crashreport::noteSwfCommand(QStringLiteral("menu.update"));
            crashreport::noteSwfCommand(longCommand);
            crashreport::noteGameEntered();
            std::abort();
        });
        QVERIFY(c.killedBy(SIGABRT));
        // The second install changed nothing: the names are the clone's.
        QVERIFY(filesIn(crashFolder(home), QStringLiteral("app-*")).isEmpty());
        const Report r = reportOf(home, QStringLiteral("clone"), c.pid);
        QVERIFY(r.hasDump);
        // The expected cut: the non-ASCII letter shows as '?' and the text stops after 9 + 68 = 77
        // characters.
        const QString cut = QStringLiteral("v\\?o game ") + QString(68, QLatin1Char('x'));
        const QString swf =
            QStringLiteral("swfSeq: 5  swfSlots: 3\r\n--- lenh SWF gan nhat \\(moi -> cu\\) ---\r\n"
                           "  \\d\\d:\\d\\d:\\d\\d %1\r\n  \\d\\d:\\d\\d:\\d\\d menu.update\r\n"
                           "  \\d\\d:\\d\\d:\\d\\d game.getInfo x3\r\n")
                .arg(cut);
        VERIFY_MATCH(r.text,
                     fatalTextPattern(QStringLiteral("clone"), c.pid, QStringLiteral("(khong ghi log)"),
                                      QStringLiteral("abort/qFatal"), QString(), swf,
                                      QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
    }

    void dumpLadder_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<quint64>("firstSize");
        QTest::addColumn<bool>("dumped");
        QTest::addColumn<quint64>("flags");
        // 12582913 is 12 × 1024 × 1024 + 1, one byte over the cap, so the second attempt's flags
        // remain; 12582912 on the next row is exactly at the cap and keeps the first.
        QTest::newRow("first try over 12 MiB") << 0 << quint64(12582913) << true << kFatalSecondTry;
        QTest::newRow("first try at 12 MiB") << 0 << quint64(12582912) << true << kFatalFirstTry;
        QTest::newRow("first try fails") << 1 << quint64(0) << true << kFatalSecondTry;
        // No dump is written at all, so dumpFlags reads empty data and returns 0.
        QTest::newRow("both tries fail") << 2 << quint64(0) << false << quint64(0);
    }
    void dumpLadder()
    {
        QFETCH(int, failures);
        QFETCH(quint64, firstSize);
        QFETCH(bool, dumped);
        QFETCH(quint64, flags);
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [&] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            // How many dump attempts fail, counted from the first; firstSize is the size the first
            // attempt reports.
            win32test::failMiniDumps(failures);
            win32test::setMiniDumpSizes({firstSize, 0});
            crash(NullWrite);
        });
        QVERIFY(c.killedBy(SIGSEGV));
        const Report r = reportOf(home, QStringLiteral("app"), c.pid);
        QVERIFY(r.text.contains("reason: unhandled-exception\r\n"));
        QCOMPARE(r.hasDump, dumped);
        QCOMPARE(dumpFlags(r.dump), flags);
        // Whichever attempt is kept, the file must fit within 12 MiB.
        if (dumped)
            QVERIFY(quint64(r.dump.size()) <= 12582912);
    }

    void twoThreadsFailingGiveOneReport()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [&] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            std::atomic<bool> go{false};
            // Both threads spin until go is set, so their faults come as close together as
            // possible.
            auto fail = [&] {
                while (!go.load()) {
                }
                nullWrite();
            };
            std::thread a(fail), b(fail);
            go = true;
            a.join();
            b.join();
            return 0;
        });
        QVERIFY(c.killedBy(SIGSEGV));
        // The two faults together leave a single report pair.
        QCOMPARE(filesIn(crashFolder(home), QStringLiteral("*.txt")).size(), 1);
        QCOMPARE(filesIn(crashFolder(home), QStringLiteral("*.dmp")).size(), 1);
    }

    void installPrunesToTheNewestFive()
    {
        const QString home = freshHome();
        const QString dir = crashFolder(home);
        QVERIFY(QDir().mkpath(dir));
        const QDateTime now = QDateTime::currentDateTime();
        // Creates a one-byte file whose modification time lies minutesOld minutes in the past.
        auto write = [&](const QString& name, int minutesOld) {
            QFile f(dir + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            f.flush();
            f.setFileTime(now.addSecs(-60 * minutesOld), QFileDevice::FileModificationTime);
        };
        // Six app pairs aged 1 to 6 minutes, so app-old6 is the oldest.
        for (int i = 1; i <= 6; ++i) {
            write(QStringLiteral("app-old%1.dmp").arg(i), i);
            write(QStringLiteral("app-old%1.txt").arg(i), i);
        }
        // Older than every app pair, but expected to survive: only app-old6's pair is removed.
        write(QStringLiteral("veh-old-1.txt"), 100);
        write(QStringLiteral("lonely.txt"), 100);
        const Child c =
            kelmtest::runChild(home, [] { return crashreport::install(crashreport::Role::App) ? 0 : 1; });
        QVERIFY(c.exited(0));
        QCOMPARE(filesIn(dir), QStringList({"app-old1.dmp", "app-old1.txt", "app-old2.dmp", "app-old2.txt",
                                            "app-old3.dmp", "app-old3.txt", "app-old4.dmp", "app-old4.txt",
                                            "app-old5.dmp", "app-old5.txt", "lonely.txt", "veh-old-1.txt"}));
        // 0x0077 covers the group and other permission bits of QFileDevice, so the folder must be
        // accessible to its owner only.
        QCOMPARE(QFile::permissions(dir) & 0x0077, QFileDevice::Permissions());
    }

    void secondProcessLeavesEarlierReports()
    {
        const QString home = freshHome();
        // An explicit int return type, since crash() never returns and so the lambda has no return
        // statement to infer from.
        const Child first = kelmtest::runChild(home, []() -> int {
            crashreport::install(crashreport::Role::App);
            crash(NullWrite);
        });
        // Read before the second child runs, so any rewrite by that child would show in the
        // comparison below.
        const QByteArray before = reportOf(home, QStringLiteral("app"), first.pid).text;
        const Child second = kelmtest::runChild(home, []() -> int {
            crashreport::install(crashreport::Role::App);
            crash(Abort);
        });
        QVERIFY(first.killedBy(SIGSEGV) && second.killedBy(SIGABRT));
        QVERIFY(!before.isEmpty());
        QCOMPARE(reportOf(home, QStringLiteral("app"), first.pid).text, before);
        QVERIFY(reportOf(home, QStringLiteral("app"), second.pid).text.contains("reason: abort/qFatal"));
        // Two pairs: one from each process.
        QCOMPARE(filesIn(crashFolder(home)).size(), 4);
    }

    void installFailsAndKeepsItsFirstResult_data()
    {
        QTest::addColumn<bool>("folderBlocked");
        QTest::newRow("folder cannot be made") << true;
        QTest::newRow("report names too long") << false;
    }
    void installFailsAndKeepsItsFirstResult()
    {
        QFETCH(bool, folderBlocked);
        QString home = freshHome();
        if (folderBlocked) {
            QFile blocker(home);
            // A file where the data folder should be.
            QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the data folder should be
            blocker.close();
        } else {
            // One 240-character path component, long enough for install to refuse the report
            // names.
            home += QLatin1Char('/') + QString(240, QLatin1Char('x'));
        }
        const Child c = kelmtest::runChild(home, [] {
            const bool first = crashreport::install(crashreport::Role::App);
            const bool second = crashreport::install(crashreport::Role::App);
            // Both installs must fail, and with no install a manual dump must give an empty path.
            return !first && !second && crashreport::writeDumpNow(QStringLiteral("x")).isEmpty() ? 0 : 1;
        });
        QVERIFY(c.exited(0));
    }

    void manualDump()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [] {
            // Before install, a manual dump is refused with an empty path.
            if (!crashreport::writeDumpNow(QStringLiteral("truoc khi cai")).isEmpty())
                return 2;
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            const QString path = crashreport::writeDumpNow(QStringLiteral("kiem tra"));
            // The path must end in "-<pid>.dmp", the file must exist, and exactly one dump must be
            // counted.
            return path.endsWith(QStringLiteral("-%1.dmp").arg(getpid())) && QFile::exists(path) &&
                           crashreport::dumpCount() == 1
                       ? 0
                       : 1;
        });
        QVERIFY(c.exited(0));
        const QStringList dumps = filesIn(crashFolder(home), QStringLiteral("manual-*.dmp"));
        QCOMPARE(dumps.size(), 1);
        // Manual names carry one more 3-digit field than fatal names.
        VERIFY_MATCH(dumps.first().toUtf8(),
                     QStringLiteral("^manual-\\d{8}-\\d{6}-\\d{3}-%1\\.dmp$").arg(c.pid));
        const QString base = crashFolder(home) + QLatin1Char('/') + dumps.first().chopped(4);
        // A manual dump is written with the same flags as the first attempt of a fatal one.
        QCOMPARE(dumpFlags(readFile(base + QStringLiteral(".dmp"))), kFatalFirstTry);
        VERIFY_MATCH(
            readFile(base + QStringLiteral(".txt")),
            QStringLiteral("^KelmTool manual dump\r\nversion: 153\r\nenv: prod\r\nreason: kiem tra\r\n"
                           "at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\r\n$"));
    }
};

QTEST_GUILESS_MAIN(TestCrashReport)
#include "test_crashreport.moc"
