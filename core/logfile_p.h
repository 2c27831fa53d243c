#pragma once

// Writer state shared by the message path and the file lifecycle. Internal:
// only logfile*.cpp and white-box tests include it.
#include "core/logfile.h"

#include <QFile>
#include <QMutex>
#include <QtGlobal>

#include <atomic>
#include <memory>

namespace kelm::platform {
class NamedMutex;
}

namespace kelm::logfile::detail {

struct State
{
    bool installed = false;
    bool cloneWorker = false;
    bool handlerInstalled = false;
    std::unique_ptr<QFile> file;
    QString path;
    int linesSinceOpen = 0;
    // Counted as lines go out; asked of the file system only when it opens.
    qint64 bytesInFile = 0;
    int writeFailures = 0;
    int failedRotations = 0;
    int rotationBarrier = 0;
    bool closedForGood = false;
    QString fileSessionId;
    std::shared_ptr<platform::NamedMutex> sessionMutex;
};

constexpr int kMaxLinesPerFile = 1000;
constexpr qint64 kMaxFileBytes = 1024 * 1024;
constexpr int kMaxWriteFailures = 3;
constexpr int kMaxFailedRotations = 3;
// Every line goes to the system on its own write: no copy through Qt's buffer.
constexpr QIODevice::OpenMode kLogOpenMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

State& state();
// The state lock. Taking it through StateLocker marks the thread, so that a
// message logged while the lock is held is kept in the ring rather than
// written on the spot (which would need the lock again).
QMutex& stateMutex();
class StateLocker
{
public:
    StateLocker();
    ~StateLocker();
    StateLocker(const StateLocker&) = delete;
    StateLocker& operator=(const StateLocker&) = delete;
};
bool thisThreadHoldsState();

// Last sequence number written to the file (or passed over without a file).
extern std::atomic<qint64> lastWrittenSeq;

// linePrefix, appended to out.
void appendPrefix(QByteArray& out, char level, qint64 msecs);

// Caller holds the state lock.
bool openLogFile();
// Opens a log file for appending, readable by the owner only.
bool openForAppend(QFile& file);
void writeLine(char level, qint64 msecs, const QString& text);
void rotateIfNeeded();
void closeFileForGood();
void releaseFile();

} // namespace kelm::logfile::detail
