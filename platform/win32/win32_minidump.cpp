/*
 * Writes a small minidump file through a handle's descriptor. The file holds a 32-byte header with
 * the "MDMP" signature, stream count, directory offset, time and dump type. When an exception
 * record is given, one directory entry and an exception stream copied from that record follow.
 * Test hooks in kelm::win32test shape later calls through shared atomics: setMiniDumpSizes pads a
 * call's file with zeros up to a byte count, and failMiniDumps makes the next calls report a full
 * disk after they have written. The writer uses only stack buffers and atomics.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_testing.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

// dbghelp's minidump writer: a small "MDMP"-headed file with the dump type and
// the exception, written with the handler-safe file calls. Tests can make it
// fail or grow to a given size.

namespace {

using kelm::win32::internal::descriptorOf;
using kelm::win32::internal::errorFromErrno;
using kelm::win32::internal::writeAll;

// Number of coming calls that report ERROR_DISK_FULL; each call decrements it while it is
// positive.
std::atomic<int> g_dumpFailures{0};
constexpr int kSizeSlots = 16;
// Target file size per call index; calls past the last filled slot reuse that slot.
std::atomic<uint64_t> g_dumpSizes[kSizeSlots];
// How many slots of g_dumpSizes are valid; 0 turns padding off.
std::atomic<int> g_dumpSizeCount{0};
// Calls made since the last setMiniDumpSizes, used to pick a size slot.
std::atomic<int> g_dumpCalls{0};

// memcpy stores the value in host byte order without needing an aligned address.
void putU32(unsigned char* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
void putU64(unsigned char* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

} // namespace

BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION)
{
    const int fd = descriptorOf(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The call index is taken only once the handle has a descriptor, so a rejected handle uses no
    // size slot.
    const int call = g_dumpCalls.fetch_add(1);
    // Header, one directory entry, and the exception stream when there is one.
    constexpr size_t kHeader = 32, kDirEntry = 12, kExceptionStream = 168;
    // 32 + 12 + 168 = 212 bytes, zeroed so that fields not set below are written as zeros.
    unsigned char out[kHeader + kDirEntry + kExceptionStream];
    std::memset(out, 0, sizeof out);
    const EXCEPTION_POINTERS* ep = exceptionParam ? exceptionParam->ExceptionPointers : nullptr;
    std::memcpy(out, "MDMP", 4);
    putU32(out + 4, 0xA793);
    putU32(out + 8, ep ? 1 : 0);
    // The directory starts right after the 32-byte header.
    putU32(out + 12, kHeader);
    putU32(out + 20, uint32_t(::time(nullptr)));
    putU64(out + 24, uint64_t(type));
    size_t used = kHeader;
    // The directory entry and the stream are filled only when there is an exception record;
    // otherwise only the header is written.
    if (ep && ep->ExceptionRecord) {
        const EXCEPTION_RECORD* r = ep->ExceptionRecord;
        unsigned char* dir = out + kHeader;
        putU32(dir, 6); // ExceptionStream
        putU32(dir + 4, kExceptionStream);
        // The stream follows the directory entry at offset 32 + 12 = 44.
        putU32(dir + 8, kHeader + kDirEntry);
        unsigned char* s = dir + kDirEntry;
        putU32(s, exceptionParam->ThreadId);
        putU32(s + 8, r->ExceptionCode);
        putU32(s + 12, r->ExceptionFlags);
        putU64(s + 24, uint64_t(reinterpret_cast<uintptr_t>(r->ExceptionAddress)));
        putU32(s + 32, r->NumberParameters);
        // The parameter count is capped at EXCEPTION_MAXIMUM_PARAMETERS, so the copies stay inside
        // the 168-byte stream whatever NumberParameters says.
        for (DWORD i = 0; i < r->NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
            putU64(s + 40 + 8 * i, uint64_t(r->ExceptionInformation[i]));
        // With an exception, all 212 bytes are written.
        used = sizeof out;
    }
    if (!writeAll(fd, out, used)) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    const int sizes = g_dumpSizeCount.load();
    if (sizes > 0) {
        // With sizes {1000, 5000}, call 0 pads to 1000 bytes and calls 1, 2 and later pad to 5000.
        // A target at or below the bytes already written adds nothing.
        const uint64_t target = g_dumpSizes[call < sizes ? call : sizes - 1].load();
        char zeros[4096];
        std::memset(zeros, 0, sizeof zeros);
        for (uint64_t have = used; have < target;) {
            // Zeros go out in chunks of at most 4096 bytes: a 5000-byte target after 212 bytes
            // written takes 4096, then 692.
            const size_t chunk = size_t(target - have < sizeof zeros ? target - have : sizeof zeros);
            if (!writeAll(fd, zeros, chunk)) {
                SetLastError(errorFromErrno(errno));
                return FALSE;
            }
            have += chunk;
        }
    }
    int failures = g_dumpFailures.load();
    // A compare-and-swap loop, so that concurrent calls never take the count below zero; failures
    // is the value before this call's decrement.
    while (failures > 0 && !g_dumpFailures.compare_exchange_weak(failures, failures - 1)) {
    }
    // A failing call has already written its whole file and only its result reports the full disk.
    if (failures > 0) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

namespace kelm::win32test {

void failMiniDumps(int calls)
{
    // Sets the failure count; the size slots and call counter stay as they were.
    g_dumpFailures = calls;
}

void setMiniDumpSizes(const std::vector<std::uint64_t>& bytesPerCall)
{
    // At most kSizeSlots (16) sizes are kept; further entries are ignored.
    const int n = int(bytesPerCall.size() < size_t(kSizeSlots) ? bytesPerCall.size() : kSizeSlots);
    for (int i = 0; i < n; ++i)
        g_dumpSizes[i] = bytesPerCall[size_t(i)];
    // The call counter is reset before the new count is stored, so the first call after this uses
    // slot 0; an empty vector turns padding off.
    g_dumpCalls = 0;
    g_dumpSizeCount = n;
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("dbghelp.dll", MiniDumpWriteDump);
