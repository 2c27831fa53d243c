/*
 * Exercises kelm::DiskWriter, a queue that runs submitted jobs one at a time on its own thread,
 * through submit, flush, shutdown, completedCount and pendingCount. Each slot builds its own
 * writer, so no queue state carries between slots, and MessageCapture collects the log lines that
 * some checks count. The slots pin down job order and thread, how thrown exceptions are logged,
 * the time limit given as the second constructor argument, inline running after shutdown, and what
 * destruction and a stuck thread do with queued work.
 */
#include "../support/testutil.h"
#include "core/diskwriter.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

class TestDiskWriter : public QObject
{
    Q_OBJECT
private slots:
    void jobsRunInOrderOnTheDiskThread()
    {
        kelm::DiskWriter w;
        QStringList seen;
        QMutex lock;
        for (int i = 0; i < 3; ++i) {
            // Each job records its index and the name of the thread it ran on, so one comparison
            // checks both order and thread.
            w.submit([&, i] {
                QMutexLocker l(&lock);
                seen << QStringLiteral("%1@%2").arg(i).arg(QThread::currentThread()->objectName());
            });
        }
        // flush blocks until the queue drains or the limit passes, and returns true only in the
        // first case.
        QVERIFY(w.flush());
        QCOMPARE(seen, (QStringList{"0@kelm-diskio", "1@kelm-diskio", "2@kelm-diskio"}));
        QCOMPARE(w.completedCount(), 3);
        QCOMPARE(w.pendingCount(), 0);
    }

    void throwingJobIsLoggedAndTheNextRuns()
    {
        kelmtest::MessageCapture cap;
        kelm::DiskWriter w;
        std::atomic<bool> next{false};
        // One job throws a std::exception subclass and one throws an int: the first log line
        // carries the what() text, while the second gets a fixed line with no text.
        w.submit([] { throw std::runtime_error("dia day"); });
        w.submit([] { throw 42; });
        w.submit([&] { next = true; });
        QVERIFY(w.flush());
        QVERIFY(next);
        QCOMPARE(cap.count("[disk] NGOAI LE trong viec ghi nen: dia day"), 1);
        QCOMPARE(cap.count("[disk] NGOAI LE LA trong viec ghi nen"), 1);
        // Jobs that threw still count as completed, 3 of 3.
        QCOMPARE(w.completedCount(), 3);
    }

    void flushWaitsAtMostItsLimit()
    {
        kelmtest::MessageCapture cap;
        // The second argument is the wait limit in milliseconds, 300 here; the first job blocks on
        // a semaphore that nobody releases yet, so the queue cannot drain.
        kelm::DiskWriter w(nullptr, 300);
        QSemaphore gate;
        w.submit([&] { gate.acquire(); });
        w.submit([] {});
        QElapsedTimer t;
        t.start();
        QVERIFY(!w.flush());
        // The check allows 10 ms under the 300 ms limit.
        QVERIFY(t.elapsed() >= 290);
        // The slow job, the one behind it and the flush marker.
        QCOMPARE(cap.count("[disk] het gio cho khi cho hang doi ghi can, con lai 3 viec"), 1);
        gate.release();
        QVERIFY(w.flush()); // the slow job ends well within the limit now
        QCOMPARE(w.pendingCount(), 0);
    }

    void afterShutdownJobsRunInline()
    {
        kelm::DiskWriter w;
        w.shutdown();
        // A second shutdown must not fail or change what follows.
        w.shutdown();
        QThread* ranOn = nullptr;
        w.submit([&] { ranOn = QThread::currentThread(); });
        // After shutdown the job runs inside submit on the caller's thread, so ranOn is set before
        // submit returns.
        QCOMPARE(ranOn, QThread::currentThread());
        QCOMPARE(w.completedCount(), 1);
        QVERIFY(w.flush());
        // Inline jobs are not guarded: the submitter sees the exception.
        bool thrown = false;
        try {
            w.submit([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        QVERIFY(thrown);
    }

    void emptyJobIsIgnored()
    {
        kelm::DiskWriter w;
        // An empty std::function is dropped: it is neither run nor counted.
        w.submit({});
        QVERIFY(w.flush());
        QCOMPARE(w.completedCount(), 0);
        QCOMPARE(w.pendingCount(), 0);
    }

    void destructionWritesWhatWasQueued()
    {
        std::atomic<int> ran{0};
        {
            // With no flush or shutdown, leaving the scope runs the destructor, which must still
            // run all 100 jobs; each one sleeps 100 µs, so work is likely still queued when the
            // scope ends.
            kelm::DiskWriter w;
            for (int i = 0; i < 100; ++i)
                w.submit([&] {
                    QThread::usleep(100);
                    ++ran;
                });
        }
        QCOMPARE(ran.load(), 100);
    }

    void threadThatWillNotStopIsLeftToEnd()
    {
        kelmtest::MessageCapture cap;
        QSemaphore gate;
        QSemaphore ended;
        {
            kelm::DiskWriter w(nullptr, 100);
            w.submit([&] {
                gate.acquire();
                ended.release();
            });
            bool queuedRan = false;
            w.submit([&] { queuedRan = true; });
            // Shutdown gives up after the 100 ms limit while the thread is still held on gate.
            w.shutdown();
            QCOMPARE(cap.count("[disk] luong ghi khong dung trong 100 ms, con 3 viec -> buong so huu"), 1);
            // The old thread is still inside its job: a newer write must not
            // overtake it on this thread.
            bool overtook = false;
            w.submit([&] { overtook = true; });
            QVERIFY(!overtook);
            gate.release();
            // Waits up to 5 s for the blocked job to finish on the old thread.
            QVERIFY(ended.tryAcquire(1, 5000));
            // Once that thread has ended, the caller's thread writes.
            QThread* ranOn = nullptr;
            // The macro re-evaluates the comma expression, submitting a fresh job on each try,
            // until one runs on this thread or 5 s pass.
            QTRY_VERIFY_WITH_TIMEOUT((w.submit([&] { ranOn = QThread::currentThread(); }), ranOn), 5000);
            QCOMPARE(ranOn, QThread::currentThread());
            QVERIFY(!overtook);
            QVERIFY(!queuedRan); // reached the thread after stopping: skipped
        }
    }

    // Submitters on other threads while the GUI thread shuts the writer down.
    void submitRacesShutdown()
    {
        std::atomic<int> ran{0};
        std::atomic<int> submitted{0};
        {
            kelm::DiskWriter w;
            std::vector<std::thread> producers;
            for (int t = 0; t < 4; ++t) {
                producers.emplace_back([&] {
                    for (int i = 0; i < 2000; ++i) {
                        // Four threads submit 2000 jobs each, 8000 in all, while shutdown runs
                        // below.
                        w.submit([&] { ++ran; });
                        ++submitted;
                    }
                });
            }
            QThread::msleep(2);
            w.shutdown();
            for (auto& p : producers)
                p.join();
        }
        QCOMPARE(submitted.load(), 8000);
        // Jobs that reach the thread after it stops may be skipped, so only bounds are checked.
        QVERIFY(ran.load() <= 8000);
        QVERIFY(ran.load() > 0);
    }
};

QTEST_GUILESS_MAIN(TestDiskWriter)
#include "test_diskwriter.moc"
