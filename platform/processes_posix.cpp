/*
 * Reads processes from /proc: the snapshot lists numeric entries with the file name of each exe
 * link, and termination sends SIGKILL, then polls until the process is gone. ProcessHandle waits
 * on a pidfd when the kernel gives one, else polls the same gone test every 20 ms.
 */
#include "platform/processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelm::platform {

namespace {

bool isGone(pid_t pid)
{
    // ESRCH means no such process; EPERM means it exists under another user, so it falls through
    // to the /proc check.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // A child of ours that ended lingers as a zombie until it is reaped.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    // The state letter follows the last ')' and a space, since the program name in parentheses may
    // itself hold ')' or spaces.
    return close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z';
}

} // namespace

QList<ProcessEntry> processSnapshot(bool* ok)
{
    QList<ProcessEntry> out;
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        if (ok)
            *ok = false;
        return out;
    }
    const QStringList names = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool isPid = false;
        const quint32 pid = name.toUInt(&isPid);
        if (!isPid)
            continue;
        ProcessEntry e;
        e.pid = pid;
        // A process whose exe link cannot be read, such as another user's, is listed with an empty
        // name.
        e.exeName = QFileInfo(processImagePath(pid)).fileName();
        out.append(e);
    }
    if (ok)
        *ok = true;
    return out;
}

QString processImagePath(quint32 pid)
{
    char buf[PATH_MAX + 1];
    const QByteArray link = QStringLiteral("/proc/%1/exe").arg(pid).toLatin1();
    // readlink adds no terminator, so the returned count n bounds the copy.
    const ssize_t n = ::readlink(link.constData(), buf, PATH_MAX);
    if (n <= 0)
        return {};
    return QFile::decodeName(QByteArray(buf, int(n)));
}

bool terminateProcess(quint32 pid, int waitMs)
{
    // True is returned once the signal is sent, even when the deadline passes with the process
    // still present.
    if (pid == 0 || ::kill(pid_t(pid), SIGKILL) != 0)
        return false;
    QDeadlineTimer deadline(waitMs);
    while (!isGone(pid_t(pid)) && !deadline.hasExpired())
        QThread::msleep(10);
    return true;
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<ProcessHandle> ProcessHandle::open(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX || isGone(pid_t(pid)))
        return nullptr;
    int fd = -1;
#ifdef SYS_pidfd_open
    // A pidfd turns readable when the process ends; ESRCH here means it ended after the isGone
    // check.
    fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    else if (errno == ESRCH)
        return nullptr;
#endif
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

bool ProcessHandle::waitForEnd(int timeoutMs)
{
    if (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        QDeadlineTimer deadline(qMax(0, timeoutMs));
        for (;;) {
            // remainingTime is 0 once the deadline has passed, so a timeout of 0 just asks.
            const int rc = ::poll(&p, 1, int(deadline.remainingTime()));
            if (rc > 0)
                return true;
            if (rc == 0 || errno != EINTR)
                return false;
        }
    }
    QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        if (isGone(pid_t(m_pid)))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

} // namespace kelm::platform
