/*
 * Loads x64 PE32+ images from disk into anonymous memory, binds their imports, sets per-section
 * page protection, and answers kernel32's module calls from a registry of loaded modules. Names
 * listed as system DLLs become one-page header-only images whose functions come from a table
 * filled by registerSystemExport. A file image may have a shared object beside it (its path plus
 * ".so"); GetProcAddress prefers that object's symbols, and its DllMain runs on load. The registry
 * lives behind a recursive mutex, because loading re-enters through bindImports, LoadLibraryExW
 * and GetProcAddress. Every mapped image is also published to the lock-free module snapshot, so
 * fault-time queries skip the lock.
 */
#include "platform/win32/win32_modules.h"
#include "platform/win32/win32_exceptions.h"
#include "platform/win32/win32_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Page unit for rounding image sizes and section bounds, and the index step of pageProtection.
constexpr std::size_t kPage = 0x1000;

// ASCII lower-casing; the cast to unsigned char keeps bytes above 0x7F valid for tolower. Module
// names compare case-insensitively through it.
std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Either slash kind ends a folder: "C:\\a\\b.dll" gives "b.dll", and a name without a separator is
// returned whole.
std::string baseNameOf(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Little-endian reads with bounds checks over a byte range.
struct Bytes
{
    const std::uint8_t* data;
    std::size_t size;
    // Written as length <= size - offset after offset <= size, so the sum cannot overflow: size
    // 100, offset 98, length 4 gives 4 <= 2, false.
    bool has(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size && length <= size - offset;
    }
    std::uint16_t u16(std::uint64_t o) const
    {
        // Reads outside the range give 0, so a truncated header shows up as zero fields that the
        // checks in parseHeaders reject.
        return has(o, 2) ? std::uint16_t(data[o] | data[o + 1] << 8) : 0;
    }
    std::uint32_t u32(std::uint64_t o) const
    {
        return has(o, 4) ? std::uint32_t(data[o] | data[o + 1] << 8 | data[o + 2] << 16 |
                                         std::uint32_t(data[o + 3]) << 24)
                         : 0;
    }
    // Each half is checked on its own; if only the high half is out of range, the result is just
    // the low half.
    std::uint64_t u64(std::uint64_t o) const { return u32(o) | std::uint64_t(u32(o + 4)) << 32; }
    // Stops at a NUL, the end of the range or 512 characters, so a name with no terminator is cut
    // short rather than read past the range.
    std::string cstring(std::uint64_t o) const
    {
        std::string s;
        while (o < size && data[o] && s.size() < 512)
            s += char(data[o++]);
        return s;
    }
};

// The fields of one 40-byte section-table entry that the loader uses.
struct Section
{
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawOffset;
    std::uint32_t rawSize;
    std::uint32_t characteristics;
};

// The parts of a PE32+ header the loader uses.
struct PeHeaders
{
    std::uint32_t ntOffset = 0;
    std::uint16_t machine = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    // Data directory entries by index: 1 is read as the import table and 2 as the resource table
    // below; a missing entry stays 0.
    std::uint32_t dirRva[16] = {};
    std::uint32_t dirSize[16] = {};
    std::vector<Section> sections;
};

constexpr DWORD kBadImage = ERROR_BAD_EXE_FORMAT;

// 0 when the bytes hold an x64 PE32+ image, else the system error code.
DWORD parseHeaders(const Bytes& b, PeHeaders& h)
{
    if (b.size < 64 || b.data[0] != 'M' || b.data[1] != 'Z')
        return kBadImage;
    // The offset of the "PE" signature is the 32-bit value at 0x3C.
    h.ntOffset = b.u32(0x3C);
    if (!b.has(h.ntOffset, 24) || std::memcmp(b.data + h.ntOffset, "PE\0\0", 4) != 0)
        return kBadImage;
    h.machine = b.u16(h.ntOffset + 4);
    const std::uint16_t sectionCount = b.u16(h.ntOffset + 6);
    const std::uint16_t optionalSize = b.u16(h.ntOffset + 20);
    const std::uint64_t opt = h.ntOffset + 24;
    // Requires the x64 machine value and the PE32+ optional-header magic. The optional header must
    // reach at least 112 bytes, so that the directory count at opt+108 exists, and must lie wholly
    // in the file.
    if (h.machine != 0x8664 || b.u16(opt) != 0x20B || optionalSize < 112 || !b.has(opt, optionalSize))
        return kBadImage;
    h.sizeOfImage = b.u32(opt + 56);
    h.sizeOfHeaders = b.u32(opt + 60);
    // Directories are read up to the stated count, at most 16, and only those that fit in the
    // optional header: optionalSize 240 holds (240 - 112) / 8 = 16.
    const std::uint32_t dirCount = std::min<std::uint32_t>(b.u32(opt + 108), 16);
    for (std::uint32_t i = 0; i < dirCount && 112 + 8 * (i + 1) <= optionalSize; ++i) {
        h.dirRva[i] = b.u32(opt + 112 + 8 * i);
        h.dirSize[i] = b.u32(opt + 116 + 8 * i);
    }
    // The mapped headers hold the section table: code that walks a loaded
    // module reads them there.
    const std::uint64_t table = opt + optionalSize;
    // The section table must fit in the file and end inside SizeOfHeaders, and SizeOfImage is
    // limited to 1 GiB, which bounds the mmap in loadImage.
    if (!b.has(table, std::uint64_t(sectionCount) * 40) || h.sizeOfImage == 0 || h.sizeOfImage > (1u << 30) ||
        h.sizeOfHeaders > h.sizeOfImage || table + std::uint64_t(sectionCount) * 40 > h.sizeOfHeaders)
        return kBadImage;
    // Sections follow the headers and each other without overlap, as the
    // system's loader requires: mapping them then costs no more than the
    // image's pages, and the mapped headers stay as the file has them.
    std::uint64_t previousEnd = (std::uint64_t(h.sizeOfHeaders) + kPage - 1) & ~std::uint64_t(kPage - 1);
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        const std::uint64_t s = table + 40 * i;
        Section sec{b.u32(s + 12), b.u32(s + 8), b.u32(s + 20), b.u32(s + 16), b.u32(s + 36)};
        // A section's extent uses the larger of its virtual and raw sizes, so neither its file
        // bytes nor its zero-filled tail can pass SizeOfImage.
        const std::uint64_t end = std::uint64_t(sec.virtualAddress) + std::max(sec.virtualSize, sec.rawSize);
        if (end > h.sizeOfImage || sec.virtualAddress < previousEnd || !b.has(sec.rawOffset, sec.rawSize))
            return kBadImage;
        // The next section must start on a page after this one ends, so no page is shared by two
        // sections and protectSections gives each page one owner.
        previousEnd = (end + kPage - 1) & ~std::uint64_t(kPage - 1);
        h.sections.push_back(sec);
    }
    return 0;
}

