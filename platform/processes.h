#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace kelm::platform {

struct ProcessEntry
{
    quint32 pid = 0;
    QString exeName; // file name of the program, as the process list gives it
};

// A snapshot of the running processes; ok is false when none could be taken.
QList<ProcessEntry> processSnapshot(bool* ok = nullptr);
// Full path of a process's program file, or empty when it cannot be queried.
QString processImagePath(quint32 pid);
// Ends a process, then waits at most waitMs for it to be gone; true when the
// process could be told to end.
bool terminateProcess(quint32 pid, int waitMs);

// A handle on another process, opened by id with the right to wait for it
// (the Windows process handle with synchronise access).
class ProcessHandle
{
public:
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Null when no such process runs (or it cannot be watched).
    static std::unique_ptr<ProcessHandle> open(qint64 pid);
    // Waits at most timeoutMs (0: just asks); true once the process has ended.
    bool waitForEnd(int timeoutMs);

private:
    ProcessHandle(qint64 pid, int fd) : m_pid(pid), m_fd(fd) {}
    qint64 m_pid;
    int m_fd; // pidfd, or -1 where the kernel has none
};

} // namespace kelm::platform
