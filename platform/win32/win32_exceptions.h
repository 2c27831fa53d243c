#pragma once

// Exceptions and dumps: signals as exception records, vectored handlers, the
// structured guard, the unhandled filter, VirtualQuery, stack capture, the
// async-signal-safe file calls and the minidump writer.

#include "platform/win32/win32_base.h"
#include "platform/win32/win32_com.h" // LARGE_INTEGER
#include "platform/win32/win32_modules.h"

// Exception codes.
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define STATUS_HEAP_CORRUPTION 0xC0000374u
#define STATUS_STACK_BUFFER_OVERRUN 0xC0000409u

#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

struct EXCEPTION_RECORD
{
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;

// The x64 context, reduced to the registers our code reads.
struct CONTEXT
{
    DWORD64 Rip;
    DWORD64 Rsp;
    DWORD64 Rbp;
};
typedef CONTEXT* PCONTEXT;

struct EXCEPTION_POINTERS
{
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;

typedef LONG(WINAPI* PVECTORED_EXCEPTION_HANDLER)(EXCEPTION_POINTERS* info);
typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* info);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Vectored handlers run first, in registration order (first != 0 puts one in
// front); then the innermost structured guard of the faulting thread; then the
// unhandled filter. What none of them resolves goes to the signal handler that
// was in place before ours, else the process ends.
KELM_WIN32_API PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
KELM_WIN32_API ULONG WINAPI RemoveVectoredExceptionHandler(PVOID handle);
KELM_WIN32_API LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
KELM_WIN32_API void WINAPI RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments);

namespace kelm::win32 {
// fn(arg) inside a structured guard that takes every exception
// (__try/__except(EXCEPTION_EXECUTE_HANDLER) on Windows). False, with the
// exception code, when one was raised.
bool runGuarded(void (*fn)(void*), void* arg, DWORD* exceptionCode = nullptr);
// Whether the threads started from now on get the signal stack a stack
// overflow is reported on: pthread_create, as the process looks it up, leads
// to the stand-in's (always so on Windows). Starts one short thread to know.
bool threadsGetSignalStacks();
} // namespace kelm::win32

// Virtual memory.
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
#define MEM_MAPPED 0x00040000
#define MEM_IMAGE 0x01000000

#define PAGE_EXECUTE_WRITECOPY 0x80
#define PAGE_GUARD 0x100

struct MEMORY_BASIC_INFORMATION
{
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    WORD PartitionId;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;

// Reads /proc/self/maps without allocating; safe inside an exception handler.
KELM_WIN32_API SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);
KELM_WIN32_API LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
KELM_WIN32_API BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type);

struct WIN32_MEMORY_RANGE_ENTRY
{
    PVOID VirtualAddress;
    SIZE_T NumberOfBytes;
};
typedef WIN32_MEMORY_RANGE_ENTRY* PWIN32_MEMORY_RANGE_ENTRY;
// Brings the ranges into physical memory, one system call per range (writable
// private pages are populated as written ones, so they count as resident).
KELM_WIN32_API BOOL WINAPI PrefetchVirtualMemory(HANDLE process, ULONG_PTR numberOfEntries,
                                                 PWIN32_MEMORY_RANGE_ENTRY addresses, ULONG flags);

namespace kelm::win32 {
// PROT_* for a PAGE_* value; -1 for one the stand-in does not model.
int posixProtection(DWORD pageProtect);
// The module mapper marks the memory of the images it maps, so that
// VirtualQuery reports it as MEM_IMAGE.
void noteImageRange(const void* base, SIZE_T size, bool mapped);
} // namespace kelm::win32

// Stack capture over the unwinder (_Unwind_Backtrace), primed when the
// library loads so that it does not allocate later.
KELM_WIN32_API WORD WINAPI RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture,
                                                    PVOID* backTrace, PDWORD backTraceHash);

// Files: open/write/unlink with the path converted on the stack, so these
// calls are safe in an exception handler.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define ERROR_FILE_EXISTS 80L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_WRITE_FAULT 29L
#define ERROR_DISK_FULL 112L

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
typedef LARGE_INTEGER* PLARGE_INTEGER;

KELM_WIN32_API HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                                         LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                         HANDLE templateFile);
KELM_WIN32_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                                     LPOVERLAPPED overlapped);
KELM_WIN32_API BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
KELM_WIN32_API BOOL WINAPI CloseHandle(HANDLE handle);
KELM_WIN32_API BOOL WINAPI DeleteFileW(LPCWSTR path);

// dbghelp's minidump writer. The stand-in writes an "MDMP" header whose flags
// field holds the dump type; tests can make it fail or grow to a given size.
enum MINIDUMP_TYPE : DWORD {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpWithUnloadedModules = 0x00000020,
    MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
    MiniDumpWithFullMemoryInfo = 0x00000800,
    MiniDumpWithThreadInfo = 0x00001000,
};

struct MINIDUMP_EXCEPTION_INFORMATION
{
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
};
typedef MINIDUMP_EXCEPTION_INFORMATION* PMINIDUMP_EXCEPTION_INFORMATION;
struct MINIDUMP_USER_STREAM_INFORMATION;
typedef MINIDUMP_USER_STREAM_INFORMATION* PMINIDUMP_USER_STREAM_INFORMATION;
struct MINIDUMP_CALLBACK_INFORMATION;
typedef MINIDUMP_CALLBACK_INFORMATION* PMINIDUMP_CALLBACK_INFORMATION;

KELM_WIN32_API BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                             PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                             PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                             PMINIDUMP_CALLBACK_INFORMATION callbackParam);

// Process memory figures (psapi and kernel32).
typedef ULONGLONG DWORDLONG;
struct PROCESS_MEMORY_COUNTERS_EX
{
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivateUsage;
};
struct PROCESS_MEMORY_COUNTERS;
typedef PROCESS_MEMORY_COUNTERS* PPROCESS_MEMORY_COUNTERS;

struct MEMORYSTATUSEX
{
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;

KELM_WIN32_API BOOL WINAPI K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters,
                                                   DWORD cb);
KELM_WIN32_API BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);
