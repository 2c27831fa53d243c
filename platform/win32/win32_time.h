#pragma once

// Time, power and scheduling: tick count, local time, timer resolution, MMCSS,
// priority class, working set and execution state.

#include "platform/win32/win32_base.h"
#include "platform/win32/win32_com.h" // FILETIME

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

typedef FILETIME* LPFILETIME;

// Both follow the stand-in's clock, which tests can move; neither allocates or
// locks, so both may run inside an exception handler.
KELM_WIN32_API DWORD WINAPI GetTickCount();
KELM_WIN32_API ULONGLONG WINAPI GetTickCount64();
KELM_WIN32_API void WINAPI GetLocalTime(LPSYSTEMTIME time);
KELM_WIN32_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME time);

// nanosleep beneath: safe inside an exception handler.
KELM_WIN32_API void WINAPI Sleep(DWORD milliseconds);

// winmm: timer resolution.
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
KELM_WIN32_API MMRESULT WINAPI timeBeginPeriod(UINT periodMs);
KELM_WIN32_API MMRESULT WINAPI timeEndPeriod(UINT periodMs);

// avrt: MMCSS tasks.
enum AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2
};
KELM_WIN32_API HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
KELM_WIN32_API BOOL WINAPI AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
KELM_WIN32_API BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE task);

// Process priority class and working set.
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define QUOTA_LIMITS_HARDWS_MIN_ENABLE 0x00000001
#define QUOTA_LIMITS_HARDWS_MIN_DISABLE 0x00000002
#define QUOTA_LIMITS_HARDWS_MAX_ENABLE 0x00000004
#define QUOTA_LIMITS_HARDWS_MAX_DISABLE 0x00000008
#define ERROR_PRIVILEGE_NOT_HELD 1314L
KELM_WIN32_API DWORD WINAPI GetPriorityClass(HANDLE process);
KELM_WIN32_API BOOL WINAPI SetPriorityClass(HANDLE process, DWORD priorityClass);
KELM_WIN32_API BOOL WINAPI SetProcessWorkingSetSizeEx(HANDLE process, SIZE_T minimum, SIZE_T maximum,
                                                      DWORD flags);

// Power requests.
typedef DWORD EXECUTION_STATE;
#define ES_SYSTEM_REQUIRED 0x00000001u
#define ES_DISPLAY_REQUIRED 0x00000002u
#define ES_AWAYMODE_REQUIRED 0x00000040u
#define ES_CONTINUOUS 0x80000000u
KELM_WIN32_API EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE flags);
