/*
 * Replaces read() for the test program so that one file, named by device and inode, behaves like a
 * failing disk while a ReadFault lives. A read made while the file offset is zero counts a pass.
 * Once two passes have begun, any read at a non-zero offset sets EIO and returns -1. Example: a
 * hash check reads from 0 to the end untouched (pass 1); a copy starting again at 0 (pass 2) gets
 * its first block, then fails.
 */
#include "readfault.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_armed{false};
dev_t g_device = 0;
ino_t g_inode = 0;
std::atomic<int> g_passes{0};
std::atomic<int> g_failures{0};

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction nextRead()
{
    static const ReadFunction next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    return next;
}

bool isFaultyFile(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == g_device && st.st_ino == g_inode;
}

} // namespace

// Qt reads files through read(); this one, in the test program, comes first.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count)
{
    if (g_armed.load() && isFaultyFile(fd)) {
        if (::lseek(fd, 0, SEEK_CUR) == 0) {
            ++g_passes;
        } else if (g_passes.load() >= 2) {
            ++g_failures;
            errno = EIO;
            return -1;
        }
    }
    return nextRead()(fd, buf, count);
}

namespace kelmtest {

ReadFault::ReadFault(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    // The identity and counters are set before the flag is raised, so read() never matches a
    // half-set file; if stat fails the fault stays disarmed.
    g_device = st.st_dev;
    g_inode = st.st_ino;
    g_passes = 0;
    g_failures = 0;
    g_armed = true;
}

ReadFault::~ReadFault()
{
    g_armed = false;
}

bool ReadFault::armed() const
{
    return g_armed.load();
}

int ReadFault::failures() const
{
    return g_failures.load();
}

} // namespace kelmtest