// File offset of an RVA, for reading an image that is not mapped.
bool fileOffset(const PeHeaders& h, std::uint32_t rva, std::uint64_t& offset)
{
    // Only the raw part of a section has file bytes: an RVA in its zero-filled tail beyond rawSize
    // has no file offset and gives false.
    for (const Section& s : h.sections) {
        if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize) {
            offset = std::uint64_t(s.rawOffset) + (rva - s.virtualAddress);
            return true;
        }
    }
    return false;
}

// The export directory of a mapped image, every table inside it: linkers
// write them there, and a count past it is no table.
struct ExportTables
{
    std::uint32_t ordinalBase = 0, functions = 0, names = 0;
    std::uint32_t functionTable = 0, nameTable = 0, ordinalTable = 0;
};

// Reads the mapped image itself, from the headers loadImage copied in, not the file. It needs at
// least one directory entry and an export directory of at least 40 bytes inside the image.
bool exportTables(const Bytes& img, ExportTables& e)
{
    const std::uint64_t opt = std::uint64_t(img.u32(0x3C)) + 24;
    if (img.u16(opt) != 0x20B || img.u32(opt + 108) < 1)
        return false;
    const std::uint32_t dir = img.u32(opt + 112), size = img.u32(opt + 116);
    if (!dir || size < 40 || !img.has(dir, size))
        return false;
    auto inside = [&](std::uint32_t rva, std::uint64_t bytes) {
        // Overflow-free check that [rva, rva + bytes) lies inside the export directory.
        return rva >= dir && rva - dir <= size && bytes <= size - (rva - dir);
    };
    e.ordinalBase = img.u32(dir + 16);
    e.functions = img.u32(dir + 20);
    e.names = img.u32(dir + 24);
    e.functionTable = img.u32(dir + 28);
    e.nameTable = img.u32(dir + 32);
    e.ordinalTable = img.u32(dir + 36);
    return inside(e.functionTable, 4ull * e.functions) && inside(e.nameTable, 4ull * e.names) &&
           inside(e.ordinalTable, 2ull * e.names);
}

// Outside the -1, 0 and 1 of an ordinary comparison, so callers can tell it apart.
constexpr int kNameOutside = 2;

// strcmp of the image's name at rva with name, in place; kNameOutside when
// the image's name runs off the image.
int compareName(const Bytes& img, std::uint64_t rva, const char* name)
{
    for (std::uint64_t i = 0; img.has(rva + i, 1); ++i) {
        const auto a = img.data[rva + i], b = static_cast<unsigned char>(name[i]);
        if (a != b)
            return a < b ? -1 : 1;
        if (!a)
            return 0;
    }
    return kNameOutside;
}

// The bytes of a regular file; 0, missing when there is no such file, or the
// code Windows gives for what cannot be read as a file (a folder: 5).
DWORD readFile(const std::string& path, std::vector<std::uint8_t>& out, DWORD missing)
{
    // Non-blocking, so that opening a pipe cannot hang the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // ENOENT and ENOTDIR give the caller's missing code; any other open failure gives
    // ERROR_ACCESS_DENIED.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? missing : DWORD(ERROR_ACCESS_DENIED);
    struct stat st;
    DWORD err = 0;
    // Anything but a regular file, a folder included, gives ERROR_ACCESS_DENIED.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = ERROR_ACCESS_DENIED;
    } else {
        try {
            // A size too big to allocate gives ERROR_NOT_ENOUGH_MEMORY instead of throwing out of
            // the call.
            out.resize(std::size_t(st.st_size));
        } catch (const std::bad_alloc&) {
            err = ERROR_NOT_ENOUGH_MEMORY;
        }
        std::size_t done = 0;
        // Reading repeats after EINTR and stops at end of file or on a read error; out is then cut
        // to the bytes read.
        while (!err && done < out.size()) {
            const ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        out.resize(done);
    }
    close(fd);
    return err;
}

