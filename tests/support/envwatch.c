// Preloaded into a program under test: reports on stderr every write to the
// environment and the threads alive at that moment, and every read of it that
// one thread makes while another writes it. glibc may move the environment
// array while it writes and frees the old one, so another thread reading the
// environment then (getenv, localtime) can read freed memory. Qt's reads and
// writes (qgetenv, qputenv) share one lock and never overlap: a read reported
// while a write runs was made without that lock.
//   envwatch: setenv(NAME) with no other thread
//   envwatch: setenv(NAME) while threads run: name1, name2
//   envwatch: getenv(NAME) by name1 while setenv(NAME2) runs
// Two settings of its own widen the window:
//   KELM_ENVWATCH_HOLD_MS=N    each write waits, before it is made, until
//                              another thread reads, for at most N ms
//   KELM_ENVWATCH_MEET=NAME    the first read of NAME waits until another
//   KELM_ENVWATCH_MEET_MS=N    thread writes, for at most N ms
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long g_holdMs;
static char g_meet[128];
static long g_meetMs;
static atomic_int g_met;
// The write under way: the thread that claimed the slot, the same thread
// once its call and name are filled in (0 when none), the call and name.
static atomic_long g_owner;
static atomic_long g_writer;
static char g_writeCall[16];
static char g_writeName[128];
static atomic_int g_readDuringWrite;

static void* next(const char* symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

static char* realGetenv(const char* name)
{
    static char* (*real)(const char*);
    if (!real)
        real = (char* (*)(const char*))next("getenv");
    return real(name);
}

static long settingOf(const char* name)
{
    const char* value = realGetenv(name);
    return value ? atol(value) : 0;
}

// Before main, while the program has one thread. The settings are for this
// process alone: a helper it starts (the media framework's plug-in scanner)
// would otherwise wait out the bounds too.
__attribute__((constructor)) static void readSettings(void)
{
    g_holdMs = settingOf("KELM_ENVWATCH_HOLD_MS");
    g_meetMs = settingOf("KELM_ENVWATCH_MEET_MS");
    const char* meet = realGetenv("KELM_ENVWATCH_MEET");
    if (meet)
        snprintf(g_meet, sizeof g_meet, "%s", meet);
    int (*realUnsetenv)(const char*) = (int (*)(const char*))next("unsetenv");
    realUnsetenv("KELM_ENVWATCH_HOLD_MS");
    realUnsetenv("KELM_ENVWATCH_MEET_MS");
    realUnsetenv("KELM_ENVWATCH_MEET");
}

static long threadId(void)
{
    return (long)syscall(SYS_gettid);
}

static long msSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

// Sleeps in short steps until done() or ms passed.
static void waitUntil(int (*done)(void), long ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec step = {0, 200 * 1000};
    while (!done() && msSince(&start) < ms)
        nanosleep(&step, NULL);
}

static void emit(const char* line, int n, size_t size)
{
    if (n > (int)size - 1)
        n = (int)size - 1;
    // One write, so the line never interleaves with the program's own output.
    if (n > 0) {
        const ssize_t written = write(STDERR_FILENO, line, (size_t)n);
        (void)written;
    }
}

// Appends the name of task `tid` to `list` unless it has already ended: a
// thread just joined can still be listed for a moment, but runs no code.
static void appendLiveThread(char* list, size_t size, const char* tid)
{
    char path[300];
    char text[256];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return;
    text[n] = '\0';
    // "tid (name) S ...": the name may itself hold ')' or spaces.
    char* nameStart = strchr(text, '(');
    char* nameEnd = strrchr(text, ')');
    if (!nameStart || !nameEnd || nameEnd < nameStart || nameEnd[1] != ' ')
        return;
    const char state = nameEnd[2];
    if (state == 'Z' || state == 'X' || state == 'x')
        return;
    *nameEnd = '\0';
    if (list[0])
        strncat(list, ", ", size - strlen(list) - 1);
    strncat(list, nameStart + 1, size - strlen(list) - 1);
}

static void report(const char* call, const char* name, size_t nameLength)
{
    char others[1024] = "";
    DIR* tasks = opendir("/proc/self/task");
    if (tasks) {
        char self[24];
        snprintf(self, sizeof self, "%ld", threadId());
        const struct dirent* e;
        while ((e = readdir(tasks)))
            if (e->d_name[0] != '.' && strcmp(e->d_name, self) != 0)
                appendLiveThread(others, sizeof others, e->d_name);
        closedir(tasks);
    }
    char line[1400];
    int n;
    if (others[0])
        n = snprintf(line, sizeof line, "envwatch: %s(%.*s) while threads run: %s\n", call, (int)nameLength,
                     name, others);
    else
        n = snprintf(line, sizeof line, "envwatch: %s(%.*s) with no other thread\n", call, (int)nameLength,
                     name);
    emit(line, n, sizeof line);
}

static int readSeen(void)
{
    return atomic_load(&g_readDuringWrite);
}

static int writeUnderWay(void)
{
    const long writer = atomic_load(&g_writer);
    return writer != 0 && writer != threadId();
}

// Reports the write and marks it while it runs; false when another write
// already runs (this one is then neither held nor watched).
static int beginWrite(const char* call, const char* name, size_t nameLength)
{
    long none = 0;
    const int marked = atomic_compare_exchange_strong(&g_owner, &none, threadId());
    if (marked) {
        snprintf(g_writeCall, sizeof g_writeCall, "%s", call);
        snprintf(g_writeName, sizeof g_writeName, "%.*s", (int)nameLength, name);
        atomic_store(&g_readDuringWrite, 0);
        atomic_store(&g_writer, threadId());
    }
    report(call, name, nameLength);
    if (marked && g_holdMs > 0)
        waitUntil(readSeen, g_holdMs);
    return marked;
}

static void endWrite(int marked)
{
    if (!marked)
        return;
    atomic_store(&g_writer, 0);
    atomic_store(&g_owner, 0);
}

static void watchRead(const char* call, const char* name)
{
    if (g_meet[0] && name && strcmp(name, g_meet) == 0 && !atomic_exchange(&g_met, 1))
        waitUntil(writeUnderWay, g_meetMs);
    if (!writeUnderWay())
        return;
    const int savedErrno = errno;
    char reader[32] = "?";
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/comm", threadId());
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, reader, sizeof reader - 1);
        close(fd);
        reader[n > 0 ? n : 0] = '\0';
        reader[strcspn(reader, "\n")] = '\0';
    }
    char line[400];
    const int n = snprintf(line, sizeof line, "envwatch: %s(%s) by %s while %s(%s) runs\n", call,
                           name ? name : "", reader, g_writeCall, g_writeName);
    emit(line, n, sizeof line);
    atomic_store(&g_readDuringWrite, 1);
    errno = savedErrno;
}

