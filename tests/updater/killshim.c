/* Preloaded into the updater by the crash-safety test: counts the calls that
 * change files (writes to regular files other than the log, renames, links,
 * unlinks, fsyncs, folder creation and removal) and kills the process with
 * SIGKILL just before call number KILLSHIM_AT. With KILLSHIM_COUNT set, the
 * number of such calls is written to that file at exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static long g_count;
static long g_killAt = -1;

__attribute__((constructor)) static void shimInit(void)
{
    const char* at = getenv("KILLSHIM_AT");
    if (at)
        g_killAt = atol(at);
}

__attribute__((destructor)) static void shimExit(void)
{
    const char* path = getenv("KILLSHIM_COUNT");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (f) {
        fprintf(f, "%ld\n", g_count);
        fclose(f);
    }
}

static void point(void)
{
    if (++g_count == g_killAt)
        kill(getpid(), SIGKILL);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int countedWrite(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        const size_t len = (size_t)n;
        if (len >= 12 && strcmp(target + len - 12, "/updater.log") == 0)
            return 0;
    }
    return 1;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    if (countedWrite(fd))
        point();
    return REAL(write)(fd, buf, count);
}

int rename(const char* a, const char* b)
{
    point();
    return REAL(rename)(a, b);
}

int renameat(int da, const char* a, int db, const char* b)
{
    point();
    return REAL(renameat)(da, a, db, b);
}

int renameat2(int da, const char* a, int db, const char* b, unsigned int flags)
{
    point();
    return REAL(renameat2)(da, a, db, b, flags);
}

int link(const char* a, const char* b)
{
    point();
    return REAL(link)(a, b);
}

int unlink(const char* a)
{
    point();
    return REAL(unlink)(a);
}

int unlinkat(int d, const char* a, int flags)
{
    point();
    return REAL(unlinkat)(d, a, flags);
}

int fsync(int fd)
{
    point();
    return REAL(fsync)(fd);
}

int mkdir(const char* a, mode_t mode)
{
    point();
    return REAL(mkdir)(a, mode);
}

int rmdir(const char* a)
{
    point();
    return REAL(rmdir)(a);
}
