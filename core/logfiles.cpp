// Log files on disk: names and folders, opening the file of this process,
// moving the logs of crashed sessions into the upload queue, and the clean
// end at exit. Runs under the writer's state lock; never logs through Qt.
#include "core/logfile.h"

#include "core/logfile_p.h"
#include "core/logsession.h"
#include "platform/namedmutex.h"
#include "platform/privatefiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace kelm::logfile {

using namespace detail;

namespace {

// hasCleanEnd reads at most the last 512 bytes, so the end marker only counts when it sits within
// the file's final 512 bytes; shutdown writes it as the last thing in the file.
constexpr qint64 kCleanEndWindow = 512;
// sweepOldSessions gets its files newest first, so the first five cleanly ended logs it finds are
// kept and each later one is deleted together with its ".1.log" copy.
constexpr int kKeptCleanLogs = 5;
// After each move, only the five leftover names that sort last are kept. Names sort by session
// prefix before timestamp, so these are not always the newest.
constexpr int kKeptLeftovers = 5;
const char kEndMarker[] = "#KXEND\n";

// A live process holds the named mutex of its session, and sweepOldSessions uses it to leave that
// session's files alone.
QString sessionMutexName(const QString& session)
{
    return QStringLiteral("Local\\KelmToolLog-") + session;
}

// Replaces everything from the last dot onward. For example, ".../app-abc.log" becomes
// ".../app-abc.1.log".
QString rotatedName(const QString& path)
{
    return path.left(path.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".1.log");
}

// The lazy group lets the optional ".1" match outside the capture, so "app-abc.log" and
// "app-abc.1.log" both give "abc". A name that does not match gives an empty string, which callers
// skip.
QString sessionOfName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^app-(.+?)(?:\\.1)?\\.log$"));
    return re.match(name).captured(1);
}

// Deletes every file, including hidden and system ones, whose whole name matches one of the fixed
// patterns. A failed removal is ignored.
void deleteOldLayout(const QString& dir)
{
    static const QRegularExpression re(QStringLiteral("^(?:app\\.log|app\\.\\d\\.log|clone\\.log|app-c\\d{1,"
                                                      "2}(?:\\.\\d)?\\.log|clone-c\\d{1,2}(?:\\.\\d)?\\.log|"
                                                      "\\.client\\d{1,2}\\.lock)$"));
    const QDir d(dir);
    for (const QString& name : d.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (re.match(name).hasMatch())
            QFile::remove(d.filePath(name));
    }
}

} // namespace

QString logsDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs");
}

QString pendingDir()
{
    return logsDir() + QStringLiteral("/pending");
}

// A file that cannot be opened counts as not cleanly ended. The search looks for the marker
// without its newline.
bool hasCleanEnd(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    if (f.size() > kCleanEndWindow)
        f.seek(f.size() - kCleanEndWindow);
    return f.readAll().contains("#KXEND");
}

void moveToPending(const QString& logsDir, const QString& path, const QString& sessionId)
{
    if (hasCleanEnd(path))
        return;
    const QString pending = logsDir + QStringLiteral("/pending");
    // When the pending folder cannot be made, the file stays in place and the next sweep sees it
    // again.
    if (!platform::makePrivateDir(pending))
        return;
    const QString target =
        pending +
        QStringLiteral("/leftover-%1-%2.log").arg(sessionId.left(8)).arg(QDateTime::currentMSecsSinceEpoch());
    // When the rename fails, the crashed log is deleted rather than left for another sweep.
    if (!QFile::rename(path, target)) {
        QFile::remove(path);
        return;
    }
    const QDir d(pending);
    const QStringList names = d.entryList({QStringLiteral("leftover-*.log")}, QDir::Files, QDir::Name);
    for (int i = 0; i + kKeptLeftovers < names.size(); ++i)
        QFile::remove(d.filePath(names.at(i)));
}