// One loaded image: a system header page or a mapped file.
struct Module
{
    std::string path; // empty for system modules
    std::string baseName;
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    // The first load counts as one reference; later lookups through LoadLibraryExW and
    // GetModuleHandleExW add to it.
    int refs = 1;
    bool system = false;
    // The dlopen handle of the shared object beside the image, or null.
    void* companion = nullptr;
    // Where that shared object is loaded, used to match addresses in its code to this module.
    const void* companionBase = nullptr;
    // Kept in step with every mprotect, so VirtualProtect can report a page's old protection
    // without reading /proc.
    std::vector<int> pageProtection; // PROT_* of each page
};

struct Registry
{
    Registry()
    {
        // Each listed name gets an empty export table; having a table is what lets
        // loadSystemModule accept a name.
        for (const char* dll :
             {"kernel32.dll", "user32.dll", "gdi32.dll", "wininet.dll", "ws2_32.dll", "urlmon.dll",
              "ole32.dll", "oleaut32.dll", "dbghelp.dll", "winmm.dll", "avrt.dll", "psapi.dll"})
            systemExports[dll];
    }
    std::recursive_mutex mutex;
    // An ordered map, so each DLL's names iterate alphabetically, which systemExport's ordinals
    // rely on.
    std::map<std::string, std::map<std::string, FARPROC>> systemExports; // lower-case dll -> name -> function
    // K32EnumProcessModules reports modules in this order.
    std::vector<std::unique_ptr<Module>> modules;                        // load order

    Module* byBase(const void* base)
    {
        for (auto& m : modules) {
            if (m->base == base)
                return m.get();
        }
        return nullptr;
    }
    // A bare name without a dot gets ".dll" added, so "KERNEL32" finds "kernel32.dll". A path
    // matches only the stored path exactly, with its case.
    Module* byName(const std::string& name)
    {
        const std::string want = lower(name);
        const std::string wantDll = want.find('.') == std::string::npos ? want + ".dll" : want;
        for (auto& m : modules) {
            if (lower(m->baseName) == wantDll || (!m->path.empty() && m->path == name))
                return m.get();
        }
        return nullptr;
    }
    // First by the mapped image's range; then, for an address in a companion's code, by matching
    // the shared object's load base that dladdr reports.
    Module* containing(const void* address)
    {
        const auto* a = static_cast<const std::uint8_t*>(address);
        for (auto& m : modules) {
            if (a >= m->base && a < m->base + m->size)
                return m.get();
        }
        Dl_info info{};
        if (dladdr(address, &info) && info.dli_fbase) {
            for (auto& m : modules) {
                if (m->companionBase == info.dli_fbase)
                    return m.get();
            }
        }
        return nullptr;
    }
};

Registry& reg()
{
    // Allocated once and never deleted, so it stays usable by code that runs during static
    // destruction.
    static Registry* r = new Registry;
    return *r;
}

std::uint8_t* mapPages(std::size_t size)
{
    // Anonymous pages come zero-filled and read-write; null when the mapping fails.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// A system module is a one-page image of headers only: its handle points at
// real "MZ" and "PE" bytes, its functions are the stand-in's own.
Module* loadSystemModule(const std::string& dll)
{
    Registry& r = reg();
    if (!r.systemExports.count(lower(dll)))
        return nullptr;
    auto m = std::make_unique<Module>();
    m->baseName = lower(dll);
    m->system = true;
    m->size = kPage;
    m->base = mapPages(kPage);
    if (!m->base)
        return nullptr;
    std::uint8_t* b = m->base;
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3C] = 0x40;
    std::memcpy(b + 0x40, "PE\0\0", 4);
    b[0x44] = 0x64;
    b[0x45] = 0x86;
    // The headers are just enough for parseHeaders-style readers: an empty directory count, so
    // exportTables fails and GetProcAddress answers from systemExport.
    b[0x54] = 0xF0; // optional header size
    b[0x58] = 0x0B;
    b[0x59] = 0x02;
    // The second byte of SizeOfImage at opt+56 makes it 0x1000.
    b[0x58 + 57] = 0x10; // SizeOfImage 0x1000
    mprotect(b, kPage, PROT_READ);
    m->pageProtection.assign(1, PROT_READ);
    // Published upper-cased with no code base: "kernel32.dll" shows as "KERNEL32.DLL".
    std::string shown = m->baseName;
    for (char& c : shown)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    kelm::win32::internal::publishModule(reinterpret_cast<std::uintptr_t>(b), kPage, nullptr, shown.c_str());
    r.modules.push_back(std::move(m));
    return r.modules.back().get();
}

// Ordinals of a system module follow the alphabetical order of its names.
FARPROC systemExport(const std::string& dll, const char* name, bool byOrdinal, std::uint16_t ordinal)
{
    auto it = reg().systemExports.find(lower(dll));
    if (it == reg().systemExports.end())
        return nullptr;
    if (!byOrdinal) {
        auto f = it->second.find(name);
        return f == it->second.end() ? nullptr : f->second;
    }
    if (ordinal == 0 || ordinal > it->second.size())
        return nullptr;
    return std::next(it->second.begin(), ordinal - 1)->second;
}

int protFromPage(DWORD p)
{
    // A negative result means an unrecognised protection value, which VirtualProtect rejects.
    return kelm::win32::posixProtection(p);
}

