/*
 * Handles the main program's side of the updater: the folder its files live in, putting a staged
 * updater replacement in place, copying the updater's log into this program's log, and starting
 * the updater detached. programFolder gives the application folder unless setProgramFolder set an
 * override, and the paths here are built from it through programFile. spawnUpdater checks named
 * mutexes and does not start the updater while another main instance or an updater holds its
 * mutex.
 */
#include "net/selfupdate.h"

#include "core/instancemutex.h"
#include "platform/filereplace.h"
#include "platform/namedmutex.h"
#include "platform/programpath.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QThread>

namespace kelm::selfupdate {

namespace {

const char* const kUpdaterExe = "updater.exe";
const char* const kUpdaterMutex = "KelmTool_Updater";
constexpr int kMaxRelayedLines = 300;
// The updater stops writing at 256 KiB; a longer line is not one of its own.
constexpr qint64 kMaxLineBytes = 65536;

QString& folderOverride()
{
    // Empty means no override.
    static QString path;
    return path;
}

bool hasFailureWord(const QString& line)
{
    // A relayed line that contains any of these fixed strings, with exact case, marks the updater
    // run as failed.
    static const char* const words[] = {"ROLLBACK", "CHU KY MANIFEST SAI", "KHONG DANH CHO BAN NAY",
                                        "huy, chay ban hien tai", "CUU duoc file thieu"};
    for (const char* w : words) {
        if (line.contains(QLatin1String(w), Qt::CaseSensitive))
            return true;
    }
    return false;
}

// One line of at most kMaxLineBytes; the rest of an over-long line is skipped.
QByteArray readBoundedLine(QFile& f)
{
    QByteArray line = f.readLine(kMaxLineBytes);
    // A line without a newline is either longer than the limit or the last line of the file. The
    // loop discards bytes up to the next newline or the end.
    if (!line.endsWith('\n')) {
        char c;
        while (f.getChar(&c) && c != '\n') {
        }
    }
    return line;
}

QString updaterPath()
{
    return programFile(QLatin1String(kUpdaterExe));
}

} // namespace

QString programFolder()
{
    if (!folderOverride().isEmpty())
        return folderOverride();
    return QCoreApplication::applicationDirPath();
}

void setProgramFolder(const QString& path)
{
    folderOverride() = path;
}

QString programFile(const QString& windowsName)
{
    return programFolder() + QLatin1Char('/') + platform::programFileName(windowsName);
}

void applyPendingUpdater()
{
    const QString target = updaterPath();
    const QString pending = target + QStringLiteral(".new");
    if (!QFile::exists(pending))
        return;
    // The replacement may have been staged without the execute bit: it takes
    // the bits of the updater it replaces.
    if (QFile::exists(target))
        QFile::setPermissions(pending, QFile::permissions(target));
    // There are up to three tries, 200 ms apart. If all fail, the ".new" file is left in place, so
    // a later call tries again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (platform::replaceFile(pending, target)) {
            qInfo().noquote() << "[SelfUpdate] da ap updater.new -> updater.exe";
            return;
        }
        QThread::msleep(200);
    }
    qWarning().noquote() << "[SelfUpdate] chua ap duoc updater.new (thu lai lan khoi dong sau)";
}

int relayUpdaterLog(bool* trouble)
{
    if (trouble)
        *trouble = false;
    const QString log = programFile(QStringLiteral("updater.log"));
    const QString taken = programFile(QStringLiteral("updater.log.taken"));
    if (!QFile::exists(log))
        return 0;
    // The log is moved aside before reading, so lines the updater writes after this point go to a
    // new log and are not removed with this copy. Any older taken copy is removed first.
    QFile::remove(taken);
    if (!platform::replaceFile(log, taken))
        return 0;

    QFile f(taken);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QFile::remove(taken);
        return 0;
    }
    int count = 0;
    bool failed = false;
    // At most 300 non-empty lines are relayed. Blank lines are skipped without counting.
    while (!f.atEnd() && count < kMaxRelayedLines) {
        const QString line = QString::fromUtf8(readBoundedLine(f)).trimmed();
        if (line.isEmpty())
            continue;
        if (hasFailureWord(line))
            failed = true;
        qInfo().noquote() << "[updater]" << line;
        ++count;
    }
    // Not being at the end means lines were left unread, which is reported as a cut log.
    const bool atEnd = f.atEnd();
    f.close();
    QFile::remove(taken);

    if (!atEnd)
        qWarning().noquote() << "[updater] log dai qua" << kMaxRelayedLines << "dong -> da cat phan duoi";
    if (count > 0)
        qInfo().noquote() << "[updater] da gom" << count << "dong log cua updater vao log app";
    // *trouble is set only here, so every early return leaves it false.
    if (trouble)
        *trouble = failed;
    return count;
}

void spawnPrefetch()
{
    const QString updater = updaterPath();
    if (!QFile::exists(updater))
        return;
    const QStringList args{QStringLiteral("--prefetch-only"), QStringLiteral("--wait-pid"),
                           QString::number(QCoreApplication::applicationPid())};
    // The updater is started detached, so its process is not tied to this one. This program's pid
    // goes with --wait-pid.
    const bool ok = QProcess::startDetached(updater, args);
    qInfo().noquote() << "[SelfUpdate] spawn updater.exe --prefetch-only ->" << ok;
}

void spawnUpdater(platform::NamedMutex*& mainInstanceMutex, bool proactive)
{
    // Give up our own handle first, so the check below sees only other main instances.
    delete mainInstanceMutex;
    // The caller's pointer is cleared too, because it is taken by reference.
    mainInstanceMutex = nullptr;

    // Another main instance, a running updater or a missing updater file each stops the start.
    if (platform::NamedMutex::exists(QLatin1String(kMainInstanceMutexName)))
        return;
    if (platform::NamedMutex::exists(QLatin1String(kUpdaterMutex)))
        return;
    const QString updater = updaterPath();
    if (!QFile::exists(updater))
        return;

    QStringList args{QStringLiteral("--wait-pid"), QString::number(QCoreApplication::applicationPid())};
    if (proactive)
        args << QStringLiteral("--proactive");
    // --proactive is added only when asked for. The result of the start is logged, not returned.
    const bool ok = QProcess::startDetached(updater, args);
    qInfo().noquote() << "[SelfUpdate] spawn updater.exe" << args.join(QLatin1Char(' ')) << "->" << ok;
}

} // namespace kelm::selfupdate
