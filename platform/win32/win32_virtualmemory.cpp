/*
 * Maps VirtualAlloc, VirtualFree and PrefetchVirtualMemory onto mmap, munmap and madvise. Each
 * successful VirtualAlloc mapping is recorded in a fixed slot table under g_allocLock, because
 * VirtualFree gets only the base address and needs the length for munmap. PrefetchVirtualMemory
 * passes through admitPrefetch, a gate driven by the kelm::win32test functions: a test sets the
 * hold, waits until the expected number of calls are blocked, and then lifts the hold.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include "platform/win32/win32_testing.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// VirtualAlloc and its kin over mmap.

namespace {

using kelm::win32::internal::pageSize;

// Allocations of VirtualAlloc, for MEM_RELEASE with size 0.
constexpr int kAllocSlots = 256;
struct Allocation
{
    void* base = nullptr;
    size_t size = 0;
};
// Holds at most 256 live allocations; when every slot is taken, VirtualAlloc unmaps its new
// mapping and fails.
Allocation g_allocations[kAllocSlots];
std::mutex g_allocLock;

// Read once during static initialization; the rounding below assumes a power of two such as 4096.
const uintptr_t g_pageSize = uintptr_t(sysconf(_SC_PAGESIZE));

// Tests hold PrefetchVirtualMemory calls in the middle of their work, count
// them and make them fail.
std::mutex g_prefetchLock;
std::condition_variable g_prefetchChanged; // the hold or the count of waiting calls
bool g_prefetchHeld = false;
int g_prefetchWaiting = 0;
bool g_prefetchFails = false;
int g_prefetchCalls = 0;
std::uint64_t g_prefetchBytes = 0;

// Waits while the hold lasts, then counts the call; false when tests make it fail.
bool admitPrefetch(std::uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(g_prefetchLock);
    // Announcing the wait before blocking lets waitForHeldPrefetchCalls wake as soon as this call
    // is held.
    ++g_prefetchWaiting;
    g_prefetchChanged.notify_all();
    g_prefetchChanged.wait(lock, [] { return !g_prefetchHeld; });
    --g_prefetchWaiting;
    // Counters advance even when the call is made to fail, and the fail flag is read only after
    // the hold lifts, so held calls see the value set while they waited.
    ++g_prefetchCalls;
    g_prefetchBytes += bytes;
    return !g_prefetchFails;
}

} // namespace

namespace kelm::win32 {

// Only the low byte selects the protection, and higher modifier bits are dropped. Write-copy maps
// like read-write because the mapping is private. Any other low byte, such as two protections ORed
// together, gives -1.
int posixProtection(DWORD pageProtect)
{
    switch (pageProtect & 0xFF) {
    case PAGE_NOACCESS:
        return PROT_NONE;
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
        return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE:
        return PROT_EXEC;
    case PAGE_EXECUTE_READ:
        return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return -1;
    }
}

namespace internal {

uintptr_t pageSize()
{
    return g_pageSize;
}

} // namespace internal

} // namespace kelm::win32

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect)
{
    const int prot = kelm::win32::posixProtection(protect);
    if (size == 0 || prot < 0 || !(type & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Rounds up to whole pages: size 5000 with 4096-byte pages gives 8192.
    const size_t rounded = (size + pageSize() - 1) & ~(pageSize() - 1);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    // A reserve without commit is mapped PROT_NONE with MAP_NORESERVE, so it takes address space
    // but reserves no swap.
    if (!(type & MEM_COMMIT))
        flags |= MAP_NORESERVE;
    // With a requested address the mapping must land exactly there without replacing an existing
    // one; any mmap failure is reported as ERROR_NOT_ENOUGH_MEMORY.
    if (address)
        flags |= MAP_FIXED_NOREPLACE;
    void* p = mmap(address, rounded, (type & MEM_COMMIT) ? prot : PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_allocLock);
    for (Allocation& a : g_allocations) {
        if (!a.base) {
            a = {p, rounded};
            return p;
        }
    }
    munmap(p, rounded);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type)
{
    // Only a whole release with size 0 is handled; decommit and partial frees are rejected.
    if (type != MEM_RELEASE || size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_allocLock);
    for (Allocation& a : g_allocations) {
        // The address must equal a base that VirtualAlloc returned; the a.base test keeps a null
        // address from matching a free slot.
        if (a.base && a.base == address) {
            munmap(a.base, a.size);
            a = {};
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI PrefetchVirtualMemory(HANDLE, ULONG_PTR numberOfEntries, PWIN32_MEMORY_RANGE_ENTRY addresses,
                                  ULONG flags)
{
    if (!addresses || numberOfEntries == 0 || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Bytes are summed before admission, so prefetchBytes also counts requests that later fail in
    // madvise.
    std::uint64_t bytes = 0;
    for (ULONG_PTR i = 0; i < numberOfEntries; ++i)
        bytes += addresses[i].NumberOfBytes;
    if (!admitPrefetch(bytes)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    for (ULONG_PTR i = 0; i < numberOfEntries; ++i) {
        // The start is rounded down to its page while the end is not; VirtualAddress 0x1010 with
        // 100 bytes gives first 0x1000 and a length of 0x74, which madvise extends to the whole
        // page.
        const uintptr_t first = reinterpret_cast<uintptr_t>(addresses[i].VirtualAddress) & ~(pageSize() - 1);
        const uintptr_t end =
            reinterpret_cast<uintptr_t>(addresses[i].VirtualAddress) + addresses[i].NumberOfBytes;
        void* start = reinterpret_cast<void*>(first);
        // Read-only memory cannot be populated for writing; it is read in instead.
        if (madvise(start, end - first, MADV_POPULATE_WRITE) != 0 &&
            madvise(start, end - first, MADV_POPULATE_READ) != 0) {
            SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    return TRUE;
}

namespace kelm::win32test {

void holdPrefetch(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(g_prefetchLock);
        g_prefetchHeld = hold;
    }
    g_prefetchChanged.notify_all();
}

int heldPrefetchCalls()
{
    std::lock_guard<std::mutex> lock(g_prefetchLock);
    return g_prefetchWaiting;
}

void waitForHeldPrefetchCalls(int calls)
{
    std::unique_lock<std::mutex> lock(g_prefetchLock);
    g_prefetchChanged.wait(lock, [calls] { return g_prefetchWaiting >= calls; });
}

void failPrefetch(bool fail)
{
    std::lock_guard<std::mutex> lock(g_prefetchLock);
    g_prefetchFails = fail;
}

int prefetchCalls()
{
    std::lock_guard<std::mutex> lock(g_prefetchLock);
    return g_prefetchCalls;
}

std::uint64_t prefetchBytes()
{
    std::lock_guard<std::mutex> lock(g_prefetchLock);
    return g_prefetchBytes;
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("kernel32.dll", VirtualAlloc);
KELM_WIN32_EXPORT("kernel32.dll", VirtualFree);
KELM_WIN32_EXPORT("kernel32.dll", PrefetchVirtualMemory);
