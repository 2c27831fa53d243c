#include "core/diskwriter.h"

#include <QDebug>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

#include <exception>
#include <memory>

namespace kelm {
namespace {

struct ReleaseOnDestroy
{
    explicit ReleaseOnDestroy(std::shared_ptr<QSemaphore> s) : semaphore(std::move(s)) {}
    ~ReleaseOnDestroy() { semaphore->release(); }
    std::shared_ptr<QSemaphore> semaphore;
};

} // namespace

DiskWriter::DiskWriter(QObject* parent, int waitMs)
    : QObject(parent), m_waitMs(waitMs), m_counters(std::make_shared<Counters>())
{
    auto* thread = new QThread(this);
    thread->setObjectName(QStringLiteral("kelm-diskio"));
    m_worker = new QObject;
    m_worker->moveToThread(thread);
    connect(thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // Emitted by the thread itself as it ends, also when it was left to end on its own.
    connect(thread, &QThread::finished, [counters = m_counters] { counters->threadEnded = true; });
    thread->start();
    thread->setPriority(QThread::LowPriority);
    m_thread = thread;
}

DiskWriter::~DiskWriter()
{
    shutdown();
}

void DiskWriter::runQueued(Counters& counters, const Job& job, bool marker)
{
    if (counters.stopping.load()) {
        --counters.pending;
        return;
    }
    try {
        job();
    } catch (const std::exception& e) {
        qCritical().noquote() << "[disk] NGOAI LE trong viec ghi nen:" << e.what();
    } catch (...) {
        qCritical() << "[disk] NGOAI LE LA trong viec ghi nen";
    }
    if (!marker)
        ++counters.completed;
    --counters.pending;
}

void DiskWriter::enqueue(Job job, bool marker)
{
    ++m_counters->pending;
    QMetaObject::invokeMethod(
        m_worker,
        [counters = m_counters, job = std::move(job), marker] { runQueued(*counters, job, marker); },
        Qt::QueuedConnection);
}

void DiskWriter::submit(Job job)
{
    if (!job)
        return;
    {
        QMutexLocker l(&m_lock);
        const bool stopping = m_counters->stopping.load();
        if (m_thread && m_thread->isRunning() && !stopping) {
            enqueue(std::move(job));
            return;
        }
        // A stopping writer skips it; so does one whose thread, left to end
        // on its own, may still be writing an older job.
        if (stopping && !m_counters->threadEnded.load())
            return;
    }
    job();
    ++m_counters->completed;
}

bool DiskWriter::flush()
{
    // Shared with the marker, so a caller that gives up leaves nothing dangling.
    auto done = std::make_shared<QSemaphore>(0);
    {
        QMutexLocker l(&m_lock);
        if (!m_thread || !m_thread->isRunning() || m_counters->stopping.load())
            return true;
        // The marker is queued like a job and counts as pending (not as a
        // completed write). It releases when the queue lets go of it: after
        // its counters are settled, and also when a stopping writer skips or
        // drops it.
        enqueue([release = std::make_shared<ReleaseOnDestroy>(done)] {}, true);
    }
    if (done->tryAcquire(1, m_waitMs))
        return true;
    qWarning() << "[disk] het gio cho khi cho hang doi ghi can, con lai" << m_counters->pending.load()
               << "viec";
    return false;
}

void DiskWriter::shutdown()
{
    QThread* thread = nullptr;
    {
        QMutexLocker l(&m_lock);
        thread = m_thread;
    }
    if (!thread)
        return;
    if (thread->isRunning()) {
        flush();
        {
            QMutexLocker l(&m_lock);
            m_counters->stopping.store(1);
        }
        thread->quit();
        if (!thread->wait(m_waitMs)) {
            qCritical() << "[disk] luong ghi khong dung trong" << m_waitMs << "ms, con"
                        << m_counters->pending.load() << "viec -> buong so huu (khong huy luong dang chay)";
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        }
    }
    QMutexLocker l(&m_lock);
    m_counters->stopping.store(1);
    if (!thread->isRunning())
        m_counters->threadEnded = true;
    m_thread = nullptr;
    m_worker = nullptr;
}

} // namespace kelm
