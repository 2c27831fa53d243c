#include "platform/namedmutex.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Existence is a shared flock held by every open handle: a probe that cannot
// take the exclusive lock knows someone holds the name. Ownership is an
// exclusive flock on a second file. Both fds are close-on-exec so child
// processes (the updater started at exit) never inherit them. The files of a
// name go when its last handle does. Never logs: the log file's own session
// mutex is one of these.

namespace kelm::platform {
namespace {

QString escapedName(const QString& name)
{
    QString out;
    const QByteArray utf8 = name.toUtf8();
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
            u == '-' || u == '.')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

// The lock folder and the escaped name; the files add a suffix. Empty when
// there is no usable folder.
QByteArray basePath(const QString& name)
{
    const QString dir = NamedMutex::lockDirectory();
    if (dir.isEmpty())
        return {};
    return QFile::encodeName(dir + QLatin1Char('/') + escapedName(name));
}

QByteArray lockPath(const QByteArray& base, const char* suffix)
{
    return base.isEmpty() ? QByteArray() : base + suffix;
}

// Never follows a link: a planted link must not make us lock or create
// something elsewhere.
int openLockFile(const QByteArray& path, bool create = true)
{
    if (path.isEmpty())
        return -1;
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flockRetry(int fd, int op)
{
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Someone holds the file's shared lock. A missing file is held by nobody.
bool heldByAnyone(const QByteArray& path)
{
    const int probe = openLockFile(path, false);
    if (probe < 0)
        return false;
    const bool held = flockRetry(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return held;
}

// Serialises create/open/exists and the last release of one name across
// processes, so that "did it exist before me" is answered without a race.
// The guard file itself may be removed by a holder of the guard; whoever then
// gets the lock of a file no longer at the path starts again.
class NameGuard
{
public:
    explicit NameGuard(const QByteArray& base) : m_base(base), m_path(lockPath(base, ".guard"))
    {
        for (int tries = 0; tries < 100 && m_fd < 0; ++tries) {
            const int fd = openLockFile(m_path);
            if (fd < 0)
                return;
            struct stat held
            {
            };
            struct stat now
            {
            };
            if (flockRetry(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
                ::lstat(m_path.constData(), &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino) {
                m_fd = fd;
                return;
            }
            ::close(fd);
        }
    }
    // Removes the name's files when no handle holds it any more.
    ~NameGuard()
    {
        if (m_fd < 0)
            return;
        const QByteArray lock = lockPath(m_base, ".lock");
        if (!heldByAnyone(lock)) {
            ::unlink(lock.constData());
            ::unlink(lockPath(m_base, ".own").constData());
            ::unlink(m_path.constData());
        }
        ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    QByteArray m_base;
    QByteArray m_path;
    int m_fd = -1;
};

// Ours, a real folder and closed to everybody else; made so when missing.
bool isPrivateFolder(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

QString NamedMutex::lockDirectory()
{
    static const QString dir = [] {
        QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
        if (base.isEmpty() || !QFileInfo(base).isDir()) {
            // The shared temporary folder: anyone may have made the name first.
            base = QDir::tempPath() + QStringLiteral("/kelm-runtime-%1").arg(::getuid());
            if (!isPrivateFolder(QFile::encodeName(base)))
                return QString();
        }
        const QString d = base + QStringLiteral("/kelm-mutex");
        return isPrivateFolder(QFile::encodeName(d)) ? d : QString();
    }();
    return dir;
}

NamedMutex::NamedMutex(const QString& name, const QByteArray& base, int fd)
    : m_name(name), m_base(base), m_fd(fd)
{
}

NamedMutex::~NamedMutex()
{
    unlock();
    if (m_fd < 0)
        return;
    // The paths were worked out at creation: this may run as the process
    // ends, after the lock folder's own static is gone.
    NameGuard guard(m_base);
    ::close(m_fd); // the guard, as it goes, removes the files if this was the last handle
}

std::unique_ptr<NamedMutex> NamedMutex::create(const QString& name, bool initiallyOwned, CreateResult* result)
{
    if (result)
        *result = CreateResult::Failed;
    if (name.isEmpty())
        return nullptr;
    const QByteArray base = basePath(name);
    NameGuard guard(base);
    if (!guard.ok())
        return nullptr;
    const QByteArray path = lockPath(base, ".lock");
    const bool existed = heldByAnyone(path);
    const int fd = openLockFile(path);
    if (fd < 0)
        return nullptr;
    if (flockRetry(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new NamedMutex(name, base, fd));
    if (initiallyOwned && !existed)
        m->lock(0);
    if (result)
        *result = existed ? CreateResult::AlreadyExisted : CreateResult::Created;
    return m;
}
std::unique_ptr<NamedMutex> NamedMutex::open(const QString& name)
{
    if (name.isEmpty())
        return nullptr;
    const QByteArray base = basePath(name);
    NameGuard guard(base);
    if (!guard.ok())
        return nullptr;
    const QByteArray path = lockPath(base, ".lock");
    if (!heldByAnyone(path))
        return nullptr;
    const int fd = openLockFile(path);
    if (fd < 0)
        return nullptr;
    if (flockRetry(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(name, base, fd));
}

bool NamedMutex::exists(const QString& name)
{
    if (name.isEmpty())
        return false;
    const QByteArray base = basePath(name);
    NameGuard guard(base);
    return guard.ok() && heldByAnyone(lockPath(base, ".lock"));
}

bool NamedMutex::lock(int timeoutMs)
{
    if (m_ownFd >= 0)
        return true;
    const int fd = openLockFile(lockPath(m_base, ".own"));
    if (fd < 0)
        return false;
    if (timeoutMs < 0) {
        if (flockRetry(fd, LOCK_EX) == 0) {
            m_ownFd = fd;
            return true;
        }
        ::close(fd);
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
            m_ownFd = fd;
            return true;
        }
        if (errno != EWOULDBLOCK || clock.elapsed() >= timeoutMs)
            break;
        QThread::msleep(10);
    }
    ::close(fd);
    return false;
}

void NamedMutex::unlock()
{
    if (m_ownFd >= 0) {
        ::close(m_ownFd);
        m_ownFd = -1;
    }
}

} // namespace kelm::platform
