#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>

#include <functional>

class QThread;

namespace kelm {

// Lives on the scheduler's thread and runs the tasks handed to it.
class TaskWorker : public QObject
{
    Q_OBJECT
public:
    using Take = std::function<std::function<void()>(int id)>;
    explicit TaskWorker(Take take) : m_take(std::move(take)) {}

    void queue(int id);

private:
    void run(int id);

    Take m_take;
    QSet<int> m_ids; // the tasks this worker is running
};

// One worker thread for feature modules' background work. The thread starts
// with the scheduler and ends, without a time limit, with it.
class TaskScheduler : public QObject
{
    Q_OBJECT
public:
    explicit TaskScheduler(QObject* parent = nullptr);
    ~TaskScheduler() override;

    // Runs task on the worker thread; returns its id (from 1 on).
    int post(std::function<void()> task);
    // Drops a task that has not started; false when it has or is unknown.
    bool cancel(int id);

    QThread* workerThread() const { return m_thread; }

private:
    std::function<void()> take(int id);

    QThread* m_thread;
    TaskWorker* m_worker;
    int m_nextId = 1;
    QMutex m_lock;
    QHash<int, std::function<void()>> m_tasks;
};

} // namespace kelm