char* getenv(const char* name)
{
    watchRead("getenv", name);
    return realGetenv(name);
}

char* secure_getenv(const char* name)
{
    watchRead("secure_getenv", name);
    char* (*real)(const char*) = (char* (*)(const char*))next("secure_getenv");
    return real(name);
}

int setenv(const char* name, const char* value, int overwrite)
{
    const int marked = beginWrite("setenv", name ? name : "", name ? strlen(name) : 0);
    int (*real)(const char*, const char*, int) = (int (*)(const char*, const char*, int))next("setenv");
    const int result = real(name, value, overwrite);
    endWrite(marked);
    return result;
}

int unsetenv(const char* name)
{
    const int marked = beginWrite("unsetenv", name, strlen(name));
    int (*real)(const char*) = (int (*)(const char*))next("unsetenv");
    const int result = real(name);
    endWrite(marked);
    return result;
}

int putenv(char* string)
{
    // Only the name: the value is none of the report's business.
    const int marked = beginWrite("putenv", string, strcspn(string, "="));
    int (*real)(char*) = (int (*)(char*))next("putenv");
    const int result = real(string);
    endWrite(marked);
    return result;
}

int clearenv(void)
{
    const int marked = beginWrite("clearenv", "", 0);
    int (*real)(void) = (int (*)(void))next("clearenv");
    const int result = real();
    endWrite(marked);
    return result;
}
