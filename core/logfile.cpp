/*
 * Takes Qt messages, redacts them, numbers them and keeps them in a fixed-size ring, then writes
 * them to the log file. The writing is done by a low-priority writer thread or, when there is
 * none, by the logging thread itself. drain copies every ring line newer than lastWrittenSeq,
 * reports how many were overwritten before they could be written, and appends each line through
 * writeLine, which seals the text, counts failures and rotates the file by line count or size. The
 * file state sits behind one mutex whose per-thread depth lets a message raised under that lock
 * skip writing rather than lock it again. install comes first; stopWriter and
 * restoreMessageHandler undo it.
 */
#include "core/logfile.h"

#include "core/logfile_p.h"
#include "core/logsession.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

#include <limits>
#include <vector>

namespace kelm::logfile {
namespace detail {

std::atomic<qint64> lastWrittenSeq{0};

namespace {
thread_local int t_stateDepth = 0;
}

State& state()
{
    static State s;
    return s;
}

QMutex& stateMutex()
{
    static QMutex m;
    return m;
}

StateLocker::StateLocker()
{
    stateMutex().lock();
    // The per-thread depth lets thisThreadHoldsState tell, from inside a nested message, that this
    // thread already holds the lock.
    ++t_stateDepth;
}

StateLocker::~StateLocker()
{
    --t_stateDepth;
    stateMutex().unlock();
}

bool thisThreadHoldsState()
{
    return t_stateDepth > 0;
}

void releaseFile()
{
    State& st = state();
    if (st.file) {
        st.file->close();
        st.file.reset();
    }
    st.path.clear();
}

void closeFileForGood()
{
    releaseFile();
    state().closedForGood = true;
}

void writeLine(char level, qint64 msecs, const QString& text)
{
    State& st = state();
    if (!st.file)
        return;
    // When sealing gives nothing, the line is dropped without touching the file or the counters.
    const QByteArray sealed = logsession::seal(text.toUtf8());
    if (sealed.isEmpty())
        return;
    QByteArray line;
    line.reserve(80 + sealed.size());
    appendPrefix(line, level, msecs);
    line += sealed;
    line += '\n';
    const bool ok = st.file->write(line) == line.size() && st.file->flush();
    // Failures are counted in a row: reaching kMaxWriteFailures closes the file for good, and any
    // success resets the count to zero.
    if (!ok) {
        if (++st.writeFailures >= kMaxWriteFailures)
            closeFileForGood();
        return;
    }
    st.writeFailures = 0;
    ++st.linesSinceOpen;
    st.bytesInFile += line.size();
    rotateIfNeeded();
}

void rotateIfNeeded()
{
    State& st = state();
    if (!st.file)
        return;
    if (st.linesSinceOpen < kMaxLinesPerFile && st.bytesInFile < kMaxFileBytes)
        return;
    // After a failed rotation, rotationBarrier delays the next try until kMaxLinesPerFile more
    // lines have been written, rather than retrying on every line.
    if (st.linesSinceOpen < st.rotationBarrier)
        return;
    const QString path = st.path;
    // A path of "dir/kelm.log" gives "dir/kelm.1.log". The old backup is removed first, so at most
    // one rotated file remains.
    const QString rotated = path.left(path.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".1.log");
    st.file->close();
    QFile::remove(rotated);
    QFile::rename(path, rotated);
    if (!openForAppend(*st.file)) {
        releaseFile();
        return;
    }
    // An empty file after reopening means the rename worked and a new file began. It gets a header
    // line and fresh counters; if the header cannot be written, the file is released.
    if (st.file->size() == 0) {
        const QByteArray header = logsession::headerLine();
        if (!header.isEmpty() && st.file->write(header) == header.size() && st.file->flush()) {
            st.linesSinceOpen = 0;
            st.bytesInFile = header.size();
            st.failedRotations = 0;
            st.rotationBarrier = 0;
        } else {
            releaseFile();
        }
        return;
    }
    // The rename failed and the old file was opened again.
    st.bytesInFile = st.file->size();
    // Rotation is retried only kMaxFailedRotations times; after that the file is closed for good.
    if (++st.failedRotations < kMaxFailedRotations)
        st.rotationBarrier = st.linesSinceOpen + kMaxLinesPerFile;
    else
        closeFileForGood();
}

} // namespace detail

using namespace detail;

namespace {

// ---- ring ---------------------------------------------------------------

QMutex g_ringLock;
// Grows by push_back until it holds kRingSize lines. After that g_wrapped is set, and g_head marks
// the oldest slot, which the next line overwrites.
std::vector<LogLine> g_ring;
int g_head = 0;
bool g_wrapped = false;
// Numbering starts at 1, so an afterSeq of 0 asks for every line held.
qint64 g_nextSeq = 1;

// ---- writer thread ----------------------------------------------------------

class LogWriter : public QThread
{
public:
    LogWriter() { setObjectName(QStringLiteral("kelm-logfile")); }
    ~LogWriter() override = default;

