/*
 * Fills psapi's process memory counters and the machine-wide memory status from the kernel's /proc
 * files. procKb pulls one "Name: value kB" field out of a /proc file, and each entry point builds
 * its structure from several such reads. Each read reopens and rereads its file, so the figures of
 * one call come from separate snapshots. Only a few fields must be present; the others count as
 * zero when missing.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The process's and the machine's memory figures, from /proc.

namespace {

// "Name:   123 kB" from a /proc file, in bytes; -1 when missing.
long long procKb(const char* path, const char* name)
{
    // O_CLOEXEC keeps the descriptor from leaking into a child started while it is open.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A single read of at most 8191 bytes: a field lying beyond that point is reported as missing.
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    // The terminator lets strncmp and strchr below stop at the end of what was read.
    buf[n] = '\0';
    const size_t len = std::strlen(name);
    for (char* line = buf; line && *line;) {
        // The colon must follow the name directly, so a name never matches a longer field that
        // starts with it ("Swap" does not match "SwapTotal").
        if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
            long long v = 0;
            const char* p = line + len + 1;
            while (*p == ' ' || *p == '\t')
                ++p;
            // Digits are read up to the first non-digit and the unit text is ignored: "VmRSS:
            // 2048 kB" gives 2048, returned as 2097152 bytes.
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v * 1024;
        }
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return -1;
}

} // namespace

BOOL WINAPI K32GetProcessMemoryInfo(HANDLE, PPROCESS_MEMORY_COUNTERS counters, DWORD cb)
{
    auto* c = reinterpret_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters);
    // The caller's buffer must hold the EX layout, even though the parameter has the base type; a
    // smaller cb fails before any file is read.
    if (!c || cb < sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const long long data = procKb("/proc/self/status", "VmData");
    const long long stack = procKb("/proc/self/status", "VmStk");
    const long long rss = procKb("/proc/self/status", "VmRSS");
    const long long hwm = procKb("/proc/self/status", "VmHWM");
    // Only the data size and resident size are required; a missing stack size or peak falls back
    // as below.
    if (data < 0 || rss < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::memset(c, 0, sizeof *c);
    c->cb = sizeof *c;
    // Private committed memory: data, heap, private maps and the stack.
    c->PrivateUsage = SIZE_T(data + (stack > 0 ? stack : 0));
    c->PagefileUsage = c->PrivateUsage;
    // Linux keeps no peak of it.
    c->PeakPagefileUsage = c->PrivateUsage;
    c->WorkingSetSize = SIZE_T(rss);
    // The reported peak is never below the current resident size, even when VmHWM is missing (-1).
    c->PeakWorkingSetSize = SIZE_T(hwm > rss ? hwm : rss);
    return TRUE;
}

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status)
{
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long long total = procKb("/proc/meminfo", "MemTotal");
    const long long avail = procKb("/proc/meminfo", "MemAvailable");
    const long long swapTotal = procKb("/proc/meminfo", "SwapTotal");
    const long long swapFree = procKb("/proc/meminfo", "SwapFree");
    const long long vmSize = procKb("/proc/self/status", "VmSize");
    // total must be positive because it divides the load figure below.
    if (total <= 0 || avail < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Percentage of memory in use: total 16000000 and available 4000000 give (12000000 * 100) /
    // 16000000 = 75.
    status->dwMemoryLoad = DWORD((total - avail) * 100 / total);
    status->ullTotalPhys = DWORDLONG(total);
    status->ullAvailPhys = DWORDLONG(avail);
    // The page file figures add swap to physical memory, and treat missing swap as none.
    status->ullTotalPageFile = DWORDLONG(total + (swapTotal > 0 ? swapTotal : 0));
    status->ullAvailPageFile = DWORDLONG(avail + (swapFree > 0 ? swapFree : 0));
    status->ullTotalVirtual = kelm::win32::internal::kUserSpaceEnd;
    // Available address space is the user-space end minus the process's VmSize, or the whole space
    // when VmSize is missing.
    status->ullAvailVirtual = kelm::win32::internal::kUserSpaceEnd - DWORDLONG(vmSize > 0 ? vmSize : 0);
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

KELM_WIN32_EXPORT("kernel32.dll", K32GetProcessMemoryInfo);
KELM_WIN32_EXPORT("kernel32.dll", GlobalMemoryStatusEx);
