/*
 * Tests the Win32 exception layer that sits over POSIX signals and real memory. A hardware fault
 * or raised code should reach the vectored handlers, then the unhandled-exception filter, and then
 * a signal handler installed earlier. runGuarded should turn faults into a false result with the
 * code reported. Further tests cover vectored handler order and resumption, the first frame of
 * RtlCaptureStackBackTrace, VirtualQuery regions, and signal stacks for new threads. Tests that
 * fault run in a forked child and report through its exit status or ending signal; the other tests
 * remove the handlers they add.
 */
#include "platform/win32/win32.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// The signal-to-exception mapping against real faults, each in a forked child.
namespace {

// One handler call as seen: the exception code, its parameter count, the first two information
// entries (for an access violation, the access kind and the faulting address), and its position in
// the shared g_calls count, starting at 1.
struct Seen
{
    DWORD code = 0;
    DWORD parameters = 0;
    ULONG_PTR kind = 0;
    ULONG_PTR address = 0;
    int order = 0;
};
// Filled by vectored and filter; because both share g_calls, their order fields show which ran
// first.
Seen g_vectored;
Seen g_filter;
int g_calls = 0;
bool g_earlierCalled = false;
// The read-only page the first test writes into; earlier expects the reported address to be this
// plus 8.
char* g_page = nullptr;

// Keeps the whole record and returns CONTINUE_SEARCH, so dispatch goes on to the unhandled filter.
LONG WINAPI vectored(EXCEPTION_POINTERS* ep)
{
    g_vectored = {ep->ExceptionRecord->ExceptionCode, ep->ExceptionRecord->NumberParameters,
                  ep->ExceptionRecord->ExceptionInformation[0], ep->ExceptionRecord->ExceptionInformation[1],
                  ++g_calls};
    return EXCEPTION_CONTINUE_SEARCH;
}

// Keeps only the code and the call order. Returning EXECUTE_HANDLER does not stop the first test
// from reaching earlier, which it requires.
LONG WINAPI filter(EXCEPTION_POINTERS* ep)
{
    g_filter = {ep->ExceptionRecord->ExceptionCode, 0, 0, 0, ++g_calls};
    return EXCEPTION_EXECUTE_HANDLER;
}

void earlier(int)
{
    g_earlierCalled = true;
    // Exit code: what the handlers saw, checked by the parent.
    const bool ok = g_vectored.order == 1 && g_filter.order == 2 &&
                    g_vectored.code == EXCEPTION_ACCESS_VIOLATION && g_vectored.parameters == 2 &&
                    g_vectored.kind == 1 && g_vectored.address == reinterpret_cast<ULONG_PTR>(g_page) + 8 &&
                    g_filter.code == EXCEPTION_ACCESS_VIOLATION;
    // Returning from a SIGSEGV handler would rerun the faulting write, so the child leaves here;
    // 42 means every check held and 43 that one failed.
    _exit(ok ? 42 : 43);
}

// The handlers of a raised code note the order they run in; the last to run
// resumes.
constexpr DWORD kOrderCode = 0xE0004F52u;
// Handler names in the order they ran; g_handlers is how many were installed for the current row.
QByteArray g_order;
int g_handlers = 0;

template <char Name> LONG WINAPI noteOrder(EXCEPTION_POINTERS* ep)
{
    // Other codes pass through unrecorded, so unrelated exceptions leave g_order alone.
    if (ep->ExceptionRecord->ExceptionCode != kOrderCode)
        return EXCEPTION_CONTINUE_SEARCH;
    g_order += Name;
    // Only the last handler to run resumes, so RaiseException returns; the ones before continue
    // the search. For example, with three handlers, g_order reaching size 3 resumes.
    return g_order.size() == g_handlers ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

// The frames captured and the return address of the capturing function, so the two can be
// compared.
struct Capture
{
    PVOID frames[4] = {};
    WORD count = 0;
    PVOID returnAddress = nullptr;
};

// A frame of its own, whose caller is known by its return address.
__attribute__((noinline)) Capture captureHere(DWORD skip)
{
    Capture c;
    // With skip 0, frames[0] lies inside captureHere and frames[1] is where the test resumes; each
    // skipped frame moves that down by one.
    c.count = RtlCaptureStackBackTrace(skip, 4, c.frames, nullptr);
    c.returnAddress = __builtin_return_address(0);
    return c;
}

// Runs fn in a forked child that exits with fn's result, and returns the raw waitpid status for
// the WIF* macros.
template <typename Fn> int inChild(Fn fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Inherited fault handlers are reset, so a fault nothing in the child handles ends it with
        // that signal.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            std::signal(sig, SIG_DFL);
        // _exit skips the atexit and static teardown of the copied test process.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

class TestWin32Exceptions : public QObject
{
    Q_OBJECT

private slots:
    void faultReachesVectoredThenFilterThenEarlierHandler()
    {
        const int status = inChild([] {
            std::signal(SIGSEGV, earlier); // installed before the stand-in's
            // An anonymous read-only page, so the write below faults with SIGSEGV and a known
            // address.
            g_page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            // Added as first in the vectored list; here it is the only one.
            AddVectoredExceptionHandler(1, vectored);
            SetUnhandledExceptionFilter(filter);
            volatile char* p = g_page + 8;
            *p = 1; // write to a read-only page
            // Reached only if the write went through without a fault; exit code 1 fails the test.
            return 1;
        });
        QVERIFY(WIFEXITED(status));
        // Only earlier can exit with 42, so this shows both handlers ran, in order, with the
        // expected record.
        QCOMPARE(WEXITSTATUS(status), 42);
    }

    void withoutEarlierHandlerTheSignalEndsTheProcess()
    {
        // The filter alone still returns EXECUTE_HANDLER, yet with no earlier handler the child
        // must die of SIGSEGV.
        const int status = inChild([] {
            SetUnhandledExceptionFilter(filter);
            // A volatile pointer keeps the compiler from folding or dropping the null read.
            volatile int* volatile p = nullptr;
            return *p;
        });
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
    }

    void guardTakesFaultsAndRaisedCodes_data()
    {
        // what picks the fault made inside the guard; code is the value runGuarded must report.
        QTest::addColumn<int>("what");
        QTest::addColumn<uint>("code");
        QTest::newRow("read of address 0") << 0 << uint(EXCEPTION_ACCESS_VIOLATION);
        QTest::newRow("integer division by zero") << 1 << uint(EXCEPTION_INT_DIVIDE_BY_ZERO);
        QTest::newRow("illegal instruction") << 2 << uint(EXCEPTION_ILLEGAL_INSTRUCTION);
        QTest::newRow("heap corruption") << 3 << uint(STATUS_HEAP_CORRUPTION);
    }
    void guardTakesFaultsAndRaisedCodes()
    {
        QFETCH(int, what);
        QFETCH(uint, code);
        // The guarded function is a captureless lambda used as a plain function pointer, so it
        // reads the row's choice from this static.
        static int s_what;
        s_what = what;
        const int status = inChild([&] {
            DWORD got = 0;
            const bool clean = kelm::win32::runGuarded(
                [](void*) {
                    volatile int zero = 0;
                    volatile int* volatile null = nullptr;
                    switch (s_what) {
                    case 0:
                        zero = *null;
                        break;
                    case 1:
                        zero = 7 / zero;
                        break;
                    case 2:
                        // The row expects this trap to come back as EXCEPTION_ILLEGAL_INSTRUCTION.
                        __builtin_trap();
                    case 3:
                        // Raised as noncontinuable, so it cannot be resumed and only the guard can
                        // end it.
                        RaiseException(STATUS_HEAP_CORRUPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
                    }
                },
                nullptr, &got);
            // The guard is gone afterwards and the thread goes on normally.
            const bool again = kelm::win32::runGuarded([](void*) {}, nullptr);
            // Exit 0 only when the faulting call reported failure, the empty call succeeded and
            // got equals the row's code.
            return !clean && again && got == code ? 0 : 1;
        });
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // The guard protects the call it wraps, not a handler that fails while
    // the call's exception is dispatched: that fault is the unhandled
    // filter's, as on Windows.
    void faultInVectoredHandlerUnderGuardReachesFilter()
    {
        const int status = inChild([] {
            // This handler itself reads address 0 while handling the raised code.
            AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS*) -> LONG {
                volatile int* volatile null = nullptr;
                return *null;
            });
            // The filter exits 42 only when it sees that access violation; any other code gives
            // 43.
            SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* ep) -> LONG {
                _exit(ep->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? 42 : 43);
            });
            const bool clean =
                kelm::win32::runGuarded([](void*) { RaiseException(0xE0000001u, 0, 0, nullptr); }, nullptr);
            // 44 would mean the raised code never failed the guard.
            return clean ? 44 : 45; // 45: the guard took the handler's fault
        });
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 42);
    }