    QSemaphore semaphore{0};
    std::atomic<int> stop{0};
    std::atomic<int> wakePending{0};

protected:
    void run() override
    {
        while (!stop.load()) {
            // The wait lasts at most 250 ms, so lines still get written after a missed wake, and
            // stop is checked at least that often.
            semaphore.tryAcquire(1, 250);
            // Clearing wakePending before draining means a line pushed during the drain releases
            // the semaphore again.
            wakePending.store(0);
            drain();
        }
        // One last drain after stop writes whatever was pushed up to that point.
        drain();
    }
};

std::atomic<LogWriter*> g_writer{nullptr};
// Producers between reading the writer slot and releasing its semaphore; the
// stop sequence waits for them before it deletes the writer.
std::atomic<int> g_wakers{0};
std::atomic<QtMessageHandler> g_previousHandler{nullptr};
std::atomic<qint64> g_pid{0};

// Set while this thread runs the handler, so a message raised during handling is passed on but not
// stored again.
thread_local bool t_inHandler = false;

char levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 'D';
    case QtInfoMsg:
        return 'I';
    case QtWarningMsg:
        return 'W';
    case QtCriticalMsg:
        return 'C';
    case QtFatalMsg:
        return 'F';
    }
    return '?';
}

// Lines in the ring carry consecutive numbers in age order, so the first line
// after afterSeq is found by arithmetic and only the lines wanted are copied.
template <typename Lines> void collectSince(qint64 afterSeq, int maxCount, int* lost, Lines& out)
{
    QMutexLocker l(&g_ringLock);
    const int n = int(g_ring.size());
    const int start = g_wrapped ? g_head : 0;
    const qint64 oldest = n > 0 ? g_ring[size_t(start)].seq : 0;
    if (lost)
        *lost = n > 0 ? int(qMax<qint64>(0, oldest - afterSeq - 1)) : 0;
    // first is the ring index of line afterSeq+1, clamped to 0..n. With the oldest at 150 and
    // afterSeq 160, first is 11.
    int first = int(qBound<qint64>(0, afterSeq - oldest + 1, n));
    // With a limit, only the newest maxCount lines are kept.
    if (maxCount > 0 && n - first > maxCount)
        first = n - maxCount;
    out.reserve(n - first);
    for (int i = first; i < n; ++i)
        out.push_back(g_ring[size_t((start + i) % n)]);
}

