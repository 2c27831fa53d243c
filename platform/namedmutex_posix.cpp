#include "platform/namedmutex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Existence is a shared flock held by every open handle: a probe that cannot
// take the exclusive lock knows someone holds the name. Ownership is an
// exclusive flock on a second file. Both fds are close-on-exec so child
// processes (the updater started at exit) never inherit them. Never logs: the
// log file's own session mutex is one of these.

namespace kelm::platform {
namespace {

QString escapedName(const QString& name)
{
    QString out;
    const QByteArray utf8 = name.toUtf8();
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-' || u == '.')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QByteArray lockPath(const QString& name, const char* suffix)
{
    return QFile::encodeName(NamedMutex::lockDirectory() + QLatin1Char('/') + escapedName(name)
                             + QLatin1String(suffix));
}

int openLockFile(const QByteArray& path)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

// Serialises create/open/exists of one name across processes, so that "did it
// exist before me" is answered without a race.
class NameGuard
{
public:
    explicit NameGuard(const QString& name) : m_fd(openLockFile(lockPath(name, ".guard")))
    {
        if (m_fd >= 0)
            flockRetry(m_fd, LOCK_EX);
    }
    ~NameGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

bool heldByAnyone(const QByteArray& path)
{
    const int probe = openLockFile(path);
    if (probe < 0)
        return false;
    const bool held = flockRetry(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return held;
}

} // namespace

QString NamedMutex::lockDirectory()
{
    static const QString dir = [] {
        QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
        if (base.isEmpty() || !QFileInfo(base).isDir())
            base = QDir::tempPath() + QStringLiteral("/kelm-runtime-%1").arg(::getuid());
        const QString d = base + QStringLiteral("/kelm-mutex");
        const QByteArray enc = QFile::encodeName(d);
        QDir().mkpath(d);
        ::chmod(enc.constData(), 0700);
        return d;
    }();
    return dir;
}

NamedMutex::NamedMutex(const QString& name, int fd) : m_name(name), m_fd(fd) {}

NamedMutex::~NamedMutex()
{
    unlock();
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<NamedMutex> NamedMutex::create(const QString& name, bool initiallyOwned,
                                               CreateResult* result)
{
    if (result)
        *result = CreateResult::Failed;
    if (name.isEmpty())
        return nullptr;
    NameGuard guard(name);
    if (!guard.ok())
        return nullptr;
    const QByteArray path = lockPath(name, ".lock");
    const bool existed = heldByAnyone(path);
    const int fd = openLockFile(path);
    if (fd < 0)
        return nullptr;
    if (flockRetry(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new NamedMutex(name, fd));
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
    NameGuard guard(name);
    if (!guard.ok())
        return nullptr;
    const QByteArray path = lockPath(name, ".lock");
    if (!heldByAnyone(path))
        return nullptr;
    const int fd = openLockFile(path);
    if (fd < 0)
        return nullptr;
    if (flockRetry(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(name, fd));
}

bool NamedMutex::exists(const QString& name)
{
    if (name.isEmpty())
        return false;
    NameGuard guard(name);
    return guard.ok() && heldByAnyone(lockPath(name, ".lock"));
}

bool NamedMutex::lock(int timeoutMs)
{
    if (m_ownFd >= 0)
        return true;
    const int fd = openLockFile(lockPath(m_name, ".own"));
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
