/*
 * Tests of first-chance exception handling, each run in a child process with a fresh home. Access
 * violations in executable memory outside any module go only to a ring printed by a later fatal
 * report. Heap and stack codes, and faults in a generated "NPSWF" player image, are written as
 * veh- reports, limited by a frozen test clock and a count. Also covered: a fatal fault while
 * another thread is held in the loader, and the spacing, count and failure handling of
 * out-of-memory reports. writeFakePlayer pairs the generated image with the fake player's shared
 * object, copied beside it under the image's name plus ".so".
 */
#include "childprocess.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32_testing.h"
#include "win32/pegenerator.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <thread>

using namespace kelm;
using kelmtest::Child;
using kelmtest::crashFolder;
using kelmtest::filesIn;
using kelmtest::readFile;

namespace {

// Runs machine code from fresh private executable memory inside a guard.
bool runCode(const unsigned char* bytes, size_t size)
{
    // Fresh read-write-execute memory outside every loaded module; runs the given bytes there.
    void* code = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!code)
        return false;
    std::memcpy(code, bytes, size);
    DWORD exception = 0;
    // runGuarded returns false when an exception was caught and stores its code in exception.
    const bool clean =
        win32::runGuarded([](void* p) { reinterpret_cast<void (*)()>(p)(); }, code, &exception);
    VirtualFree(code, 0, MEM_RELEASE);
    // True only when the code faulted with an access violation, so a clean run or any other
    // exception counts as failure.
    return !clean && exception == EXCEPTION_ACCESS_VIOLATION;
}

void raiseGuarded(DWORD code)
{
    // Kept in a static because the lambda passed to runGuarded captures nothing.
    static DWORD s_code;
    s_code = code;
    win32::runGuarded([](void*) { RaiseException(s_code, 0, 0, nullptr); }, nullptr);
}

// A generated "NPSWF" image in dir with the fake player code as its
// companion; its path, or empty.
QString writeFakePlayer(const QString& dir)
{
    const QString image = dir + QStringLiteral("/NPSWF64_32_0_0_371.dll");
    kelm::testsupport::PeImageSpec spec;
    spec.dllName = "NPSWF64_32_0_0_371.dll";
    spec.exports = {"NpswfBrokenStack", "NpswfTouch"};
    if (!kelm::testsupport::writePeImage(image.toStdString(), spec) ||
        !QFile::copy(QStringLiteral(FAKE_NPSWF_SO), image + QStringLiteral(".so")))
        return QString();
    return image;
}

// The fake player's function of that name, loaded from dir; null on failure.
using TouchFn = void (*)(void*);
TouchFn loadFakePlayer(const QString& dir, const char* function = "NpswfTouch")
{
    const QString image = writeFakePlayer(dir);
    // LoadLibraryW is called only if both files were written; a failed load or a missing export
    // gives null.
    HMODULE module = image.isEmpty() ? nullptr : LoadLibraryW(image.toStdWString().c_str());
    return module ? reinterpret_cast<TouchFn>(reinterpret_cast<void*>(GetProcAddress(module, function)))
                  : nullptr;
}

// Offset of code in the shared object holding it, as a report prints it.
QString offsetInObject(const void* code)
{
    // The offset is printed in lowercase hex, without a prefix: code at base + 0x1a40 gives
    // "1a40".
    Dl_info info{};
    dladdr(code, &info);
    return QString::number(quintptr(code) - quintptr(info.dli_fbase), 16);
}

void touchGuarded(TouchFn touch)
{
    // Static for the same reason as raiseGuarded's code.
    static TouchFn s_touch;
    s_touch = touch;
    win32::runGuarded([](void*) { s_touch(nullptr); }, nullptr);
}

QString messagesOf(const QString& home)
{
    return QString::fromUtf8(readFile(home + QStringLiteral("/messages.txt")));
}

} // namespace

class TestFirstChance : public QObject
{
    Q_OBJECT

