#pragma once

#include <QList>
#include <QString>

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

} // namespace kelm::platform
