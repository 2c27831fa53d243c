// Preloaded into a program under test: reports on stderr every write to the
// environment and the threads alive at that moment. glibc may move the
// environment array while it writes and frees the old one, so another thread
// reading the environment then (getenv, localtime) can read freed memory.
//   envwatch: setenv(NAME) with no other thread
//   envwatch: setenv(NAME) while threads run: name1, name2
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        snprintf(self, sizeof self, "%ld", (long)syscall(SYS_gettid));
        const struct dirent* e;
        while ((e = readdir(tasks)))
            if (e->d_name[0] != '.' && strcmp(e->d_name, self) != 0)
                appendLiveThread(others, sizeof others, e->d_name);
        closedir(tasks);
    }
    // One write, so the line never interleaves with the program's own output.
    char line[1400];
    int n;
    if (others[0])
        n = snprintf(line, sizeof line, "envwatch: %s(%.*s) while threads run: %s\n", call, (int)nameLength,
                     name, others);
    else
        n = snprintf(line, sizeof line, "envwatch: %s(%.*s) with no other thread\n", call, (int)nameLength,
                     name);
    if (n > (int)sizeof line - 1)
        n = (int)sizeof line - 1;
    if (n > 0) {
        const ssize_t written = write(STDERR_FILENO, line, (size_t)n);
        (void)written;
    }
}

static void* next(const char* symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

int setenv(const char* name, const char* value, int overwrite)
{
    report("setenv", name ? name : "", name ? strlen(name) : 0);
    int (*real)(const char*, const char*, int) = (int (*)(const char*, const char*, int))next("setenv");
    return real(name, value, overwrite);
}

int unsetenv(const char* name)
{
    report("unsetenv", name, strlen(name));
    int (*real)(const char*) = (int (*)(const char*))next("unsetenv");
    return real(name);
}

int putenv(char* string)
{
    // Only the name: the value is none of the report's business.
    report("putenv", string, strcspn(string, "="));
    int (*real)(char*) = (int (*)(char*))next("putenv");
    return real(string);
}

int clearenv(void)
{
    report("clearenv", "", 0);
    int (*real)(void) = (int (*)(void))next("clearenv");
    return real();
}
