/*
 * Runs posted tasks one after another on a single worker thread. post stores each task under a new
 * id in a mutex-guarded table and queues that id to the worker. When the worker runs the id, it
 * takes the task out of the table. A cancel that removes the task first therefore leaves nothing
 * to run.
 */
#include "core/taskscheduler.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace kelm {

void TaskWorker::queue(int id)
{
    QMetaObject::invokeMethod(
        this, [this, id] { run(id); }, Qt::QueuedConnection);
}

void TaskWorker::run(int id)
{
    m_ids.insert(id);
    // The task is taken under the lock but run outside it, so the task itself may call post or
    // cancel.
    const std::function<void()> task = m_take(id);
    if (task)
        task();
    m_ids.remove(id);
}

TaskScheduler::TaskScheduler(QObject* parent)
    : QObject(parent), m_thread(new QThread(this)),
      m_worker(new TaskWorker([this](int id) { return take(id); }))
{
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
}

TaskScheduler::~TaskScheduler()
{
    // The thread is stopped and joined first, so no task is running while the table is cleared.
    m_thread->quit();
    m_thread->wait();
    QMutexLocker l(&m_lock);
    m_tasks.clear();
}

int TaskScheduler::post(std::function<void()> task)
{
    int id;
    {
        QMutexLocker l(&m_lock);
        id = m_nextId++;
        m_tasks.insert(id, std::move(task));
    }
    m_worker->queue(id);
    return id;
}

bool TaskScheduler::cancel(int id)
{
    QMutexLocker l(&m_lock);
    return m_tasks.remove(id) > 0;
}

std::function<void()> TaskScheduler::take(int id)
{
    QMutexLocker l(&m_lock);
    return m_tasks.take(id);
}

} // namespace kelm