// Read plus execute gives PAGE_EXECUTE_READ; write alone reports as PAGE_READWRITE; no bits give
// PAGE_NOACCESS.
DWORD pageFromProt(int prot)
{
    const bool r = prot & PROT_READ, w = prot & PROT_WRITE, x = prot & PROT_EXEC;
    if (x)
        return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    return w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS;
}

// The protection of memory outside the mapped images, from the kernel's map.
int currentProtection(std::uintptr_t address)
{
    // Scans for the line whose range holds the address; -1 when no line does or the file cannot be
    // opened. The "e" mode opens the file close-on-exec.
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return -1;
    char line[512];
    int prot = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3 && address >= lo && address < hi) {
            prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                   (perms[2] == 'x' ? PROT_EXEC : 0);
            break;
        }
    }
    std::fclose(f);
    return prot;
}

// Binds every import slot of a mapped image; 0 or the system error code.
DWORD bindImports(Module& m, const PeHeaders& h)
{
    if (!h.dirRva[1] || !h.dirSize[1])
        return 0;
    const Bytes img{m.base, m.size};
    // The importing path up to and including its last '/'.
    const std::string folder = m.path.substr(0, m.path.find_last_of('/') + 1);
    for (std::uint64_t d = h.dirRva[1]; img.has(d, 20) && img.u32(d + 12); d += 20) {
        if (!img.has(img.u32(d + 12), 1))
            return kBadImage;
        const std::string dll = img.cstring(img.u32(d + 12));
        Module* target = reg().byName(dll);
        if (!target)
            target = loadSystemModule(dll);
        if (!target) {
            const std::wstring beside = kelm::win32::fromUtf8(folder + dll);
            HMODULE h2 = LoadLibraryExW(beside.c_str(), nullptr, 0);
            target = h2 ? reg().byBase(h2) : nullptr;
        }
        if (!target)
            return ERROR_MOD_NOT_FOUND;
        // The lookup table falls back to the slot table when its RVA is zero.
        const std::uint32_t lookup = img.u32(d) ? img.u32(d) : img.u32(d + 16);
        const std::uint32_t slots = img.u32(d + 16);
        for (std::uint64_t i = 0;; ++i) {
            // A table that leaves the image is a bad image, not an empty list.
            if (!img.has(lookup + 8 * i, 8))
                return kBadImage;
            const std::uint64_t entry = img.u64(lookup + 8 * i);
            if (!entry)
                break;
            if (!img.has(slots + 8 * i, 8))
                return kBadImage;
            FARPROC f = nullptr;
            // Bit 63 marks an import by ordinal, held in the low 16 bits; otherwise the low 31
            // bits are the RVA of a 2-byte hint followed by the name.
            if (entry & (1ull << 63)) {
                const auto ordinal = std::uint16_t(entry & 0xFFFF);
                f = GetProcAddress(reinterpret_cast<HMODULE>(target->base),
                                   reinterpret_cast<LPCSTR>(std::uintptr_t(ordinal)));
                if (!f)
                    return ERROR_INVALID_ORDINAL;
            } else {
                if (!img.has((entry & 0x7FFFFFFF) + 2, 1))
                    return kBadImage;
                const std::string name = img.cstring((entry & 0x7FFFFFFF) + 2);
                f = GetProcAddress(reinterpret_cast<HMODULE>(target->base), name.c_str());
                if (!f)
                    return ERROR_PROC_NOT_FOUND;
            }
            // Slots are written while every page is still read-write; protectSections runs only
            // after binding.
            std::memcpy(m.base + slots + 8 * i, &f, 8);
        }
    }
    return 0;
}

// Pages take their section's protection; headers and the rest are read-only,
// so import slots in a read-only section fault when written unprotected.
void protectSections(Module& m, const PeHeaders& h)
{
    m.pageProtection.assign(m.size / kPage, PROT_READ);
    for (const Section& s : h.sections) {
        int prot = PROT_READ;
        if (s.characteristics & 0x80000000u)
            prot |= PROT_WRITE;
        const std::size_t first = s.virtualAddress / kPage;
        // The last page is rounded up, so a section's partial last page takes its protection.
        const std::size_t last =
            (std::uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize) + kPage - 1) / kPage;
        for (std::size_t p = first; p < last && p < m.pageProtection.size(); ++p)
            m.pageProtection[p] = prot;
    }
    // One call per run of pages alike.
    const std::size_t pages = m.pageProtection.size();
    // One mprotect per run of equal pages: R, R, RW, RW, R takes three calls.
    for (std::size_t p = 0, q = 0; p < pages; p = q) {
        while (q < pages && m.pageProtection[q] == m.pageProtection[p])
            ++q;
        mprotect(m.base + p * kPage, (q - p) * kPage, m.pageProtection[p]);
    }
}

void unmap(Module& m)
{
    // The snapshot is retracted before the pages go, so fault-time lookups stop naming the range
    // before it is unmapped.
    if (m.base) {
        kelm::win32::internal::retractModule(reinterpret_cast<std::uintptr_t>(m.base));
        kelm::win32::noteImageRange(m.base, m.size, false);
        munmap(m.base, m.size);
    }
}