    void threadsGetSignalStacksWherePthreadCreateIsOurs_data()
    {
        QTest::addColumn<QString>("preload");
        // With libc preloaded, pthread_create resolves to libc's, so new threads get no signal
        // stack and the check says 0.
        QTest::addColumn<QByteArray>("answer"); // the check's, then whether a new thread had a stack
        QTest::newRow("as linked") << "" << QByteArray("1 1\n");
        QTest::newRow("libc first") << "libc.so.6" << QByteArray("0 0\n");
    }
    void threadsGetSignalStacksWherePthreadCreateIsOurs()
    {
        QFETCH(QString, preload);
        QFETCH(QByteArray, answer);
        // In this process as linked, the check must hold.
        QVERIFY(kelm::win32::threadsGetSignalStacks());
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!preload.isEmpty())
            env.insert("LD_PRELOAD", preload);
        probe.setProcessEnvironment(env);
        probe.start(KELM_BIN_DIR "/win32_threadprobe", QStringList());
        // -1 waits without a timeout.
        QVERIFY(probe.waitForFinished(-1));
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(probe.readAllStandardOutput(), answer);
    }

    void vectoredHandlerCanResumeARaisedException()
    {
        static int s_seen = 0;
        // Added last; it resumes only its own code, so RaiseException returns with s_seen set from
        // the first argument.
        PVOID h = AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* ep) -> LONG {
            if (ep->ExceptionRecord->ExceptionCode != 0xE0001234u)
                return EXCEPTION_CONTINUE_SEARCH;
            s_seen = int(ep->ExceptionRecord->ExceptionInformation[0]);
            return EXCEPTION_CONTINUE_EXECUTION;
        });
        const ULONG_PTR args[] = {7};
        RaiseException(0xE0001234u, 0, 1, args);
        QCOMPARE(s_seen, 7);
        // The first removal finds the handle and returns 1; the second finds nothing and returns
        // 0.
        QCOMPARE(RemoveVectoredExceptionHandler(h), ULONG(1));
        QCOMPARE(RemoveVectoredExceptionHandler(h), ULONG(0));
    }

    void vectoredHandlersRunInTheOrderAsked_data()
    {
        QTest::addColumn<QByteArray>("first"); // the flag of each handler, in the order they are added
        QTest::addColumn<QByteArray>("order"); // the handlers as they run (a, b, c as added)
        QTest::newRow("each added last") << QByteArray("00") << QByteArray("ab");
        QTest::newRow("second added first") << QByteArray("01") << QByteArray("ba");
        QTest::newRow("two added first") << QByteArray("011") << QByteArray("cba");
        // a is added last, b first and c last, so b runs before a, and c after both.
        QTest::newRow("first between lasts") << QByteArray("010") << QByteArray("bac");
    }
    void vectoredHandlersRunInTheOrderAsked()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, order);
        const PVECTORED_EXCEPTION_HANDLER handlers[] = {noteOrder<'a'>, noteOrder<'b'>, noteOrder<'c'>};
        QVector<PVOID> added;
        for (int i = 0; i < first.size(); ++i)
            added << AddVectoredExceptionHandler(first[i] == '1', handlers[i]);
        g_order.clear();
        // Set before raising, so noteOrder can tell which call is the last to run.
        g_handlers = first.size();
        RaiseException(kOrderCode, 0, 0, nullptr);
        // Removed before the order is compared, so a failing QCOMPARE, which returns, leaves no
        // handler behind.
        for (PVOID h : added)
            QCOMPARE(RemoveVectoredExceptionHandler(h), ULONG(1));
        QCOMPARE(g_order, order);
    }

    // The first frame is the caller's; each frame skipped is one further out.
    void stackCaptureStartsAtTheCaller_data()
    {
        QTest::addColumn<uint>("skip");
        QTest::addColumn<int>("callerOfCaller"); // where the frame of captureHere's caller is
        // With nothing skipped, frames[0] is inside captureHere and its caller's frame is at index
        // 1.
        QTest::newRow("none skipped") << 0u << 1;
        QTest::newRow("one skipped") << 1u << 0;
    }
    void stackCaptureStartsAtTheCaller()
    {
        QFETCH(uint, skip);
        QFETCH(int, callerOfCaller);
        const Capture c = captureHere(DWORD(skip));
        // Four frames were asked for, and the stack is deep enough to give all four.
        QCOMPARE(int(c.count), 4);
        QCOMPARE(c.frames[callerOfCaller], c.returnAddress);
    }

    // A region runs from the page of the address asked about, not from the
    // start of the mapping it lies in.
    void virtualQueryCountsTheRegionFromTheAddress()
    {
        const SIZE_T page = 4096;
        char* p =
            static_cast<char*>(VirtualAlloc(nullptr, 5 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        QVERIFY(p);
        // read-write | execute-read | read-write, read-write | no access
        QVERIFY(mprotect(p + page, page, PROT_READ | PROT_EXEC) == 0);
        QVERIFY(mprotect(p + 4 * page, page, PROT_NONE) == 0);
        MEMORY_BASIC_INFORMATION info;
        // The address is rounded down to its page, p + 3 pages. The region ends there because page
        // 4 has other protection, so it is one page long.
        QCOMPARE(VirtualQuery(p + 3 * page + 10, &info, sizeof info), SIZE_T(sizeof info));
        QCOMPARE(info.BaseAddress, static_cast<PVOID>(p + 3 * page));
        QCOMPARE(info.RegionSize, page);
        // Pages 2 and 3 share read-write, giving a region of two pages. Page 0 is also read-write
        // but is cut off by page 1.
        QCOMPARE(VirtualQuery(p + 2 * page, &info, sizeof info), SIZE_T(sizeof info));
        QCOMPARE(info.BaseAddress, static_cast<PVOID>(p + 2 * page));
        QCOMPARE(info.RegionSize, 2 * page);
        QVERIFY(VirtualFree(p, 0, MEM_RELEASE));
    }

    void virtualQueryDescribesRealPages()
    {
        char* p =
            static_cast<char*>(VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        QVERIFY(p);
        QVERIFY(mprotect(p + 4096, 4096, PROT_READ | PROT_EXEC) == 0);
        MEMORY_BASIC_INFORMATION info;
        // Page 1 alone is execute-read, so its region is that single page, reported as committed
        // private memory.
        QCOMPARE(VirtualQuery(p + 4096 + 10, &info, sizeof info), SIZE_T(sizeof info));
        QCOMPARE(info.BaseAddress, static_cast<PVOID>(p + 4096));
        QCOMPARE(info.RegionSize, SIZE_T(4096));
        QCOMPARE(info.State, DWORD(MEM_COMMIT));
        QCOMPARE(info.Type, DWORD(MEM_PRIVATE));
        QCOMPARE(info.Protect, DWORD(PAGE_EXECUTE_READ));
        QCOMPARE(VirtualQuery(p, &info, sizeof info), SIZE_T(sizeof info));
        QCOMPARE(info.Protect, DWORD(PAGE_READWRITE));
        // Code of this program is an image.
        QCOMPARE(VirtualQuery(reinterpret_cast<LPCVOID>(&filter), &info, sizeof info), SIZE_T(sizeof info));
        QCOMPARE(info.Type, DWORD(MEM_IMAGE));
        QVERIFY(VirtualFree(p, 0, MEM_RELEASE));
        // After release the query still succeeds: the address is either free or now lies in a
        // region that starts elsewhere.
        QCOMPARE(VirtualQuery(p, &info, sizeof info), SIZE_T(sizeof info));
        QVERIFY(info.State == MEM_FREE || info.BaseAddress != p);
        // A buffer too small for the structure makes VirtualQuery return 0.
        QCOMPARE(VirtualQuery(p, &info, 8), SIZE_T(0));
    }
};

QTEST_GUILESS_MAIN(TestWin32Exceptions)
#include "test_win32exceptions.moc"
