#pragma once

#include <QMutex>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace kelm {

// Runs queued file writes one after another on the low-priority thread
// "kelm-diskio", so the GUI thread never waits for the disk. Callers that
// queue several versions of one file check their own generation in the job.
class DiskWriter : public QObject
{
    Q_OBJECT
public:
    explicit DiskWriter(QObject* parent = nullptr, int waitMs = 5000);
    ~DiskWriter() override;

    using Job = std::function<void()>;

    // Any thread. After shutdown the job runs at once on the caller's thread
    // and its exceptions reach the caller; while the writer is stopping, and
    // until a thread that would not stop has ended, it is skipped.
    void submit(Job job);
    // Waits until every job queued before it has run, at most the wait limit.
    bool flush();
    // Flushes, stops the thread and waits for it. Safe to call again.
    void shutdown();

    int pendingCount() const { return m_counters->pending.load(); }
    qint64 completedCount() const { return m_counters->completed.load(); }

private:
    // Shared with queued jobs: a thread left to end on its own may still run
    // one after the writer is gone.
    struct Counters
    {
        std::atomic<int> stopping{0};
        std::atomic<int> pending{0};
        std::atomic<qint64> completed{0};
        // Set by the thread itself as it ends; until then nothing runs inline.
        std::atomic<bool> threadEnded{false};
    };
    static void runQueued(Counters& counters, const Job& job, bool marker);
    // Under m_lock, with the thread set.
    void enqueue(Job job, bool marker = false);

    const int m_waitMs;
    // Guards the thread and worker pointers and the stopping flag against
    // submitters on other threads while shutdown runs.
    QMutex m_lock;
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
    std::shared_ptr<Counters> m_counters;
};

} // namespace kelm