// The whole file is read and checked, then headers and sections are copied into fresh zeroed
// pages; bytes past each section's raw data stay zero.
HMODULE loadImage(const std::string& path)
{
    Registry& r = reg();
    std::vector<std::uint8_t> file;
    if (DWORD err = readFile(path, file, ERROR_MOD_NOT_FOUND)) {
        SetLastError(err);
        return nullptr;
    }
    const Bytes b{file.data(), file.size()};
    PeHeaders h;
    if (DWORD err = parseHeaders(b, h)) {
        SetLastError(err);
        return nullptr;
    }
    auto m = std::make_unique<Module>();
    m->path = path;
    m->baseName = baseNameOf(path);
    m->size = (std::size_t(h.sizeOfImage) + kPage - 1) & ~(kPage - 1);
    m->base = mapPages(m->size);
    if (!m->base) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    kelm::win32::noteImageRange(m->base, m->size, true);
    // Headers are copied up to SizeOfHeaders, or the whole file when it is shorter.
    std::memcpy(m->base, file.data(), std::min<std::size_t>(h.sizeOfHeaders, file.size()));
    for (const Section& s : h.sections)
        std::memcpy(m->base + s.virtualAddress, file.data() + s.rawOffset,
                    std::min(s.rawSize, std::max(s.virtualSize, s.rawSize)));
    Module* raw = m.get();
    // The module joins the registry before binding, so a cyclic import that comes back to this
    // path finds it by byName instead of loading it again.
    r.modules.push_back(std::move(m));
    // A bind failure removes the module again and keeps the bind error as the last error.
    if (DWORD err = bindImports(*raw, h)) {
        unmap(*raw);
        r.modules.erase(
            std::find_if(r.modules.begin(), r.modules.end(), [&](auto& p) { return p.get() == raw; }));
        SetLastError(err);
        return nullptr;
    }
    protectSections(*raw, h);
    // Published first with no code base; published again below once the shared object's base is
    // known.
    kelm::win32::internal::publishModule(reinterpret_cast<std::uintptr_t>(raw->base), raw->size, nullptr,
                                         raw->baseName.c_str());
    // The module's code: a shared object beside the image, named after it.
    const std::string companion = path + ".so";
    if (access(companion.c_str(), F_OK) == 0) {
        raw->companion = dlopen(companion.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (raw->companion) {
            link_map* lm = nullptr;
            if (dlinfo(raw->companion, RTLD_DI_LINKMAP, &lm) == 0 && lm) {
                Dl_info info{};
                // The address of the shared object's dynamic section lies inside it, so dladdr
                // gives that object's load base.
                if (dladdr(reinterpret_cast<void*>(lm->l_ld), &info))
                    raw->companionBase = info.dli_fbase;
            }
            kelm::win32::internal::publishModule(reinterpret_cast<std::uintptr_t>(raw->base), raw->size,
                                                 raw->companionBase, raw->baseName.c_str());
            using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);
            if (auto entry = reinterpret_cast<DllMainFn>(dlsym(raw->companion, "DllMain"))) {
                // DllMain gets the image base as its instance handle; FALSE unloads the shared
                // object, removes the module and fails with the code noted below.
                if (!entry(reinterpret_cast<HINSTANCE>(raw->base), DLL_PROCESS_ATTACH, nullptr)) {
                    dlclose(raw->companion);
                    unmap(*raw);
                    r.modules.erase(std::find_if(r.modules.begin(), r.modules.end(),
                                                 [&](auto& p) { return p.get() == raw; }));
                    SetLastError(1114); // ERROR_DLL_INIT_FAILED
                    return nullptr;
                }
            }
        }
    }
    return reinterpret_cast<HMODULE>(raw->base);
}

// One spelling per file, so that loading it again finds the same module.
std::string absolutePath(const std::string& path)
{
    std::string full = path;
    char cwd[4096];
    if ((path.empty() || path[0] != '/') && getcwd(cwd, sizeof cwd))
        full = std::string(cwd) + "/" + path;
    return std::filesystem::path(full).lexically_normal().string();
}

bool isBareName(const std::string& name)
{
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Makes sure kernel32.dll is in the registry before the first lookup that needs it.
struct Bootstrap
{
    Bootstrap()
    {
        std::lock_guard<std::recursive_mutex> lock(reg().mutex);
        if (!reg().byName("kernel32.dll"))
            loadSystemModule("kernel32.dll");
    }
};

void ensureBootstrapped()
{
    // A function-local static, so the constructor runs once even with threads racing here.
    static Bootstrap once;
}

} // namespace

namespace kelm::win32 {

// A second registration of a name replaces the first. A DLL outside the constructor's list gets a
// table here, which makes it loadable as a system module.
void registerSystemExport(const char* dll, const char* name, FARPROC function)
{
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    reg().systemExports[lower(dll)][name] = function;
}

} // namespace kelm::win32

