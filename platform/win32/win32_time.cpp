#include "platform/win32/win32.h"
#include "platform/win32/win32_testing.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Added to both clocks by tests; a frozen clock stands at the moment it was
// frozen and moves only by advanceClock.
std::atomic<std::int64_t> g_clockOffsetMs{0};
// Read on every clock call. While true, the two frozen values stand in for the real clocks, and
// g_clockOffsetMs is still added on top.
std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozenMonotonicMs{0};
std::atomic<std::int64_t> g_frozenRealtimeMs{0};

// Whole milliseconds: the part below a millisecond is dropped, so 1.9999 s reads as 1999.
std::int64_t clockMs(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The local time's distance from UTC, taken once outside any handler:
// localtime_r may lock, and GetLocalTime must not.
struct LocalOffset
{
    // Seconds east of UTC. It stays 0, making local time equal UTC, when localtime_r fails. It is
    // taken at load and kept for the whole process, so a later change of daylight saving time is
    // not seen.
    long seconds = 0;
    LocalOffset()
    {
        tzset();
        const time_t now = ::time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local))
            seconds = local.tm_gmtoff;
    }
} g_localOffset;

// Shared by GetLocalTime and GetSystemTimeAsFileTime, so both wall-clock calls follow the same
// test clock.
std::int64_t realtimeMs()
{
    const std::int64_t base = g_frozen.load() ? g_frozenRealtimeMs.load() : clockMs(CLOCK_REALTIME);
    return base + g_clockOffsetMs.load();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, int* y, unsigned* m, unsigned* d)
{
    // Works in whole 400-year eras and in years that begin on 1 March, so a leap day is the last
    // day of its year; mp counts months from March as 0, and the year is bumped for January and
    // February. Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month
    // 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    // The subtraction makes the division round down for negative day counts, so dates before 1970
    // fall into the earlier era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int(std::int64_t(yoe) + era * 400 + (*m <= 2));
}

// Power and scheduling state of the process, recorded for tests.
std::mutex g_powerLock;
// g_calls, g_failing, g_priorityClass and g_mmcssTasks are all guarded by g_powerLock.
std::vector<std::string> g_calls;
std::vector<std::string> g_failing;
DWORD g_priorityClass = NORMAL_PRIORITY_CLASS;
int g_mmcssTasks = 0;

// The caller must hold g_powerLock. A plain scan is enough because setCallFails keeps at most one
// entry per name.
bool failing(const char* function)
{
    for (const std::string& f : g_failing) {
        if (f == function)
            return true;
    }
    return false;
}

// Records the call; true when the test made it fail.
bool record(const char* function, const std::string& arguments)
{
    std::lock_guard<std::mutex> lock(g_powerLock);
    const bool fails = failing(function);
    // The line looks like "timeBeginPeriod(1)" or "SetPriorityClass(0x80) -> fail".
    g_calls.push_back(std::string(function) + "(" + arguments + ")" + (fails ? " -> fail" : ""));
    return fails;
}

std::string hex(DWORD v)
{
    char buf[16];
    // Lower-case hex without padding, so NORMAL_PRIORITY_CLASS gives "0x20".
    snprintf(buf, sizeof buf, "0x%x", unsigned(v));
    return buf;
}

// The only MMCSS task handle ever returned. AvSetMmThreadPriority and
// AvRevertMmThreadCharacteristics reject any other value.
const HANDLE kMmcssTask = reinterpret_cast<HANDLE>(uintptr_t(0x4D4D0001));

} // namespace

DWORD WINAPI GetTickCount()
{
    // Keeps the low 32 bits, so the result wraps to 0 about every 49.7 days of tick count.
    return DWORD(GetTickCount64());
}

ULONGLONG WINAPI GetTickCount64()
{
    // Uses only atomics and clock_gettime, which is why no lock is taken here.
    const std::int64_t base = g_frozen.load() ? g_frozenMonotonicMs.load() : clockMs(CLOCK_MONOTONIC);
    return ULONGLONG(base + g_clockOffsetMs.load());
}