void sweepOldSessions(const QString& logsDir, const QString& currentPath)
{
    const QDir d(logsDir);
    const QString own = state().fileSessionId;
    // QDir::Time lists the newest modification first, which is the order the trimming of clean
    // logs relies on.
    const QFileInfoList files = d.entryInfoList({QStringLiteral("app-*.log")}, QDir::Files, QDir::Time);
    QStringList clean;
    for (const QFileInfo& fi : files) {
        const QString path = fi.absoluteFilePath();
        if (path == QFileInfo(currentPath).absoluteFilePath())
            continue;
        const QString session = sessionOfName(fi.fileName());
        // Files of this process's own session are skipped, and so are names that yield no session.
        if (session.isEmpty() || session == own)
            continue;
        if (platform::NamedMutex::exists(sessionMutexName(session)))
            continue; // a live process owns it
        // The rotated copy of a dead session is deleted outright and never queued.
        if (fi.fileName().endsWith(QLatin1String(".1.log"))) {
            QFile::remove(path);
        } else if (hasCleanEnd(path)) {
            clean << path;
        } else if (QFile::exists(path)) {
            moveToPending(logsDir, path, session);
        }
    }
    for (int i = kKeptCleanLogs; i < clean.size(); ++i) {
        QFile::remove(clean.at(i));
        QFile::remove(rotatedName(clean.at(i)));
    }
}

QStringList collectLeftovers()
{
    QStringList out;
    const QDir d(pendingDir());
    if (!d.exists())
        return out;
    for (const QFileInfo& fi : d.entryInfoList({QStringLiteral("leftover-*.log")}, QDir::Files, QDir::Name))
        out << fi.absoluteFilePath();
    return out;
}

namespace detail {

// When the owner-only permission cannot be set, the file is closed and the call fails, so no log
// is written with wider access.
bool openForAppend(QFile& file)
{
    if (!file.open(kLogOpenMode))
        return false;
    if (platform::setOwnerOnly(file))
        return true;
    file.close();
    return false;
}

// Runs under the state lock. The session mutex is created before sweeping, so other processes see
// this session as live. An earlier file with this session's name is queued when it ended
// uncleanly; a clean one becomes the ".1.log" copy. Any failure leaves st.file null, so a later
// call tries again.
bool openLogFile()
{
    State& st = state();
    if (st.file)
        return true;
    if (st.closedForGood || st.cloneWorker)
        return false;
    const QString dir = logsDir();
    if (!platform::makePrivateDir(dir))
        return false;
    if (st.fileSessionId.isEmpty())
        st.fileSessionId = logsession::sessionId();
    const QString path = dir + QStringLiteral("/app-%1.log").arg(st.fileSessionId);
    if (!st.sessionMutex)
        st.sessionMutex = platform::NamedMutex::create(sessionMutexName(st.fileSessionId));

    deleteOldLayout(dir);
    sweepOldSessions(dir, path);
    if (QFile::exists(path))
        moveToPending(dir, path, st.fileSessionId);
    if (QFile::exists(path)) {
        QFile::remove(rotatedName(path));
        QFile::rename(path, rotatedName(path));
    }

    auto file = std::make_unique<QFile>(path);
    if (!openForAppend(*file))
        return false;
    // An empty header means the cipher is not ready, and then no file is kept open.
    const QByteArray header = logsession::headerLine();
    if (header.isEmpty() || file->write(header) != header.size()) {
        file->close();
        return false;
    }
    file->flush();
    st.file = std::move(file);
    st.path = path;
    st.linesSinceOpen = 0;
    // bytesInFile starts from the real size, so it includes the header just written.
    st.bytesInFile = st.file->size();
    st.failedRotations = 0;
    st.rotationBarrier = 0;
    writeLine('I', QDateTime::currentMSecsSinceEpoch(),
              QStringLiteral("[log] === phien moi: session %1, pid %2, %3 ===")
                  .arg(st.fileSessionId)
                  .arg(QCoreApplication::applicationPid())
                  .arg(QCoreApplication::applicationFilePath()));
    return true;
}

} // namespace detail

// drain runs before the lock is taken. Afterwards the end marker is written and both files are
// deleted. When the deletion fails, the file is cut down to just the marker so that hasCleanEnd at
// the next start treats it as clean.
void shutdown()
{
    // Lines still in the ring are written before the end marker.
    drain();
    StateLocker l;
    State& st = state();
    if (!st.file)
        return;
    st.file->write(kEndMarker);
    st.file->flush();
    const QString path = st.path;
    releaseFile();
    QFile::remove(rotatedName(path));
    if (!QFile::remove(path)) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(kEndMarker);
    }
}

} // namespace kelm::logfile