    kelmtest::Homes m_homes;
    QString freshHome() { return m_homes.fresh(); }

private slots:
    void jitFaultsGoToTheRingOnly()
    {
        const QString home = freshHome();
        // Without install the self-test must return 0; the child's return value becomes its exit
        // status.
        const Child without = kelmtest::runChild(home, [] { return crashreport::vehJitSelfTest(); });
        QVERIFY(without.exited(0));

        const Child c = kelmtest::runChild(home, [] {
            if (!crashreport::install(crashreport::Role::App) || !crashreport::firstChanceInstalled())
                return 90;
            // After install, the same self-test must return 1.
            if (crashreport::vehJitSelfTest() != 1)
                return 91;
            // xor eax, eax; mov [rax], eax; ret -- a write to address 0
            static const unsigned char write[] = {0x31, 0xC0, 0x89, 0x00, 0xC3};
            // The write must fault as an access violation and be handled, after which the child
            // goes on.
            if (!runCode(write, sizeof write))
                return 92;
            // Forces a fatal report, which is where the JIT ring is printed.
            std::abort();
        });
        QVERIFY2(c.killedBy(SIGABRT), qPrintable(QString::number(c.status)));
        const QStringList texts = filesIn(crashFolder(home), QStringLiteral("*.txt"));
        QCOMPARE(texts.size(), 1); // no first-chance report for JIT faults
        const QString text =
            QString::fromUtf8(readFile(crashFolder(home) + QLatin1Char('/') + texts.first()));
        // Two entries, newest first: the "ghi" entry, then the "doc" one, each at address 0.
        const QString line = QStringLiteral("  at=0x[0-9A-F]{16} code=0xC0000005 %1 @0x0000000000000000 "
                                            "tid=0x[0-9A-F]{8} tick=\\d+\r\n");
        VERIFY_MATCH(text,
                     QStringLiteral("jitAvSeq: 2\r\n--- AV trong ma JIT gan nhat \\(moi -> cu\\) ---\r\n") +
                         line.arg(QStringLiteral("ghi")) + line.arg(QStringLiteral("doc")) +
                         QStringLiteral("$"));
    }

