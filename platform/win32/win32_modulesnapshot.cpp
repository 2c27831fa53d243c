#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

// The module table as an exception handler may read it: without a lock and
// without allocating. Written under the registry's mutex; each slot carries a
// sequence count that is odd while the slot is rewritten, so a reader takes a
// slot only when the count is even and unchanged after the read. A reader
// that interrupted the writer on its own thread skips that slot.

namespace {

constexpr int kSlots = 256;
using kelm::win32::internal::kModuleNameBytes;

struct Slot
{
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uintptr_t> base{0}; // 0: free
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::uintptr_t> codeBase{0}; // the companion's mapping, 0 when none
    std::atomic<std::uintptr_t> codeEnd{0};
    std::atomic<char> name[kModuleNameBytes];
};
Slot g_slots[kSlots];

void writeSlot(Slot& slot, std::uintptr_t base, std::uintptr_t end, std::uintptr_t codeBase,
               std::uintptr_t codeEnd, const char* name)
{
    slot.sequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.base.store(base, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.codeBase.store(codeBase, std::memory_order_relaxed);
    slot.codeEnd.store(codeEnd, std::memory_order_relaxed);
    bool ended = false;
    for (int i = 0; i < kModuleNameBytes; ++i) {
        const char c = ended || i == kModuleNameBytes - 1 ? '\0' : name[i];
        ended = ended || c == '\0';
        slot.name[i].store(c, std::memory_order_relaxed);
    }
    slot.sequence.fetch_add(1, std::memory_order_release);
}

struct Found
{
    std::uintptr_t base;
    std::uintptr_t codeBase;
    std::uintptr_t codeEnd;
};

// The slot whose module matches; its handle, code base and (when name is not
// null) its name.
template <typename Match> bool findSlot(Match match, Found* found, char* name)
{
    for (Slot& slot : g_slots) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
            if (before & 1)
                continue;
            const Found f{slot.base.load(std::memory_order_relaxed),
                          slot.codeBase.load(std::memory_order_relaxed),
                          slot.codeEnd.load(std::memory_order_relaxed)};
            const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
            const bool matches = f.base && match(f.base, end, f.codeBase, f.codeEnd);
            if (matches && name) {
                for (int i = 0; i < kModuleNameBytes; ++i)
                    name[i] = slot.name[i].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) != before)
                continue;
            if (!matches)
                break;
            *found = f;
            return true;
        }
    }
    return false;
}

// The shared object (the program, our libraries, libc) holding address:
// _dl_find_object neither locks nor allocates.
bool sharedObjectAt(const void* address, std::uintptr_t* base, const char** path)
{
    dl_find_object object;
    if (_dl_find_object(const_cast<void*>(address), &object) != 0)
        return false;
    *base = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
    const char* name = object.dlfo_link_map ? object.dlfo_link_map->l_name : nullptr;
    // The program's own entry has no name.
    *path = name && *name ? name : program_invocation_name;
    return true;
}

void copyBaseName(const char* path, char* out)
{
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    int n = 0;
    for (; base[n] && n < kModuleNameBytes - 1; ++n)
        out[n] = base[n];
    out[n] = '\0';
}

} // namespace

namespace kelm::win32::internal {

void publishModule(std::uintptr_t base, std::size_t size, const void* code, const char* name)
{
    std::uintptr_t codeBase = 0, codeEnd = 0;
    dl_find_object object;
    if (code && _dl_find_object(const_cast<void*>(code), &object) == 0) {
        codeBase = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
        codeEnd = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
    }
    Slot* target = nullptr;
    for (Slot& slot : g_slots) {
        const std::uintptr_t b = slot.base.load(std::memory_order_relaxed);
        if (b == base) {
            target = &slot;
            break;
        }
        if (!b && !target)
            target = &slot;
    }
    if (target)
        writeSlot(*target, base, base + size, codeBase, codeEnd, name);
}

void retractModule(std::uintptr_t base)
{
    for (Slot& slot : g_slots) {
        if (slot.base.load(std::memory_order_relaxed) == base) {
            writeSlot(slot, 0, 0, 0, 0, "");
            return;
        }
    }
}

bool moduleAt(const void* address, std::uintptr_t* handle, std::uintptr_t* codeBase)
{
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    Found f{};
    const bool inImage = findSlot(
        [a](std::uintptr_t base, std::uintptr_t end, std::uintptr_t code, std::uintptr_t codeEnd) {
            return (a >= base && a < end) || (code && a >= code && a < codeEnd);
        },
        &f, nullptr);
    if (inImage) {
        if (handle)
            *handle = f.base;
        // The module's code lives in its companion: offsets of code count from there.
        if (codeBase)
            *codeBase = f.codeBase && a >= f.codeBase && a < f.codeEnd ? f.codeBase : f.base;
        return true;
    }
    std::uintptr_t base = 0;
    const char* path = nullptr;
    if (!sharedObjectAt(address, &base, &path))
        return false;
    if (handle)
        *handle = base;
    if (codeBase)
        *codeBase = base;
    return true;
}

bool moduleName(std::uintptr_t handle, char* name)
{
    Found f{};
    if (findSlot([handle](std::uintptr_t base, std::uintptr_t, std::uintptr_t,
                          std::uintptr_t) { return base == handle; },
                 &f, name))
        return true;
    std::uintptr_t base = 0;
    const char* path = nullptr;
    if (!handle || !sharedObjectAt(reinterpret_cast<const void*>(handle), &base, &path) || base != handle)
        return false;
    copyBaseName(path, name);
    return true;
}

} // namespace kelm::win32::internal
