// The crash reporter's 24 MiB reserve: taken at install, made resident only
// when asked (the program asks once its first page has shown), and given back
// whole by the first out-of-memory report, also while it is being made
// resident.
#include "childprocess.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32_testing.h"

#include <QThread>
#include <QtTest>

#include <chrono>
#include <future>

using namespace kelm;
using kelmtest::Child;

namespace {

constexpr qint64 kBallast = 24 * 1024 * 1024;
constexpr qint64 kSlack = 2 * 1024 * 1024;

// Anonymous memory only: the pages of the libraries that install reads in
// for the first time would hide what the reserve holds.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Waits until done() holds, with no limit of its own: a child that never
// gets there ends with the test, which its runner stops.
template <typename Done> void waitUntil(Done done)
{
    while (!done())
        QThread::msleep(5);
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
        QTest::addRow("freed once resident") << false;
        QTest::addRow("freed while being made resident") << true;
    }
    void ballastIsResidentUntilOutOfMemory()
    {
        QFETCH(bool, whileTouched);
        const QString home = m_homes.fresh();
        const Child c = kelmtest::runChild(home, [whileTouched] {
            win32test::holdPrefetch(whileTouched);
            const qint64 before = residentBytes();
            if (!crashreport::install(crashreport::Role::App))
                return 90;
            // Taken, not yet resident.
            if (residentBytes() - before >= kSlack)
                return 1;
            crashreport::makeBallastResident();
            if (!whileTouched) {
                waitUntil([&] { return residentBytes() - before >= kBallast - kSlack; });
                const qint64 resident = residentBytes();
                crashreport::writeOomDump(QStringLiteral("r"), QString());
                waitUntil([] { return threadCount() == 1; });
                return resident - residentBytes() >= kBallast - kSlack ? 0 : 3;
            }
            // The report comes while a part of the reserve is being made
            // resident; it gives the reserve back once that part is done, and
            // nothing of it is touched afterwards.
            win32test::waitForHeldPrefetchCalls(1);
            auto report = std::async(
                std::launch::async, [] { return crashreport::writeOomDump(QStringLiteral("r"), QString()); });
            // Time for a report that did not wait to give the reserve back
            // under the held call.
            report.wait_for(std::chrono::seconds(1));
            win32test::holdPrefetch(false);
            if (report.get().isEmpty())
                return 5;
            // The thread that made it resident has ended without touching it again.
            waitUntil([] { return threadCount() == 1; });
            return residentBytes() - before < kSlack ? 0 : 6;
        });
        QVERIFY2(c.exited(0), qPrintable(QString::number(c.status)));
        const QString messages =
            QString::fromUtf8(kelmtest::readFile(home + QStringLiteral("/messages.txt")));
        QCOMPARE(messages.count(QStringLiteral("[oom] da nha ballast 24 MB de co cho ghi dump")), 1);
    }
};

QTEST_GUILESS_MAIN(TestBallast)
#include "test_ballast.moc"
