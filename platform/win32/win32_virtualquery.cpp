/*
 * Answers the Win32 VirtualQuery call for one page by scanning /proc/self/maps line by line, using
 * a fixed stack buffer and plain open/read/close. Each complete line is parsed into a MapLine. The
 * first mapping that ends above the queried page decides the result: describeFree reports the gap
 * before it, or describeMapped translates its range and permissions into MEMORY_BASIC_INFORMATION.
 * The module loader records its image ranges through noteImageRange in two parallel atomic slot
 * arrays. inImage reads those slots without taking the lock, so anonymous memory the loader mapped
 * can still be reported as MEM_IMAGE.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// VirtualQuery over /proc/self/maps, read with a fixed buffer and plain
// system calls: exception handlers ask it what a faulting address was.

namespace {

using kelm::win32::internal::kUserSpaceEnd;
using kelm::win32::internal::pageSize;

// Images mapped by the module loader: anonymous memory that is an image.
constexpr int kImageSlots = 256;
// A slot is in use while its g_imageBase entry is non-zero, and g_imageEnd holds that range's
// exclusive end; zero marks a free slot.
std::atomic<uintptr_t> g_imageBase[kImageSlots];
std::atomic<uintptr_t> g_imageEnd[kImageSlots];
// Taken only by the writers in noteImageRange; inImage reads the slots without it.
std::mutex g_imageLock;

// Linear scan of all slots using half-open ranges: base <= address < end.
bool inImage(uintptr_t address)
{
    for (int i = 0; i < kImageSlots; ++i) {
        const uintptr_t base = g_imageBase[i].load(std::memory_order_relaxed);
        if (base && address >= base && address < g_imageEnd[i].load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// One parsed maps line; [start, end) is the mapping, and perms holds the four permission
// characters plus a terminator.
struct MapLine
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    char perms[5] = {};
    bool hasPath = false;
    bool pseudo = false; // [heap], [stack], [vdso] ...
    // Set for both the [vdso] and [vvar] pseudo-paths.
    bool vdso = false;
};

// Consumes lowercase hex digits and leaves p on the first character it did not take, so the caller
// can check the separator; an empty run yields 0. Example: "7f3a-7f3b" gives 0x7f3a with p on '-'.
uintptr_t parseHex(const char*& p, const char* end)
{
    uintptr_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = (v << 4) | uintptr_t(d);
    }
    return v;
}

// Parses [line, end) without its newline, and fails only when the '-' or the blank after the
// address range is missing; everything after the permissions is read leniently.
bool parseMapLine(const char* line, const char* end, MapLine* out)
{
    const char* p = line;
    out->start = parseHex(p, end);
    if (p >= end || *p != '-')
        return false;
    ++p;
    out->end = parseHex(p, end);
    if (p >= end || *p != ' ')
        return false;
    ++p;
    // A short line pads the missing permission characters with '-'.
    for (int i = 0; i < 4; ++i)
        out->perms[i] = p < end ? *p++ : '-';
    // offset, device, inode, then the path after blanks
    int fields = 0;
    // Three passes skip offset, device and inode, and the fourth stops after the blanks. Example:
    // "... 00000000 08:01 1234   /usr/lib/x.so" leaves p on '/', while an anonymous line runs out
    // after the inode.
    while (p < end && fields < 4) {
        while (p < end && *p == ' ')
            ++p;
        if (fields == 3)
            break;
        while (p < end && *p != ' ')
            ++p;
        ++fields;
    }
    while (p < end && *p == ' ')
        ++p;
    // Any character left after the inode's blanks counts as a path.
    out->hasPath = p < end;
    out->pseudo = out->hasPath && *p == '[';
    // The length check keeps memcmp inside the line.
    out->vdso = out->pseudo && (end - p >= 6) &&
                (std::memcmp(p, "[vdso]", 6) == 0 || std::memcmp(p, "[vvar]", 6) == 0);
    return true;
}

// Execute outranks write, and write outranks read. Write without read still gives PAGE_READWRITE.
// Example: "r-xp" gives PAGE_EXECUTE_READ and "rw-p" gives PAGE_READWRITE.
DWORD protectFromPerms(const char* perms)
{
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x)
        return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
    if (w)
        return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// BaseAddress is the queried page and AllocationBase is the mapping's start, with RegionSize
// running to the mapping's end. Example: querying 0x5000 in 0x4000-0x9000 gives a size of 0x4000.
void describeMapped(uintptr_t at, const MapLine& m, MEMORY_BASIC_INFORMATION* info)
{
    info->BaseAddress = reinterpret_cast<PVOID>(at);
    info->AllocationBase = reinterpret_cast<PVOID>(m.start);
    info->RegionSize = m.end - at;
    const bool none = m.perms[0] != 'r' && m.perms[1] != 'w' && m.perms[2] != 'x';
    // Inaccessible pages are address space held back, as a reservation is.
    info->State = none ? MEM_RESERVE : MEM_COMMIT;
    info->Protect = none ? 0 : protectFromPerms(m.perms);
    // Reserved pages have Protect 0, so their allocation protection falls back to PAGE_NOACCESS.
    info->AllocationProtect = info->Protect ? info->Protect : PAGE_NOACCESS;
    // Loader-noted ranges, vdso/vvar and private file mappings are images. Shared file mappings
    // are MEM_MAPPED. Anonymous memory and other bracketed regions are MEM_PRIVATE.
    if (inImage(at) || m.vdso || (m.hasPath && !m.pseudo && m.perms[3] == 'p'))
        info->Type = MEM_IMAGE;
    else if (m.hasPath && !m.pseudo)
        info->Type = MEM_MAPPED;
    else
        info->Type = MEM_PRIVATE;
}

// Describes the unmapped gap from the queried page up to next, which is either the following
// mapping's start or kUserSpaceEnd.
void describeFree(uintptr_t at, uintptr_t next, MEMORY_BASIC_INFORMATION* info)
{
    info->BaseAddress = reinterpret_cast<PVOID>(at);
    info->AllocationBase = nullptr;
    info->AllocationProtect = 0;
    info->RegionSize = next - at;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    info->Type = 0;
}

} // namespace

namespace kelm::win32 {

// Mapping fills the first free slot; unmapping clears the first slot whose base matches and
// ignores size. When all 256 slots are taken, a new range is dropped silently. An unknown base
// changes nothing.
void noteImageRange(const void* base, SIZE_T size, bool mapped)
{
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    std::lock_guard<std::mutex> lock(g_imageLock);
    for (int i = 0; i < kImageSlots; ++i) {
        if (mapped && g_imageBase[i].load() == 0) {
            // The end is stored before the base, because a non-zero base is what marks the slot as
            // used.
            g_imageEnd[i] = b + size;
            g_imageBase[i] = b;
            return;
        }
        if (!mapped && g_imageBase[i].load() == b) {
            g_imageBase[i] = 0;
            return;
        }
    }
}

} // namespace kelm::win32

// Returns sizeof(MEMORY_BASIC_INFORMATION) on success, or 0 with a last error on failure. Maps
// lines come in ascending address order, which is why the first qualifying line settles the
// answer.
SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length)
{
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(24); // ERROR_BAD_LENGTH
        return 0;
    }
    // Rounds down to the page start; pageSize must be a power of two. Example: with 4096-byte
    // pages, 0x12345 becomes 0x12000.
    const uintptr_t at = reinterpret_cast<uintptr_t>(address) & ~(pageSize() - 1);
    // Addresses at or beyond user space are rejected rather than reported as free.
    if (at >= kUserSpaceEnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared first, so any field the describers leave unset reads as zero.
    std::memset(info, 0, sizeof *info);
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    char buf[8192];
    size_t have = 0;
    bool done = false;
    bool found = false;
    // Ends once a line decides the page, or when read returns 0 or fails with anything but EINTR.
    // The bytes from the last successful read are still parsed on that final pass.
    while (!done && !found) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            done = true;
        else
            have += size_t(n);
        // Only lines ended by '\n' are parsed; the unfinished tail waits for the next read.
        size_t lineStart = 0;
        for (size_t i = 0; i < have && !found; ++i) {
            if (buf[i] != '\n')
                continue;
            MapLine m;
            // Lines that fail to parse or start at or above kUserSpaceEnd are skipped.
            if (parseMapLine(buf + lineStart, buf + i, &m) && m.start < kUserSpaceEnd) {
                // A start above the page means the page sits in the gap before this mapping. A
                // mapping ending at or below the page is passed over.
                if (at < m.start) {
                    describeFree(at, m.start, info);
                    found = true;
                } else if (at < m.end) {
                    describeMapped(at, m, info);
                    found = true;
                }
            }
            lineStart = i + 1;
        }
        // Moves the unfinished line to the front; when no newline was seen, lineStart is 0 and
        // nothing moves.
        std::memmove(buf, buf + lineStart, have - lineStart);
        have -= lineStart;
        // Without this, the next read would get zero bytes of room and return 0, which would end
        // the scan.
        if (have == sizeof buf) // a line longer than the buffer: skip it
            have = 0;
    }
    ::close(fd);
    // Reached when no mapping lies at or above the page, including after an early read error.
    if (!found)
        describeFree(at, kUserSpaceEnd, info);
    return sizeof(MEMORY_BASIC_INFORMATION);
}

KELM_WIN32_EXPORT("kernel32.dll", VirtualQuery);