    void heapAndStackCodesAreReportedWithinTheirLimits()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            // From here on, time moves only through advanceClock, so the spacing below is exact.
            win32test::freezeClock();
            for (int i = 0; i < 10; ++i) {
                // Odd rounds raise a stack buffer overrun, even rounds a heap corruption; every
                // round's first raise is reported.
                raiseGuarded(i % 2 ? STATUS_STACK_BUFFER_OVERRUN : STATUS_HEAP_CORRUPTION);
                raiseGuarded(STATUS_HEAP_CORRUPTION); // within 250 ms: not reported
                // After 250 ms the next raise is reported again. Ten are reported: the first eight
                // get the numbers 1 to 8, and the rest go to c-last.
                win32test::advanceClock(250);
            }
            raiseGuarded(EXCEPTION_INT_DIVIDE_BY_ZERO); // not a reported code
            return 0;
        });
        QVERIFY(c.exited(0));
        const QString dir = crashFolder(home);
        QStringList expected;
        // Each name ends in the pid and then the number or c-last.
        for (const char* s : {"1", "2", "3", "4", "5", "6", "7", "8", "c-last"})
            expected << QStringLiteral("veh-\\d{8}-\\d{6}-%1-%2\\.txt").arg(c.pid).arg(s);
        const QStringList got = filesIn(dir);
        QCOMPARE(got.size(), expected.size());
        for (const QString& e : expected)
            QVERIFY2(!got.filter(QRegularExpression(QStringLiteral("^") + e + QStringLiteral("$"))).isEmpty(),
                     qPrintable(e));

        // File 2 comes from round 1, an odd round, so its code is 0xC0000409.
        const QString second = QString::fromUtf8(
            readFile(dir + QLatin1Char('/') + got.filter(QRegularExpression("-2\\.txt$")).first()));
        VERIFY_MATCH(
            second,
            QStringLiteral("^KelmTool crash report\r\nversion: 153\r\n[^$]*"
                           "reason: first-chance FLASH \\(app SONG SOT - ngoai le bi __except "
                           "nuot\\)\r\nexceptionCode: 0xC0000409\r\nexceptionAddress: "
                           "0x[0-9A-F]{16}\r\nfaultModule: [^\r\n]+\r\nthreadId: 0x[0-9A-F]{8}\r\n"
                           "stack \\(module\\+offset - symbol offline bang PDB dung build\\):\r\n"
                           "(  0x[0-9A-F]{16}  ([^\r\n]+\\+0x[0-9A-F]{8}|\\(khong ro module\\))\r\n)+$"));
        // The "last" file holds the newest: the tenth, an overrun.
        QVERIFY(readFile(dir + QLatin1Char('/') + got.filter(QRegularExpression("c-last")).first())
                    .contains("exceptionCode: 0xC0000409"));
    }

    void playerFaultsAreReportedWithinTheirLimits()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [&] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            const TouchFn touch = loadFakePlayer(home);
            if (!touch)
                return 91;
            win32test::freezeClock();
            // Once loaded, the player must be named in the memory report.
            if (!crashreport::memoryReport().contains(
                    QStringLiteral("flashTrongTienTrinh: NPSWF64_32_0_0_371.dll\r\n")))
                return 92;
            // The function's offset goes to messages.txt and is compared below with the player
            // frame in the report.
            qInfo("touch at +0x%s", qPrintable(offsetInObject(reinterpret_cast<void*>(touch))));
            // Within 1500 ms of the first: nothing.
            touchGuarded(touch);
            touchGuarded(touch);
            // The first touch leaves two veh- files, and the second touch, 0 ms later, adds none.
            if (filesIn(crashFolder(home), QStringLiteral("veh-*")).size() != 2)
                return 94;
            win32test::advanceClock(1500);
            // 16 rounds with one reported touch each: 17 reports in all with the first. The
            // numbered files kept are 9 to 23, and the rest of the reports go to a-last.
            for (int i = 1; i < 17; ++i) {
                touchGuarded(touch);
                touchGuarded(touch); // within 1500 ms: not reported
                win32test::advanceClock(1500);
            }
            // An access violation outside the player's modules is not its business.
            static const unsigned char read[] = {0x31, 0xC0, 0x8B, 0x00, 0xC3};
            // An access violation in the program's own code is caught but not written as a player
            // report.
            win32::runGuarded([](void*) { *static_cast<volatile int*>(nullptr) = 0; }, nullptr);
            // The child exits 0 only if runCode saw an access violation for these bytes.
            return runCode(read, sizeof read) ? 0 : 93;
        });
        QVERIFY2(c.exited(0), qPrintable(QString::number(c.status)));
        const QString dir = crashFolder(home);
        QStringList names;
        for (const QString& f : filesIn(dir, QStringLiteral("veh-*")))
            names << f.section(QLatin1Char('-'), 4).chopped(4);
        names.sort();
        // The sort is by string, so "9" comes after "23".
        QCOMPARE(names, QStringList({"10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21",
                                     "22", "23", "9", "a-last"}));
        const QString ninth = QString::fromUtf8(
            readFile(dir + QLatin1Char('/') + filesIn(dir, QStringLiteral("veh-*-9.txt")).first()));
        VERIFY_MATCH(ninth,
                     QStringLiteral("\r\nexceptionCode: 0xC0000005\r\nexceptionAddress: 0x[0-9A-F]{16}\r\n"
                                    "faultModule: NPSWF64_32_0_0_371.dll\r\nthreadId: "));
        // Every frame names its module; the player's offset is that of its
        // code, a few bytes into the function that faulted.
        QVERIFY(!ninth.contains(QStringLiteral("(khong ro module)")));
        // Frames of the reporter's library, the C library and the test binary must each appear as
        // module+offset.
        for (const char* module : {"libkxnative\\.so", "libc\\.so\\.6", "test_firstchance"})
            VERIFY_MATCH(ninth, QStringLiteral("\r\n  0x[0-9A-F]{16}  %1\\+0x[0-9A-F]{8}\r\n").arg(module));
        const QRegularExpressionMatch touchAt =
            QRegularExpression(QStringLiteral("touch at \\+0x([0-9a-f]+)")).match(messagesOf(home));
        const QRegularExpressionMatch playerFrame =
            QRegularExpression(QStringLiteral("  NPSWF64_32_0_0_371\\.dll\\+0x([0-9A-F]{8})\r\n"))
                .match(ninth);
        QVERIFY(touchAt.hasMatch() && playerFrame.hasMatch());
        // For example, a frame at 0x1a4c with the touch logged at 1a40 gives 12, which falls
        // inside the 0 to 63 range required.
        const qint64 intoFunction = qint64(playerFrame.captured(1).toULongLong(nullptr, 16)) -
                                    qint64(touchAt.captured(1).toULongLong(nullptr, 16));
        QVERIFY2(intoFunction >= 0 && intoFunction < 64, qPrintable(QString::number(intoFunction)));
    }

    // Player code with a broken stack pointer: the report's stack list ends at
    // its frame, and the program goes on as after any first-chance fault.
    void brokenPlayerStackEndsTheStackList()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [&] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            // Its write happens while the stack pointer does not point at a stack.
            const TouchFn broken = loadFakePlayer(home, "NpswfBrokenStack");
            if (!broken)
                return 91;
            touchGuarded(broken);
            return 0;
        });
        QVERIFY2(c.exited(0), qPrintable(QString::number(c.status)));
        const QString dir = crashFolder(home);
        // Only the player report numbered 9 and the matching "last" file.
        QCOMPARE(filesIn(dir).size(), 2);
        VERIFY_MATCH(readFile(dir + QLatin1Char('/') + filesIn(dir, QStringLiteral("veh-*-9.txt")).first()),
                     QStringLiteral("faultModule: NPSWF64_32_0_0_371.dll\r\nthreadId: 0x[0-9A-F]{8}\r\n"
                                    "stack \\(module\\+offset - symbol offline bang PDB dung build\\):\r\n"
                                    "(  0x[0-9A-F]{16}  [^\r\n]+\r\n)*"
                                    "  0x[0-9A-F]{16}  NPSWF64_32_0_0_371\\.dll\\+0x[0-9A-F]{8}\r\n$"));
    }

    // The module table is read without its lock: a fatal fault while another
    // thread is inside the loader still ends in the report, at once.
    void fatalFaultWhileTheLoaderIsBusy()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(
            home,
            [&] {
                if (!crashreport::install(crashreport::Role::App))
                    return 90;
                const QString image = writeFakePlayer(home);
                if (image.isEmpty())
                    return 91;
                // Set before the loading thread starts, so the image's entry sees it and never
                // returns.
                qputenv("FAKE_NPSWF_HOLD_LOADER", "1");
                // Detached, because its load never finishes.
                std::thread([image] { LoadLibraryW(image.toStdWString().c_str()); }).detach();
                void* companion = nullptr;
                // RTLD_NOLOAD returns a handle only once the companion is already loaded, so this
                // loop waits for the loader thread without loading the object itself.
                while (!companion)
                    companion = dlopen(QFile::encodeName(image + QStringLiteral(".so")).constData(),
                                       RTLD_NOW | RTLD_NOLOAD);
                const auto* inEntry = static_cast<std::atomic<int>*>(dlsym(companion, "NpswfInEntry"));
                // Spins until the entry has set the flag, so the loader is busy when the fault
                // comes.
                while (!inEntry->load()) {
                }
                *static_cast<volatile int*>(nullptr) = 1;
                return 0;
            },
            60000);
        QVERIFY2(!c.timedOut, "the fault handler waited for the loader");
        QVERIFY2(c.killedBy(SIGSEGV), qPrintable(QString::number(c.status)));
        QVERIFY(readFile(crashFolder(home) + QLatin1Char('/') +
                         filesIn(crashFolder(home), QStringLiteral("app-*.txt")).value(0))
                    .contains("reason: unhandled-exception\r\nexceptionCode: 0xC0000005\r\n"));
    }

    void outOfMemoryReportsAreLimited()
    {
        const QString home = freshHome();
        const Child c = kelmtest::runChild(home, [] {
            // Before install the request is refused with an empty path, and the refusal is logged
            // once.
            if (!crashreport::writeOomDump(QStringLiteral("r0"), QString()).isEmpty())
                return 1;
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            win32test::freezeClock();
            // At time 0 the first report is written. r2 (0 ms later) and r3 (30000 ms later) are
            // refused as too soon, and r4 (60000 ms after r1) is written.
            const QString r1 = crashreport::writeOomDump(QStringLiteral("r1"), QString());
            const QString r2 = crashreport::writeOomDump(QStringLiteral("r2"), QStringLiteral("x"));
            win32test::advanceClock(30000);
            const QString r3 = crashreport::writeOomDump(QStringLiteral("r3"), QStringLiteral("x"));
            win32test::advanceClock(30000);
            const QString r4 =
                crashreport::writeOomDump(QStringLiteral("r4"), QStringLiteral("{\"swf\":12}"));
            win32test::advanceClock(60000);
            // r5's dump fails, so only its text is written; it returns an empty path but still
            // counts as report #3.
            win32test::failMiniDumps(1);
            const QString r5 = crashreport::writeOomDump(QStringLiteral("r5"), QString());
            win32test::advanceClock(60000);
            // Comes after three reports, so it is refused by the per-session limit.
            const QString r6 = crashreport::writeOomDump(QStringLiteral("r6"), QString());
            if (r1.isEmpty() || !QFile::exists(r1) || !r2.isEmpty() || !r3.isEmpty() || r4.isEmpty() ||
                !r5.isEmpty() || !r6.isEmpty())
                return 2;
            return crashreport::oomDumpCount() == 3 ? 0 : 3;
        });
        QVERIFY2(c.exited(0), qPrintable(QString::number(c.status)));
        const QString messages = messagesOf(home);
        QCOMPARE(messages.count(QStringLiteral("[oom] chua cai bo ghi dump -> bo qua yeu cau tu SWF")), 1);
        QCOMPARE(messages.count(
                     QRegularExpression(QStringLiteral("\\[oom\\] cach lan truoc chi \\d+ ms -> bo qua"))),
                 2);
        QCOMPARE(messages.count(QStringLiteral("[oom] da dat tran 3 dump/phien -> bo qua")), 1);
        // The reserve is given back only once, although three reports were written.
        QCOMPARE(messages.count(QStringLiteral("[oom] da nha ballast 24 MB de co cho ghi dump")), 1);
        QCOMPARE(messages.count(QStringLiteral(
                     "[oom] ghi .dmp THAT BAI (rat co the vi dang het bo nho) - phan .txt van con")),
                 1);
        VERIFY_MATCH(
            messages,
            QStringLiteral("\\[oom\\] dump # 1 reason= r1 \\S+/oom-\\d{8}-\\d{6}-%1\\.dmp\n").arg(c.pid));
        QVERIFY(messages.contains(QStringLiteral("[oom] dump # 3 reason= r5 (chi co .txt)\n")));

        const QString dir = crashFolder(home);
        QCOMPARE(filesIn(dir, QStringLiteral("oom-*.txt")).size(), 3);
        // Three texts but only two dumps, since r5's dump failed.
        QCOMPARE(filesIn(dir, QStringLiteral("oom-*.dmp")).size(), 2);
        const QString first = dir + QLatin1Char('/') + filesIn(dir, QStringLiteral("oom-*.txt")).first();
        const QByteArray dump = readFile(first.chopped(4) + QStringLiteral(".dmp"));
        quint64 flags = 0;
        // OOM dumps use flags different from the fatal ones: full memory info in place of
        // indirectly referenced memory.
        std::memcpy(&flags, dump.constData() + 24, 8);
        QCOMPARE(flags,
                 quint64(MiniDumpWithThreadInfo | MiniDumpWithFullMemoryInfo | MiniDumpWithUnloadedModules));
        const QString mb = QStringLiteral("\\d+\\.\\d MB");
        VERIFY_MATCH(
            QString::fromUtf8(readFile(first)),
            QStringLiteral(
                "^KelmTool OOM report\r\nversion: 153\r\nenv: prod\r\n"
                "at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\r\nreason: r1\r\nlog: \\(khong ghi log\\)\r\n"
                "\r\n--- bo nho tien trinh \\(native do\\) ---\r\n"
                "private   : %1\r\nworkingSet: %1 \\(peak \\d+\\.\\d\\)\r\npeakPaged : %1\r\n"
                "mayTinh   : RAM \\d+/\\d+ MB con trong, dung \\d+%\r\nkhongGianAo: con \\d+ MB\r\n"
                "commit    : private %1 \\| mapped %1 \\| image %1\r\n"
                "reserve   : %1 \\(\\d+ vung\\)\r\n"
                "flashTrongTienTrinh: KHONG THAY -> dump nay co the KHONG chua heap cua Flash, "
                "doc ky truoc khi ket luan\r\n"
                "\r\n--- AS3 bao \\(native khong tu biet duoc\\) ---\r\n\\(AS3 khong gui gi\\)\r\n$")
                .arg(mb));
        const QStringList texts = filesIn(dir, QStringLiteral("oom-*.txt"));
        // The second text listed must end with the separator line and then r4's payload,
        // {"swf":12}.
        QVERIFY(readFile(dir + QLatin1Char('/') + texts.at(1)).endsWith("---\r\n{\"swf\":12}\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestFirstChance)
#include "test_firstchance.moc"