const QRegularExpression& secretPattern()
{
    static const QRegularExpression re(
        QStringLiteral(
            "(^|[?&;\\s])(key|vngauth|token|sig|ek|encryptedKey|activeKey|session|sessionId|password|"
            "passwd|secret)=([^&;\\s\"'#]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// "yyyy-MM-dd HH:mm:ss.zzz" in local time. Asking the zone rules costs far
// more than the rest of a line, and zone offsets are whole seconds: within one
// second of one TZ setting only the milliseconds change, so each thread keeps
// the text of the last second it formatted.
void appendLocalTime(QByteArray& out, qint64 msecs)
{
    struct Cache
    {
        qint64 second = std::numeric_limits<qint64>::min();
        QByteArray tz;
        QByteArray text; // up to and including the "."
    };
    thread_local Cache t_cache;
    // Floor division also for times before the epoch: msecs -1 gives second -1, and then ms 999.
    const qint64 second = msecs >= 0 ? msecs / 1000 : -((999 - msecs) / 1000);
    // Under Qt's environment lock: Qt writes the environment while we run
    // (its GLX code, for each new window), and glibc may free the old array
    // under an unlocked reader. An empty TZ (UTC) differs from none.
    const QByteArray tz = qgetenv("TZ");
    if (second != t_cache.second || t_cache.text.isEmpty() || tz != t_cache.tz ||
        tz.isNull() != t_cache.tz.isNull()) {
        t_cache.text = QDateTime::fromMSecsSinceEpoch(second * 1000)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss."))
                           .toLatin1();
        t_cache.second = second;
        t_cache.tz = tz;
    }
    const int ms = int(msecs - second * 1000);
    out += t_cache.text;
    out += char('0' + ms / 100);
    out += char('0' + ms / 10 % 10);
    out += char('0' + ms % 10);
}

// "] [" + session (8) + ":" + pid + ":" + user or "-" + "] ", kept per thread
// while the session, user and process stay the same.
void appendSource(QByteArray& out)
{
    struct Cache
    {
        QString session;
        QString user;
        qint64 pid = 0;
        QByteArray text;
    };
    thread_local Cache t_cache;
    const QString session = logsession::sessionId();
    const QString user = logsession::userId();
    qint64 pid = g_pid.load();
    if (pid == 0)
        pid = QCoreApplication::applicationPid();
    if (t_cache.text.isEmpty() || pid != t_cache.pid || session != t_cache.session || user != t_cache.user) {
        QByteArray t = "] [";
        // Only the first eight characters of the session id go into the prefix.
        t += session.left(8).toLatin1();
        t += ':';
        t += QByteArray::number(pid);
        t += ':';
        t += user.isEmpty() ? QByteArray("-") : user.toLatin1();
        t += "] ";
        t_cache = Cache{session, user, pid, t};
    }
    out += t_cache.text;
}

void wakeWriter()
{
    // The counter goes up before g_writer is read, so stopWriter, once it has nulled the slot, can
    // wait until no producer still holds the old pointer.
    ++g_wakers;
    if (LogWriter* w = g_writer.load()) {
        int expected = 0;
        // Only the first producer since the writer last woke releases the semaphore, so a burst of
        // lines adds one permit, not one per line.
        if (w->wakePending.compare_exchange_strong(expected, 1))
            w->semaphore.release();
    }
    --g_wakers;
}

// No writer thread: the logging thread writes, unless it already holds the
// state lock (a message raised from inside the writer's own work).
void writeWithoutWriter(qint64 seq)
{
    // A message raised while this thread holds the state lock would otherwise lock it a second
    // time; such a line stays in the ring for a later drain.
    if (thisThreadHoldsState())
        return;
    bool fileOpen = false;
    {
        StateLocker l;
        fileOpen = state().file != nullptr;
        // A line pushed while no file is open is counted as written, so a file opened later does
        // not receive it and drain does not report it as lost.
        if (!fileOpen && seq > lastWrittenSeq.load())
            lastWrittenSeq.store(seq);
    }
    // Everything not yet written goes, not only this line.
    if (fileOpen)
        drain();
}

} // namespace

QString redact(const QString& text)
{
    // Without '=' no key=value pair can match, so the text is returned as it is.
    if (!text.contains(QLatin1Char('=')))
        return text;
    QString out;
    out.reserve(text.size());
    int pos = 0;
    auto it = secretPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.midRef(pos, m.capturedStart() - pos);
        out += m.capturedRef(1);
        out += m.capturedRef(2);
        // The value is replaced by its length while the separator and key stay, so "?token=abcd"
        // becomes "?token=[redacted:4]".
        out += QStringLiteral("=[redacted:%1]").arg(m.capturedLength(3));
        pos = m.capturedEnd();
    }
    out += text.midRef(pos);
    return out;
}

qint64 pushLine(char level, const QString& text)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker l(&g_ringLock);
    const qint64 seq = g_nextSeq++;
    LogLine line{seq, now, level, text};
    if (!g_wrapped && int(g_ring.size()) < kRingSize) {
        g_ring.push_back(std::move(line));
        if (int(g_ring.size()) == kRingSize) {
            g_wrapped = true;
            g_head = 0;
        }
    } else {
        g_ring[size_t(g_head)] = std::move(line);
        g_head = (g_head + 1) % kRingSize;
    }
    return seq;
}

QList<LogLine> linesSince(qint64 afterSeq, int maxCount, int* lost)
{
    QList<LogLine> out;
    collectSince(afterSeq, maxCount, lost, out);
    return out;
}

void detail::appendPrefix(QByteArray& out, char level, qint64 msecs)
{
    appendLocalTime(out, msecs);
    out += " [";
    out += level;
    appendSource(out);
}

QByteArray linePrefix(char level, qint64 msecs)
{
    QByteArray p;
    p.reserve(64);
    appendPrefix(p, level, msecs);
    return p;
}