// The file handle and flags are ignored. Backslashes become slashes first, so "dir\\x.dll" counts
// as a path.
HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD)
{
    ensureBootstrapped();
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = kelm::win32::toUtf8(fileName);
    std::replace(name.begin(), name.end(), '\\', '/');
    // Bare names are never searched for on disk: only the registry and the system export tables
    // can answer them.
    Module* m = isBareName(name) ? reg().byName(name) : reg().byName(absolutePath(name));
    if (!m && isBareName(name))
        m = loadSystemModule(name.find('.') == std::string::npos ? name + ".dll" : name);
    // Finding an existing module adds a reference; a new load starts at one.
    if (m) {
        ++m->refs;
        return reinterpret_cast<HMODULE>(m->base);
    }
    if (isBareName(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return loadImage(absolutePath(name));
}

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    return LoadLibraryExW(fileName, nullptr, 0);
}

// Drops one reference; the image is removed only at zero. System modules are never removed.
BOOL WINAPI FreeLibrary(HMODULE module)
{
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    Module* m = reg().byBase(module);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--m->refs > 0 || m->system)
        return TRUE;
    // The companion stays loaded: code of it may still be on a stack or in a
    // patched slot, and unloading it buys nothing in a test process.
    unmap(*m);
    auto& list = reg().modules;
    list.erase(std::find_if(list.begin(), list.end(), [&](auto& p) { return p.get() == m; }));
    return TRUE;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName)
{
    ensureBootstrapped();
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    // A null name fails here rather than naming any module.
    if (!moduleName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string name = kelm::win32::toUtf8(moduleName);
    std::replace(name.begin(), name.end(), '\\', '/');
    // No reference is added.
    Module* m = reg().byName(isBareName(name) ? name : absolutePath(name));
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(m->base);
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module)
{
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    const bool fromAddress = flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    std::uintptr_t handle = 0;
    // Exception handlers ask this: answered from the snapshot, without the
    // registry's lock.
    if (fromAddress && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        if (!kelm::win32::internal::moduleAt(moduleNameOrAddress, &handle, nullptr)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        *module = reinterpret_cast<HMODULE>(handle);
        return TRUE;
    }
    ensureBootstrapped();
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    Module* m = nullptr;
    if (fromAddress)
        m = reg().containing(moduleNameOrAddress);
    else if (HMODULE h = GetModuleHandleW(moduleNameOrAddress))
        m = reg().byBase(h);
    // A shared object of the process: not ours to count references of.
    if (!m && fromAddress && kelm::win32::internal::moduleAt(moduleNameOrAddress, &handle, nullptr)) {
        *module = reinterpret_cast<HMODULE>(handle);
        return TRUE;
    }
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The handle's reference is added only when the caller did not ask to leave the count
    // unchanged.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
        ++m->refs;
    *module = reinterpret_cast<HMODULE>(m->base);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    Module* m = reg().byBase(module);
    if (!m || !name) {
        SetLastError(m ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A value below 0x10000 is an ordinal, not a pointer to a name.
    const bool byOrdinal = (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
    const auto ordinal = std::uint16_t(reinterpret_cast<std::uintptr_t>(name));
    if (m->system) {
        FARPROC f = systemExport(m->baseName, name, byOrdinal, ordinal);
        if (!f)
            SetLastError(byOrdinal ? ERROR_INVALID_ORDINAL : ERROR_PROC_NOT_FOUND);
        return f;
    }
    // The image's export table says whether the name exists; the code behind
    // it is the companion's symbol of that name.
    const Bytes img{m->base, m->size};
    ExportTables e;
    if (exportTables(img, e)) {
        std::int64_t index = -1;
        std::uint32_t nameRva = 0;
        // Ordinal minus the ordinal base gives the function index: base 1 and ordinal 2 give index
        // 1. The name table is then searched for an entry pointing at that index, so the companion
        // can be asked for it by name.
        if (byOrdinal) {
            if (ordinal >= e.ordinalBase && ordinal - e.ordinalBase < e.functions)
                index = ordinal - e.ordinalBase;
            for (std::uint32_t i = 0; index >= 0 && i < e.names; ++i) {
                if (img.u16(e.ordinalTable + 2 * i) == index) {
                    nameRva = img.u32(e.nameTable + 4 * i);
                    break;
                }
            }
        } else {
            // The names are sorted, as the format requires: a binary search, so
            // that a miss ends after a few comparisons whatever the count.
            std::uint32_t low = 0, high = e.names;
            while (low < high) {
                const std::uint32_t mid = low + (high - low) / 2;
                const int order = compareName(img, img.u32(e.nameTable + 4 * mid), name);
                // A name that runs off the image ends the search as a miss.
                if (order == kNameOutside)
                    break;
                if (order == 0) {
                    index = img.u16(e.ordinalTable + 2 * mid);
                    nameRva = img.u32(e.nameTable + 4 * mid);
                    break;
                }
                // A negative order means the image's name sorts before the wanted one, so the
                // answer lies above mid.
                if (order < 0)
                    low = mid + 1;
                else
                    high = mid;
            }
        }
        if (index >= 0 && index < e.functions) {
            // The companion's symbol of the export's name comes first; an export with no name, or
            // a missing symbol, falls back to the function table's address inside the mapped
            // image.
            if (m->companion && nameRva) {
                const std::string exportName = byOrdinal ? img.cstring(nameRva) : std::string(name);
                if (void* code = dlsym(m->companion, exportName.c_str()))
                    return reinterpret_cast<FARPROC>(code);
            }
            const std::uint32_t rva = img.u32(e.functionTable + 4 * index);
            if (rva && img.has(rva, 1))
                return reinterpret_cast<FARPROC>(m->base + rva);
        }
    }
    SetLastError(byOrdinal ? ERROR_INVALID_ORDINAL : ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    Module* m = reg().byBase(module);
    if (!m || !fileName || size == 0) {
        SetLastError(m ? ERROR_INSUFFICIENT_BUFFER : ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // System modules report a path under "C:/Windows/System32/" with their lower-case name.
    const std::wstring name =
        kelm::win32::fromUtf8(m->path.empty() ? "C:/Windows/System32/" + m->baseName : m->path);
    // Copies at most size - 1 characters and always terminates: size 5 and a 10-character name
    // give 4 characters, a return of 4 and ERROR_INSUFFICIENT_BUFFER.
    const std::size_t n = std::min<std::size_t>(name.size(), size - 1);
    std::wmemcpy(fileName, name.data(), n);
    fileName[n] = 0;
    if (n < name.size())
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return DWORD(n);
}

BOOL WINAPI K32EnumProcessModules(HANDLE, HMODULE* modules, DWORD bytes, LPDWORD needed)
{
    ensureBootstrapped();
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    const auto& list = reg().modules;
    // needed always reports the whole list, and TRUE is returned even when the buffer holds fewer:
    // 3 modules in 16 bytes copies 2 handles and reports 24.
    if (needed)
        *needed = DWORD(list.size() * sizeof(HMODULE));
    const std::size_t room = modules ? bytes / sizeof(HMODULE) : 0;
    // Only registry modules are listed, not the process's shared objects.
    for (std::size_t i = 0; i < list.size() && i < room; ++i)
        modules[i] = reinterpret_cast<HMODULE>(list[i]->base);
    return TRUE;
}

// Read from the snapshot without locking or allocating: exception handlers
// name the module of a fault with it.
DWORD WINAPI K32GetModuleBaseNameW(HANDLE, HMODULE module, LPWSTR baseName, DWORD size)
{
    char name[kelm::win32::internal::kModuleNameBytes];
    // An unknown handle is reported before the buffer is checked.
    if (!kelm::win32::internal::moduleName(reinterpret_cast<std::uintptr_t>(module), name)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!baseName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // UTF-8 to code points; a broken sequence gives U+FFFD.
    DWORD n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p && n + 1 < size;) {
        std::uint32_t c = *p++;
        // The lead byte sets the number of continuation bytes. The mask 0x3F >> more keeps its
        // payload bits: 0x1F, 0x0F or 0x07.
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // A stray continuation byte gives U+FFFD.
        if (c >= 0x80 && c < 0xC0)
            c = 0xFFFD;
        else if (more)
            c &= 0x3Fu >> more;
        for (; more > 0; --more) {
            // A missing continuation byte gives U+FFFD and is not consumed, so it is decoded as
            // the next lead byte.
            if ((*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            // "é" is C3 A9: (0xC3 & 0x1F) = 3, then (3 << 6) | 0x29 = 0xE9.
            c = (c << 6) | (*p++ & 0x3F);
        }
        // wchar_t is 32 bits on Linux, so a code point above U+FFFF takes one unit.
        baseName[n++] = wchar_t(c);
    }
    baseName[n] = 0;
    // Units written, without the terminator; the name is cut at size - 1 units.
    return n;
}

PVOID WINAPI RtlPcToFileHeader(PVOID pcValue, PVOID* baseOfImage)
{
    std::uintptr_t base = 0;
    if (!baseOfImage)
        return nullptr;
    *baseOfImage =
        kelm::win32::internal::moduleAt(pcValue, nullptr, &base) ? reinterpret_cast<PVOID>(base) : nullptr;
    return *baseOfImage;
}

BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect)
{
    std::lock_guard<std::recursive_mutex> lock(reg().mutex);
    const int prot = protFromPage(newProtect);
    if (!address || size == 0 || !oldProtect || prot < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first = a & ~(kPage - 1);
    // The range is widened to whole pages: address 0x1234 and size 0x10 give 0x1000 to 0x2000.
    const std::uintptr_t end = (a + size + kPage - 1) & ~(kPage - 1);
    Module* m = reg().containing(address);
    // A range wholly inside one image updates pageProtection; the old value reported is that of
    // the range's first page only.
    if (m && m->base && reinterpret_cast<std::uint8_t*>(end) <= m->base + m->size &&
        reinterpret_cast<std::uint8_t*>(first) >= m->base) {
        const std::size_t p0 = (first - reinterpret_cast<std::uintptr_t>(m->base)) / kPage;
        if (mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        *oldProtect = pageFromProt(m->pageProtection[p0]);
        for (std::size_t p = p0; p < p0 + (end - first) / kPage; ++p)
            m->pageProtection[p] = prot;
        return TRUE;
    }
    // Any other range, including one only partly inside an image, takes its old protection from
    // /proc/self/maps for its first page.
    const int old = currentProtection(first);
    if (old < 0 || mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    *oldProtect = pageFromProt(old);
    return TRUE;
}

namespace {

// Three levels: type, then the first name, then the first language.
bool findResource(const Bytes& b, const PeHeaders& h, std::uint16_t typeId, const std::string& typeName,
                  std::uint64_t& data, std::uint32_t& size)
{
    std::uint64_t root = 0;
    if (!h.dirRva[2] || !fileOffset(h, h.dirRva[2], root))
        return false;
    auto nameAt = [&](std::uint32_t offset) {
        std::string s;
        const std::uint16_t length = b.u16(root + offset);
        // A name is a length-prefixed UTF-16 string; each unit is narrowed to char before
        // comparing.
        for (std::uint16_t i = 0; i < length; ++i)
            s += char(b.u16(root + offset + 2 + 2 * i));
        return s;
    };
    auto entry = [&](std::uint64_t dir, bool any, std::uint32_t& target) {
        const std::uint32_t count = std::uint32_t(b.u16(dir + 12)) + b.u16(dir + 14);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t e = dir + 16 + 8 * i;
            if (!b.has(e, 8))
                return false;
            const std::uint32_t id = b.u32(e);
            const bool named = id & 0x80000000u;
            // The type level matches typeId, or typeName when that is set; the name and language
            // levels take the first entry.
            if (any ||
                (typeName.empty() ? !named && id == typeId : named && nameAt(id & 0x7FFFFFFF) == typeName)) {
                target = b.u32(e + 4);
                return true;
            }
        }
        return false;
    };
    std::uint32_t t = 0, n = 0, l = 0;
    if (!entry(root, false, t) || !(t & 0x80000000u) || !entry(root + (t & 0x7FFFFFFF), true, n) ||
        !(n & 0x80000000u) || !entry(root + (n & 0x7FFFFFFF), true, l) || (l & 0x80000000u))
        return false;
    const std::uint64_t leaf = root + l;
    size = b.u32(leaf + 4);
    // The leaf's data RVA is turned into a file offset, and the data must lie inside the file.
    return b.has(leaf, 16) && fileOffset(h, b.u32(leaf), data) && b.has(data, size);
}

} // namespace

namespace kelm::win32::internal {

DWORD readResource(const std::string& path, std::uint16_t typeId, const std::string& typeName,
                   std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> file;
    if (DWORD err = readFile(path, file, ERROR_FILE_NOT_FOUND))
        return err;
    const Bytes b{file.data(), file.size()};
    PeHeaders h;
    std::uint64_t at = 0;
    std::uint32_t size = 0;
    // Bad headers and a missing resource both give ERROR_RESOURCE_TYPE_NOT_FOUND.
    if (parseHeaders(b, h) != 0 || !findResource(b, h, typeId, typeName, at, size))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    data.assign(file.begin() + at, file.begin() + at + size);
    return 0;
}

} // namespace kelm::win32::internal

namespace {

// The VS_VERSIONINFO block of an image file.
bool versionBlock(LPCWSTR fileName, std::vector<std::uint8_t>& block)
{
    if (!fileName) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (DWORD err =
            kelm::win32::internal::readResource(kelm::win32::toUtf8(fileName), 16, std::string(), block)) {
        SetLastError(err);
        return false;
    }
    // 92 bytes is the key and padding (40 bytes, as in VerQueryValueW) plus the 52-byte
    // VS_FIXEDFILEINFO.
    if (block.size() < 92) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle)
{
    if (handle)
        *handle = 0;
    std::vector<std::uint8_t> block;
    // 0 on failure, with the last error set by versionBlock.
    return versionBlock(fileName, block) ? DWORD(block.size()) : 0;
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data)
{
    std::vector<std::uint8_t> block;
    if (!data || !versionBlock(fileName, block))
        return FALSE;
    // The file is read again here; at most length bytes are copied.
    std::memcpy(data, block.data(), std::min<std::size_t>(length, block.size()));
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length)
{
    // The root block only: the fixed file information after the key
    // "VS_VERSION_INFO" (UTF-16, 16 units with its zero) and padding.
    if (!block || !subBlock || !buffer || std::wcscmp(subBlock, L"\\") != 0)
        return FALSE;
    const auto* b = static_cast<const std::uint8_t*>(block);
    // The block's own length field, its first 16 bits, bounds the reads.
    const Bytes bytes{b, std::size_t(b[0] | b[1] << 8)};
    const std::uint16_t valueLength = bytes.u16(2);
    // 6 bytes of lengths and type, plus 32 bytes of key, rounded up to 4: 40.
    const std::uint64_t value = (6 + 32 + 3) & ~3u;
    // The value must be long enough, lie inside the block and start with the fixed information's
    // signature.
    if (valueLength < sizeof(VS_FIXEDFILEINFO) || !bytes.has(value, sizeof(VS_FIXEDFILEINFO)) ||
        bytes.u32(value) != 0xFEEF04BD)
        return FALSE;
    *buffer = const_cast<std::uint8_t*>(b + value);
    if (length)
        *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

KELM_WIN32_EXPORT("kernel32.dll", LoadLibraryExW);
KELM_WIN32_EXPORT("kernel32.dll", LoadLibraryW);
KELM_WIN32_EXPORT("kernel32.dll", FreeLibrary);
KELM_WIN32_EXPORT("kernel32.dll", GetModuleHandleW);
KELM_WIN32_EXPORT("kernel32.dll", GetModuleHandleExW);
KELM_WIN32_EXPORT("kernel32.dll", GetProcAddress);
KELM_WIN32_EXPORT("kernel32.dll", GetModuleFileNameW);
KELM_WIN32_EXPORT("kernel32.dll", K32EnumProcessModules);
KELM_WIN32_EXPORT("kernel32.dll", K32GetModuleBaseNameW);
KELM_WIN32_EXPORT("kernel32.dll", RtlPcToFileHeader);
KELM_WIN32_EXPORT("kernel32.dll", VirtualProtect);
KELM_WIN32_EXPORT("kernel32.dll", GetLastError);
KELM_WIN32_EXPORT("kernel32.dll", SetLastError);
KELM_WIN32_EXPORT("kernel32.dll", FormatMessageW);
KELM_WIN32_EXPORT("kernel32.dll", LocalFree);
