#include "core/logfile.h"

#include "core/logfile_p.h"
#include "core/logsession.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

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
    const QByteArray sealed = logsession::seal(text.toUtf8());
    if (sealed.isEmpty())
        return;
    const QByteArray line = linePrefix(level, msecs) + sealed + '\n';
    const bool ok = st.file->write(line) == line.size() && st.file->flush();
    if (!ok) {
        if (++st.writeFailures >= kMaxWriteFailures)
            closeFileForGood();
        return;
    }
    st.writeFailures = 0;
    ++st.linesSinceOpen;
    rotateIfNeeded();
}

void rotateIfNeeded()
{
    State& st = state();
    if (!st.file)
        return;
    if (st.linesSinceOpen < kMaxLinesPerFile && st.file->size() < kMaxFileBytes)
        return;
    if (st.linesSinceOpen < st.rotationBarrier)
        return;
    const QString path = st.path;
    const QString rotated = path.left(path.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".1.log");
    st.file->close();
    QFile::remove(rotated);
    QFile::rename(path, rotated);
    if (!st.file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        releaseFile();
        return;
    }
    if (st.file->size() == 0) {
        const QByteArray header = logsession::headerLine();
        if (!header.isEmpty() && st.file->write(header) == header.size() && st.file->flush()) {
            st.linesSinceOpen = 0;
            st.failedRotations = 0;
            st.rotationBarrier = 0;
        } else {
            releaseFile();
        }
        return;
    }
    // The rename failed and the old file was opened again.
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
std::vector<LogLine> g_ring;
int g_head = 0;
bool g_wrapped = false;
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
            semaphore.tryAcquire(1, 250);
            wakePending.store(0);
            drain();
        }
        drain();
    }
};

std::atomic<LogWriter*> g_writer{nullptr};
// Producers between reading the writer slot and releasing its semaphore; the
// stop sequence waits for them before it deletes the writer.
std::atomic<int> g_wakers{0};
std::atomic<QtMessageHandler> g_previousHandler{nullptr};
std::atomic<qint64> g_pid{0};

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

const QRegularExpression& secretPattern()
{
    static const QRegularExpression re(
        QStringLiteral(
            "(^|[?&;\\s])(key|vngauth|token|sig|ek|encryptedKey|activeKey|session|sessionId|password|"
            "passwd|secret)=([^&;\\s\"'#]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

void wakeWriter()
{
    ++g_wakers;
    if (LogWriter* w = g_writer.load()) {
        int expected = 0;
        if (w->wakePending.compare_exchange_strong(expected, 1))
            w->semaphore.release();
    }
    --g_wakers;
}

// No writer thread: the logging thread writes, unless it already holds the
// state lock (a message raised from inside the writer's own work).
void writeWithoutWriter(qint64 seq)
{
    if (thisThreadHoldsState())
        return;
    bool fileOpen = false;
    {
        StateLocker l;
        fileOpen = state().file != nullptr;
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
    QMutexLocker l(&g_ringLock);
    const int n = int(g_ring.size());
    const int start = g_wrapped ? g_head : 0;
    for (int i = 0; i < n; ++i) {
        const LogLine& line = g_ring[size_t((start + i) % n)];
        if (line.seq > afterSeq)
            out.append(line);
    }
    if (maxCount > 0 && out.size() > maxCount)
        out = out.mid(out.size() - maxCount);
    if (lost) {
        *lost = 0;
        if (n > 0) {
            const qint64 oldest = g_ring[size_t(start % n)].seq;
            *lost = int(qMax<qint64>(0, oldest - afterSeq - 1));
        }
    }
    return out;
}

QByteArray linePrefix(char level, qint64 msecs)
{
    QByteArray p;
    p.reserve(64);
    p += QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
    p += " [";
    p += level;
    p += "] [";
    p += logsession::sessionId().left(8).toLatin1();
    p += ':';
    qint64 pid = g_pid.load();
    if (pid == 0)
        pid = QCoreApplication::applicationPid();
    p += QByteArray::number(pid);
    p += ':';
    const QString user = logsession::userId();
    p += user.isEmpty() ? QByteArray("-") : user.toLatin1();
    p += "] ";
    return p;
}

QString recentText(int maxLines)
{
    try {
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
    const QList<LogLine> lines = linesSince(lastWrittenSeq.load(), 0, &lost);
    if (lines.isEmpty() && lost == 0)
        return;
    StateLocker l;
    if (!state().file)
        return;
    if (lost > 0) {
        writeLine('W', QDateTime::currentMSecsSinceEpoch(),
                  QStringLiteral("[log] luong ghi khong theo kip -> %1 dong chi con trong RAM").arg(lost));
    }
    for (const LogLine& line : lines) {
        if (line.seq <= lastWrittenSeq.load())
            continue;
        writeLine(line.level, line.msecs, line.text);
        lastWrittenSeq.store(line.seq);
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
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
    if (type == QtFatalMsg && !thisThreadHoldsState()) {
        try {
            drain();
        } catch (...) {
        }
    }
    if (!redacted)
        text = redact(message);
    if (QtMessageHandler previous = g_previousHandler.load())
        previous(type, context, text);
}

bool install(bool cloneWorker)
{
    StateLocker l;
    State& st = state();
    if (st.installed)
        return st.file != nullptr;
    st.installed = true;
    st.cloneWorker = cloneWorker;
    g_pid.store(QCoreApplication::applicationPid());
    try {
        if (!cloneWorker)
            qputenv("KX_LOG_SESSION", logsession::sessionId().toLatin1());
        else
            logsession::setSessionId(QString::fromLatin1(qgetenv("KX_LOG_SESSION")));
        g_previousHandler.store(qInstallMessageHandler(messageHandler));
        st.handlerInstalled = true;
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
        qInstallMessageHandler(g_previousHandler.exchange(nullptr));
        st.handlerInstalled = false;
    }
    st.installed = false;
}

} // namespace kelm::logfile
