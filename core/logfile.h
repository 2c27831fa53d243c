#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Process-wide log output. Every Qt message of any thread is redacted, kept in
// a ring of the last 1000 lines, and (outside a clone worker) written to an
// encrypted log file by the low-priority thread "kelm-logfile". A cleanly
// ended session deletes its file; a crashed one leaves it for the next start
// to move into the upload queue.
namespace kelm::logfile {

struct LogLine
{
    qint64 seq = 0;
    qint64 msecs = 0;
    char level = '?';
    QString text;
};

constexpr int kRingSize = 1000;

// Once per process, before any service exists; true when a log file was opened.
bool install(bool cloneWorker);
// Path of the open log file, or empty.
QString currentPath();

// The Qt message handler that install puts in place.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
QString redact(const QString& text);
qint64 pushLine(char level, const QString& text);
QList<LogLine> linesSince(qint64 afterSeq, int maxCount, int* lost = nullptr);
// The last maxLines ring lines (all when 0 or less) in clear: prefix, text, "\n".
QString recentText(int maxLines);
QByteArray linePrefix(char level, qint64 msecs);
// Writes every ring line newer than the last written one.
void drain();

// Stop sequence at exit, in this order: the writer thread (a thread that does
// not end within waitMs is left running, never deleted), the file, the handler.
void stopWriter(int waitMs);
void shutdown();
void restoreMessageHandler();

// Files and folders.
QString logsDir();
QString pendingDir();
bool hasCleanEnd(const QString& path);
void sweepOldSessions(const QString& logsDir, const QString& currentPath);
void moveToPending(const QString& logsDir, const QString& path, const QString& sessionId);
QStringList collectLeftovers();

} // namespace kelm::logfile
