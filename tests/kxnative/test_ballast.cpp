// The crash reporter's 24 MiB reserve: taken at install, made resident only
// when asked (the program asks once its first page has shown) by one thread,
// 1 MiB at a time, and given back whole by the first out-of-memory report,
// also while it is being made resident: then after the chunk under way.
#include "childprocess.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32_testing.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelm;
using kelmtest::Child;

namespace {

constexpr qint64 kBallast = 24 * 1024 * 1024;
constexpr qint64 kChunk = 1024 * 1024;
constexpr qint64 kSlack = 2 * 1024 * 1024;

// A field of /proc/self/status given in kB, in bytes.
qint64 statusBytes(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Anonymous memory only: the pages of the libraries that install reads in
// for the first time would hide what the reserve holds.
qint64 residentBytes()
{
    return statusBytes("RssAnon:");
}

qint64 addressSpaceBytes()
{
    return statusBytes("VmSize:");
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// The thread sleeps in futex(2), as on a mutex another thread holds.
bool blockedOnFutex(pid_t tid)
{
    const QByteArray call = kelmtest::readFile(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    return call.split(' ').value(0).toLong() == SYS_futex;
}

// Waits until done() holds, with no limit of its own: a child that never
// gets there ends with the test, which its runner stops.
template <typename Done> void waitUntil(Done done)
{
    while (!done())
        QThread::msleep(5);
}

constexpr size_t kMostThreads = 256;

// Starts threads that wait for gate until one cannot start; false if
// kMostThreads all started.
bool startThreadsUntilNoneStarts(std::mutex& gate, std::vector<std::thread>& threads)
{
    while (threads.size() < kMostThreads) {
        try {
            threads.emplace_back([&gate] { std::lock_guard<std::mutex> wait(gate); });
        } catch (const std::exception&) {
            return true;
        }
    }
    return false;
}

QString describe(const Child& c)
{
    if (c.timedOut)
        return QStringLiteral("child still running at the limit, killed");
    if (WIFSIGNALED(c.status))
        return QStringLiteral("child killed by signal %1").arg(WTERMSIG(c.status));
    return QStringLiteral("child exited with %1").arg(WEXITSTATUS(c.status));
}

} // namespace

class TestBallast : public QObject
{
    Q_OBJECT

    kelmtest::Homes m_homes;

private slots:
    void ballastIsResidentUntilOutOfMemory_data()
    {
        QTest::addColumn<bool>("whileTouched");
        QTest::addColumn<bool>("prefetchFails");
        QTest::addRow("freed once resident") << false << false;
        QTest::addRow("freed once written page by page") << false << true;
        QTest::addRow("freed while being made resident") << true << false;
    }
    void ballastIsResidentUntilOutOfMemory()
    {
        QFETCH(bool, whileTouched);
        QFETCH(bool, prefetchFails);
        const QString home = m_homes.fresh();
        const Child c = kelmtest::runChild(home, [whileTouched, prefetchFails] {
            win32test::failPrefetch(prefetchFails);
            const qint64 before = residentBytes();
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            // Taken, not yet resident.
            if (residentBytes() - before >= kSlack)
                return 1;
            if (!whileTouched) {
                // Whether the system made it resident or the thread wrote to
                // each page, all of it is once the thread has ended.
                crashreport::makeBallastResident();
                waitUntil([] { return threadCount() == 1; });
                const qint64 resident = residentBytes();
                if (resident - before < kBallast - kSlack)
                    return 2;
                crashreport::writeOomDump(QStringLiteral("r"), QString());
                return resident - residentBytes() >= kBallast - kSlack ? 0 : 3;
            }
            // The report comes while the first chunk is being made resident:
            // it waits for that chunk alone, gives the reserve back, and
            // nothing of it is touched afterwards.
            win32test::PrefetchHold hold;
            crashreport::makeBallastResident();
            win32test::waitForHeldPrefetchCalls(1);
            std::atomic<pid_t> reporter{0};
            auto report = std::async(std::launch::async, [&reporter] {
                reporter = pid_t(syscall(SYS_gettid));
                return crashreport::writeOomDump(QStringLiteral("r"), QString());
            });
            // Blocked on the chunk under way, or (wrongly) done without it.
            waitUntil([&] {
                return reporter && (blockedOnFutex(reporter) ||
                                    report.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
            });
            win32test::holdPrefetch(false);
            if (report.get().isEmpty())
                return 5;
            waitUntil([] { return threadCount() == 1; });
            // No chunk after the one under way, and that one a chunk at most.
            if (win32test::prefetchCalls() != 1 || win32test::prefetchBytes() > kChunk)
                return 7;
            return residentBytes() - before < kSlack ? 0 : 6;
        });
        QVERIFY2(c.exited(0), qPrintable(describe(c)));
        const QString messages =
            QString::fromUtf8(kelmtest::readFile(home + QStringLiteral("/messages.txt")));
        QCOMPARE(messages.count(QStringLiteral("[oom] da nha ballast 24 MB de co cho ghi dump")), 1);
    }

    // However many pages show, one thread makes the reserve resident, once.
    void ballastIsMadeResidentOnce()
    {
        const Child c = kelmtest::runChild(m_homes.fresh(), [] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            for (int page = 0; page < 3; ++page)
                crashreport::makeBallastResident();
            waitUntil([] { return threadCount() == 1; });
            return win32test::prefetchBytes() == kBallast ? 0 : 1;
        });
        QVERIFY2(c.exited(0), qPrintable(describe(c)));
    }

    // A page shown while the reserve's thread is busy with a chunk (here held
    // until the page is done) returns without waiting for it.
    void laterPageDoesNotWaitForTheFill()
    {
        const Child c = kelmtest::runChild(
            m_homes.fresh(),
            [] {
                if (!crashreport::install(crashreport::Role::App))
                    return 90;
                win32test::PrefetchHold hold;
                crashreport::makeBallastResident();
                win32test::waitForHeldPrefetchCalls(1);
                std::atomic<pid_t> page{0};
                std::atomic<bool> returned{false};
                std::thread later([&page, &returned] {
                    page = pid_t(syscall(SYS_gettid));
                    crashreport::makeBallastResident();
                    returned = true;
                });
                // Returned, or (wrongly) asleep on the lock the thread holds
                // through its chunk. Asleep is read first: a page that sleeps
                // only after returning has returned.
                bool done = false;
                waitUntil([&] {
                    const bool asleep = page && blockedOnFutex(page);
                    done = returned;
                    return done || asleep;
                });
                win32test::holdPrefetch(false);
                later.join();
                if (!done)
                    return 1;
                waitUntil([] { return threadCount() == 1; });
                return win32test::prefetchBytes() == kBallast ? 0 : 2;
            },
            60 * 1000);
        QVERIFY2(c.exited(0), qPrintable(describe(c)));
    }

    // No thread can be started: the program lives on with the reserve
    // committed, and the report gives it back as before.
    void ballastStaysWhenNoThreadStarts()
    {
        const QString home = m_homes.fresh();
        const Child c = kelmtest::runChild(home, [] {
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            std::vector<std::thread> others;
            others.reserve(kMostThreads);
            // The address space may grow by 1 MiB, too little for a thread's
            // stack. The C library keeps the stacks of ended threads (in a
            // forked child, those of the parent's other threads too) for new
            // ones: threads of the test take them first.
            const rlim_t limit = rlim_t(addressSpaceBytes() + kChunk);
            const rlimit room{limit, limit};
            if (setrlimit(RLIMIT_AS, &room) != 0)
                return 91;
            std::mutex gate;
            gate.lock();
            if (!startThreadsUntilNoneStarts(gate, others))
                return 92;
            const int threads = threadCount();
            crashreport::makeBallastResident();
            if (threadCount() != threads)
                return 1;
            gate.unlock();
            for (std::thread& t : others)
                t.join();
            const qint64 size = addressSpaceBytes();
            if (crashreport::writeOomDump(QStringLiteral("r"), QString()).isEmpty())
                return 2;
            return size - addressSpaceBytes() >= kBallast - kSlack ? 0 : 3;
        });
        QVERIFY2(c.exited(0), qPrintable(describe(c)));
        const QString messages =
            QString::fromUtf8(kelmtest::readFile(home + QStringLiteral("/messages.txt")));
        VERIFY_MATCH(messages,
                     QStringLiteral("(^|\\n)\\[oom\\] khong tao duoc thread nap ballast vao RAM: .+ -> "
                                    "ballast van giu, chua nap\\n"));
        QCOMPARE(messages.count(QStringLiteral("[oom] da nha ballast 24 MB de co cho ghi dump")), 1);
    }
};

QTEST_GUILESS_MAIN(TestBallast)
#include "test_ballast.moc"
