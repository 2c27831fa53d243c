/*
 * Implements the file moves and writes of filereplace.h with POSIX calls and reports failures as
 * Windows error codes through win32ErrorFromErrno. Data is flushed with fsync before a rename, and
 * the destination folder after it. replaceFileWithBackup keeps the old file under the backup name
 * as a hard link before renaming over it. A test hook set through setFileOpFault can make a named
 * step ("fsync", "rename", "chmod", "link", "write") fail with an errno of its choosing before the
 * real call.
 */
#include "platform/filereplace.h"
#include "platform/filereplace_testing.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelm::platform {
namespace {

testing::FileOpFault& faultHook()
{
    // An empty hook means no injected faults.
    static testing::FileOpFault hook;
    return hook;
}

// errno of an injected fault, or 0 to go on with the real step.
int injected(const char* step, const QString& path)
{
    const testing::FileOpFault& hook = faultHook();
    return hook ? hook(step, path) : 0;
}

// It always returns false, so callers can return its result directly. error stays untouched when
// null.
bool fail(quint32* error, int err)
{
    if (error)
        *error = win32ErrorFromErrno(err);
    return false;
}

int fsyncPath(const QByteArray& path, int flags)
{
    int fd;
    do {
        // An open interrupted by a signal is retried. O_CLOEXEC keeps the descriptor out of child
        // processes.
        fd = ::open(path.constData(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // The fsync errno, or 0, is returned after the descriptor is closed.
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// A rename lives in the folder entries: flush the folder it moved into. The
// folder it left needs no flush: a name that comes back there after a crash
// is a stale copy, never the only one.
void syncFolder(const QString& path)
{
    // The result is ignored, since the rename has already happened by then.
    fsyncPath(QFile::encodeName(QFileInfo(path).absolutePath()), O_RDONLY | O_DIRECTORY);
}

int syncData(const QString& path)
{
    if (const int e = injected("fsync", path))
        return e;
    return fsyncPath(QFile::encodeName(path), O_RDONLY);
}

} // namespace

namespace testing {
void setFileOpFault(FileOpFault hook)
{
    faultHook() = std::move(hook);
}
} // namespace testing

quint32 win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
        return 2; // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
        return 3; // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return 5; // ERROR_ACCESS_DENIED
    case EXDEV:
        return 17; // ERROR_NOT_SAME_DEVICE
    case EBUSY:
    case ETXTBSY:
        return 32; // ERROR_SHARING_VIOLATION
    case ENOSPC:
    case EDQUOT:
        return 112; // ERROR_DISK_FULL
    case EEXIST:
    case ENOTEMPTY:
        return 183; // ERROR_ALREADY_EXISTS
    case ENAMETOOLONG:
        return 206; // ERROR_FILENAME_EXCED_RANGE
    case EIO:
        return 1117; // ERROR_IO_DEVICE
    default:
        // Any errno not listed maps to 31, while 0 stays 0, so a success passes through as no
        // error.
        return 31; // ERROR_GEN_FAILURE
    }
}

bool moveFileWriteThrough(const QString& from, const QString& to, quint32* error)
{
    // The data is flushed before the rename so the new name never points at unflushed content. A
    // failed flush leaves both names as they were.
    if (const int e = syncData(from))
        return fail(error, e);
    if (const int e = injected("rename", to))
        return fail(error, e);
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return fail(error, errno);
    // A failed folder flush still counts as success.
    syncFolder(to);
    if (error)
        *error = 0;
    return true;
}

bool replaceFile(const QString& from, const QString& to)
{
    // The error code is dropped here.
    return moveFileWriteThrough(from, to);
}

bool replaceFileWithBackup(const QString& target, const QString& replacement, const QString& backup,
                           quint32* error)
{
    const QByteArray t = QFile::encodeName(target);
    const QByteArray r = QFile::encodeName(replacement);
    const QByteArray b = QFile::encodeName(backup);
    struct stat st;
    // A missing target fails here, with ENOENT giving 2, before anything is changed.
    if (::stat(t.constData(), &st) != 0)
        return fail(error, errno);
    if (const int e = syncData(replacement))
        return fail(error, e);
    if (const int e = injected("chmod", replacement))
        return fail(error, e);
    // Only the permission bits, including setuid, setgid and sticky, are copied from the old
    // target.
    if (::chmod(r.constData(), st.st_mode & 07777) != 0)
        return fail(error, errno);
    // The backup is a second name of the old file: the target never goes away.
    if (::unlink(b.constData()) != 0 && errno != ENOENT)
        return fail(error, errno);
    // By here any older backup is gone, and a missing one is not an error, because link will not
    // overwrite an existing name.
    if (const int e = injected("link", backup))
        return fail(error, e);
    // A hard link needs both names on one file system; otherwise EXDEV gives 17.
    if (::link(t.constData(), b.constData()) != 0)
        return fail(error, errno);
    int e = injected("rename", target);
    if (e == 0 && ::rename(r.constData(), t.constData()) != 0)
        e = errno;
    // On a failed rename the new backup link is removed, leaving the target as it was.
    if (e != 0) {
        ::unlink(b.constData());
        return fail(error, e);
    }
    if (error)
        *error = 0;
    return true;
}

bool syncFolderEntries(const QString& folder)
{
    return fsyncPath(QFile::encodeName(folder), O_RDONLY | O_DIRECTORY) == 0;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, quint32* error)
{
    // The temporary file sits next to the target, so the final rename stays within one folder.
    const QString tmp = path + QStringLiteral(".tmp");
    {
        QFile f(tmp);
        // Any open failure is reported as EACCES, which maps to 5.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(error, EACCES);
        if (const int e = injected("write", tmp)) {
            f.close();
            QFile::remove(tmp);
            return fail(error, e);
        }
        // A short write or a failed flush is reported as ENOSPC, which maps to 112, and the
        // partial temporary file is removed.
        if (f.write(data) != data.size() || !f.flush()) {
            f.close();
            QFile::remove(tmp);
            return fail(error, ENOSPC);
        }
    }
    // The inner scope has closed the file by now. The move flushes it and replaces the target in
    // one rename, and the temporary file is removed if the move fails.
    if (!moveFileWriteThrough(tmp, path, error)) {
        QFile::remove(tmp);
        return false;
    }
    return true;
}

} // namespace kelm::platform