QString recentText(int maxLines)
{
    try {
        // An afterSeq of 0 takes every line held, cut down to the newest maxLines.
        const QList<LogLine> lines = linesSince(0, maxLines, nullptr);
        QByteArray out;
        out.reserve(lines.size() * 96);
        for (const LogLine& l : lines) {
            out += linePrefix(l.level, l.msecs);
            out += l.text.toUtf8();
            out += '\n';
        }
        return QString::fromUtf8(out);
    } catch (...) {
        return {};
    }
}

void drain()
{
    int lost = 0;
    std::vector<LogLine> lines;
    collectSince(lastWrittenSeq.load(), 0, &lost, lines);
    if (lines.empty() && lost == 0)
        return;
    StateLocker l;
    if (!state().file)
        return;
    // The note about lost lines is written ahead of the lines that follow the gap.
    if (lost > 0) {
        writeLine('W', QDateTime::currentMSecsSinceEpoch(),
                  QStringLiteral("[log] luong ghi khong theo kip -> %1 dong chi con trong RAM").arg(lost));
    }
    for (const LogLine& line : lines) {
        // Another thread may be draining at the same time; skipping every seq at or below the last
        // one written keeps each line written once and in order.
        if (line.seq <= lastWrittenSeq.load())
            continue;
        writeLine(line.level, line.msecs, line.text);
        lastWrittenSeq.store(line.seq);
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt prints this when the web engine cancels a reply whose error is already
    // on its way, and then ignores that second error: nothing went wrong.
    if (type == QtWarningMsg &&
        message == QLatin1String("QNetworkReplyImplPrivate::error: Internal problem, this method must "
                                 "only be called once."))
        return;
    // This critical message is logged as a warning instead.
    if (type == QtCriticalMsg && message.contains(QLatin1String("Failed to set thread priority")))
        type = QtWarningMsg;
    QString text;
    bool redacted = false;
    if (!t_inHandler) {
        t_inHandler = true;
        try {
            text = redact(message);
            redacted = true;
            const qint64 seq = pushLine(levelLetter(type), text);
            if (g_writer.load())
                wakeWriter();
            else
                writeWithoutWriter(seq);
        } catch (...) {
        }
        t_inHandler = false;
    }
    // A fatal message ends the process once the handlers have run, so the pending lines are
    // written first, unless this thread holds the state lock.
    if (type == QtFatalMsg && !thisThreadHoldsState()) {
        try {
            drain();
        } catch (...) {
        }
    }
    // When redaction did not happen here (a nested message or an exception), the previous handler
    // still gets redacted text.
    if (!redacted)
        text = redact(message);
    if (QtMessageHandler previous = g_previousHandler.load())
        previous(type, context, text);
}

bool install(bool cloneWorker)
{
    StateLocker l;
    State& st = state();
    // A repeated install changes nothing and only reports whether a file is open.
    if (st.installed)
        return st.file != nullptr;
    st.installed = true;
    st.cloneWorker = cloneWorker;
    g_pid.store(QCoreApplication::applicationPid());
    try {
        // The main process puts its session id in the environment and a clone worker reads it from
        // there, so both log under one session.
        if (!cloneWorker)
            qputenv("KX_LOG_SESSION", logsession::sessionId().toLatin1());
        else
            logsession::setSessionId(QString::fromLatin1(qgetenv("KX_LOG_SESSION")));
        g_previousHandler.store(qInstallMessageHandler(messageHandler));
        st.handlerInstalled = true;
        // A clone worker, or a failed open, returns false with the handler already in place, so
        // messages still reach the ring and the previous handler.
        if (cloneWorker || !openLogFile())
            return false;
        auto* writer = new LogWriter;
        g_writer.store(writer);
        writer->start(QThread::LowPriority);
        return true;
    } catch (...) {
        return false;
    }
}

QString currentPath()
{
    StateLocker l;
    return state().path;
}

void stopWriter(int waitMs)
{
    LogWriter* w = g_writer.exchange(nullptr);
    if (!w)
        return;
    w->stop.store(1);
    w->semaphore.release();
    // A writer that does not stop within waitMs is left running rather than deleted.
    if (!w->wait(waitMs))
        return; // left running on its own; never deleted under it
    while (g_wakers.load() != 0)
        QThread::yieldCurrentThread();
    delete w;
}

void restoreMessageHandler()
{
    StateLocker l;
    State& st = state();
    if (st.handlerInstalled) {
        // Puts back the handler that was active before install and clears the stored one.
        qInstallMessageHandler(g_previousHandler.exchange(nullptr));
        st.handlerInstalled = false;
    }
    // Clearing installed lets install run again.
    st.installed = false;
}

} // namespace kelm::logfile