void WINAPI GetLocalTime(LPSYSTEMTIME t)
{
    const std::int64_t ms = realtimeMs() + std::int64_t(g_localOffset.seconds) * 1000;
    // Splits local milliseconds into days since 1970 and milliseconds into the day. For ms = -1,
    // division gives days 0 and rest -1, which the fix-up turns into day -1 at 86399999, that is
    // 23:59:59.999 on 1969-12-31.
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    t->wYear = WORD(y);
    t->wMonth = WORD(m);
    t->wDay = WORD(d);
    // The +11 keeps C++'s negative remainder in range: for days = -1 this gives (-1 + 11) % 7 = 3,
    // a Wednesday.
    t->wDayOfWeek = WORD((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
    t->wHour = WORD(rest / 3600000);
    t->wMinute = WORD(rest / 60000 % 60);
    t->wSecond = WORD(rest / 1000 % 60);
    t->wMilliseconds = WORD(rest % 1000);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME t)
{
    // 100 ns intervals since 1601-01-01.
    const ULONGLONG v = ULONGLONG(realtimeMs()) * 10000ULL + 116444736000000000ULL;
    // Milliseconds times 10000 give 100 ns units. The 64-bit count is split into two 32-bit
    // halves, low half first.
    t->dwLowDateTime = DWORD(v);
    t->dwHighDateTime = DWORD(v >> 32);
}

void WINAPI Sleep(DWORD milliseconds)
{
    struct timespec ts;
    ts.tv_sec = time_t(milliseconds / 1000);
    ts.tv_nsec = long(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time still left into ts, so a signal that interrupts the sleep resumes
    // it for the remainder only. Any other error ends the sleep early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

MMRESULT WINAPI timeBeginPeriod(UINT periodMs)
{
    // The call is recorded before the argument check, so a period of 0 appears in recordedCalls
    // without " -> fail" yet still returns TIMERR_NOCANDO.
    if (record("timeBeginPeriod", std::to_string(periodMs)) || periodMs == 0)
        return TIMERR_NOCANDO;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT periodMs)
{
    if (record("timeEndPeriod", std::to_string(periodMs)) || periodMs == 0)
        return TIMERR_NOCANDO;
    return TIMERR_NOERROR;
}

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    std::string name;
    // Characters outside ASCII are recorded as '?', and a null name records as empty.
    for (const wchar_t* p = taskName; p && *p; ++p)
        name += char(*p < 128 ? *p : '?');
    // As with the timer calls, a null taskIndex fails after being recorded as a success.
    if (record("AvSetMmThreadCharacteristicsW", name) || !taskIndex) {
        SetLastError(1552); // ERROR_INVALID_TASK_NAME
        return nullptr;
    }
    // The lock is taken again here because record has already released it.
    std::lock_guard<std::mutex> lock(g_powerLock);
    ++g_mmcssTasks;
    *taskIndex = 1;
    return kMmcssTask;
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority)
{
    if (record("AvSetMmThreadPriority", std::to_string(int(priority))) || task != kMmcssTask) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE task)
{
    if (record("AvRevertMmThreadCharacteristics", "") || task != kMmcssTask) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_powerLock);
    --g_mmcssTasks;
    return TRUE;
}

DWORD WINAPI GetPriorityClass(HANDLE)
{
    if (record("GetPriorityClass", "")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_powerLock);
    return g_priorityClass;
}

BOOL WINAPI SetPriorityClass(HANDLE, DWORD priorityClass)
{
    if (record("SetPriorityClass", hex(priorityClass))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_powerLock);
    g_priorityClass = priorityClass;
    return TRUE;
}

BOOL WINAPI SetProcessWorkingSetSizeEx(HANDLE, SIZE_T minimum, SIZE_T maximum, DWORD flags)
{
    // A size of SIZE_T(-1) is written as "-1", so a trim request records as "-1,-1,0x0".
    const std::string args = (minimum == SIZE_T(-1) ? std::string("-1") : std::to_string(minimum)) + "," +
                             (maximum == SIZE_T(-1) ? std::string("-1") : std::to_string(maximum)) + "," +
                             hex(flags);
    if (record("SetProcessWorkingSetSizeEx", args)) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    return TRUE;
}

EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE flags)
{
    // Holds only a state passed with ES_CONTINUOUS; a call without that flag returns the stored
    // state and leaves it alone. Starting fresh, ES_CONTINUOUS | ES_SYSTEM_REQUIRED returns
    // 0x80000000 and stores 0x80000001. A following ES_DISPLAY_REQUIRED alone returns 0x80000001
    // and changes nothing.
    static EXECUTION_STATE current = ES_CONTINUOUS;
    if (record("SetThreadExecutionState", hex(flags)))
        return 0;
    std::lock_guard<std::mutex> lock(g_powerLock);
    const EXECUTION_STATE previous = current;
    if (flags & ES_CONTINUOUS)
        current = flags;
    return previous;
}

namespace kelm::win32test {

void advanceClock(std::int64_t ms)
{
    // Applies whether or not the clock is frozen; while frozen, this is the only thing that moves
    // it.
    g_clockOffsetMs += ms;
}

void freezeClock()
{
    // Both frozen values are stored before g_frozen is set, so a reader that sees the clock frozen
    // also sees them. An offset already added stays in force.
    g_frozenMonotonicMs = clockMs(CLOCK_MONOTONIC);
    g_frozenRealtimeMs = clockMs(CLOCK_REALTIME);
    g_frozen = true;
}

void resetClock()
{
    // The frozen values are left behind; the next freezeClock overwrites them.
    g_frozen = false;
    g_clockOffsetMs = 0;
}

void setCallFails(const std::string& function, bool fails)
{
    std::lock_guard<std::mutex> lock(g_powerLock);
    // Any existing entry is removed first, so repeated calls never leave duplicates, and passing
    // false simply drops the entry.
    for (auto it = g_failing.begin(); it != g_failing.end(); ++it) {
        if (*it == function) {
            g_failing.erase(it);
            break;
        }
    }
    if (fails)
        g_failing.push_back(function);
}

std::vector<std::string> recordedCalls()
{
    std::lock_guard<std::mutex> lock(g_powerLock);
    return g_calls;
}

void clearRecordedCalls()
{
    std::lock_guard<std::mutex> lock(g_powerLock);
    g_calls.clear();
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("kernel32.dll", Sleep);
KELM_WIN32_EXPORT("kernel32.dll", GetTickCount);
KELM_WIN32_EXPORT("kernel32.dll", GetTickCount64);
KELM_WIN32_EXPORT("kernel32.dll", GetLocalTime);
KELM_WIN32_EXPORT("kernel32.dll", GetSystemTimeAsFileTime);
KELM_WIN32_EXPORT("kernel32.dll", GetPriorityClass);
KELM_WIN32_EXPORT("kernel32.dll", SetPriorityClass);
KELM_WIN32_EXPORT("kernel32.dll", SetProcessWorkingSetSizeEx);
KELM_WIN32_EXPORT("kernel32.dll", SetThreadExecutionState);
KELM_WIN32_EXPORT("winmm.dll", timeBeginPeriod);
KELM_WIN32_EXPORT("winmm.dll", timeEndPeriod);
KELM_WIN32_EXPORT("avrt.dll", AvSetMmThreadCharacteristicsW);
KELM_WIN32_EXPORT("avrt.dll", AvSetMmThreadPriority);
KELM_WIN32_EXPORT("avrt.dll", AvRevertMmThreadCharacteristics);
