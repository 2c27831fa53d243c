/*
 * Redirects chosen imports of a loaded Flash module to this library's replacements by rewriting
 * its import address table slots, and routes the requests those replacements see through the
 * program's filter. install resolves the real system functions into real() and finds each slot by
 * walking the module's import tables through a bounds-checked ImageView. It patches each slot once
 * and records the previous value, so uninstall or a failed install puts the values back newest
 * first. HookState, guarded by its mutex, holds the patches, the filter, the counters and the
 * recent URL list. inFlight and the idle condition let setRequestFilter wait until no thread is
 * still inside the old filter.
 */
#include "native/tarnax/tarnaxstate.h"

#include <QMutexLocker>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace kelm::tarnax {

HookState& state()
{
    // Allocated and never freed, so hooks running during process shutdown still find it after
    // static destructors have run.
    static HookState* s = new HookState; // lives as long as the patched slots
    return *s;
}

RealFunctions& real()
{
    // Never freed, for the same reason as state(); the hooks read these pointers on Flash's
    // threads.
    static RealFunctions* r = new RealFunctions;
    return *r;
}

FARPROC resolveSystemFunction(const wchar_t* dll, const char* name)
{
    // An already loaded copy is used first; otherwise the library is loaded and kept loaded, so
    // the returned pointer stays valid.
    HMODULE module = GetModuleHandleW(dll);
    if (!module)
        module = LoadLibraryW(dll);
    return module ? GetProcAddress(module, name) : nullptr;
}

namespace {

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A loaded image whose tables may say anything: every read is checked
// against the image's own size.
struct ImageView
{
    const quint8* base = nullptr;
    quint64 size = 0;
    quint64 nt = 0;
    // Written as length <= size - offset so that offset plus length cannot overflow: with size
    // 0x1000, has(0xFFC, 4) is true and has(0xFFD, 4) is false.
    bool has(quint64 offset, quint64 length) const { return offset <= size && length <= size - offset; }
    quint32 u32(quint64 offset) const
    {
        quint32 v = 0;
        // A read outside the image gives 0, which callers treat as an empty field.
        if (has(offset, 4))
            std::memcpy(&v, base + offset, 4);
        return v;
    }
    quint64 u64(quint64 offset) const { return u32(offset) | quint64(u32(offset + 4)) << 32; }
    // The NUL-terminated name at offset equals text; never true past the image.
    bool nameEquals(quint64 offset, const char* text, bool ignoreCase) const
    {
        // text must end in NUL, and a match needs both names to end together; e.g. with
        // ignoreCase, "WS2_32.dll" in the image matches "ws2_32.dll".
        for (quint64 i = 0; has(offset + i, 1); ++i) {
            const char c = char(base[offset + i]);
            if (ignoreCase ? asciiLower(c) != asciiLower(text[i]) : c != text[i])
                return false;
            if (!c)
                return true;
        }
        return false;
    }
};

// The headers lie in the first page, which every mapped image has; the
// rest is bounded by the size of image they give.
bool viewOf(HMODULE module, ImageView& view)
{
    constexpr quint64 kHeaderPage = 0x1000;
    view.base = reinterpret_cast<const quint8*>(module);
    // Until the header gives the image size, reads are limited to the first page.
    view.size = kHeaderPage;
    if (view.base[0] != 'M' || view.base[1] != 'Z')
        return false;
    view.nt = view.u32(0x3C);
    const quint64 opt = view.nt + 24;
    // Requires the PE signature, a PE32+ optional header (magic 0x20B) and at least two data
    // directories, so that the import directory entry exists.
    if (!view.has(view.nt, 24 + 128) || std::memcmp(view.base + view.nt, "PE\0\0", 4) != 0 ||
        (view.u32(opt) & 0xFFFF) != 0x20B || view.u32(opt + 108) < 2)
        return false;
    // Takes SizeOfImage from the header, but never less than the page already read.
    view.size = qMax<quint64>(view.u32(opt + 56), kHeaderPage);
    return true;
}

} // namespace

void** findImportSlot(HMODULE module, const char* dll, const char* function)
{
    ImageView img;
    if (!module || !viewOf(module, img))
        return nullptr;
    // These are the import directory's RVA and size; a module with either at zero is treated as
    // importing nothing.
    const quint64 directory = img.u32(img.nt + 24 + 120);
    if (!directory || !img.u32(img.nt + 24 + 124))
        return nullptr;
    // Import descriptors are 20 bytes each, and the table ends at the first one whose name field
    // is zero.
    for (quint64 d = directory; img.has(d, 20) && img.u32(d + 12); d += 20) {
        const quint32 lookup = img.u32(d);
        // Without a lookup table the names of this descriptor cannot be read, so the descriptor is
        // skipped.
        if (!lookup || !img.nameEquals(img.u32(d + 12), dll, true))
            continue;
        const quint64 table = img.u32(d + 16);
        for (quint64 i = 0; img.has(lookup + 8 * i, 8); ++i) {
            const quint64 entry = img.u64(lookup + 8 * i);
            if (!entry)
                break;
            // High bit set means an ordinal import, with no name to compare.
            if (entry & (1ull << 63))
                continue;
            // The low 31 bits locate the hint/name entry, and +2 skips the 2-byte hint; the slot
            // with the same index in the address table holds the bound pointer.
            if (img.nameEquals((entry & 0x7FFFFFFFu) + 2, function, false)) {
                // Not a slot across a page boundary: patching it would give the
                // second page the first one's protection.
                const quint64 slot = table + 8 * i;
                // Example: a slot at page offset 0xFF8 ends exactly at the page end and is
                // accepted; one at 0xFFC would straddle two pages and is refused.
                return img.has(slot, 8) && slot % 0x1000 <= 0x1000 - 8
                           ? reinterpret_cast<void**>(const_cast<quint8*>(img.base) + slot)
                           : nullptr;
            }
        }
    }
    return nullptr;
}

bool patchSlot(void** slot, void* replacement, const QString& name)
{
    DWORD old = 0;
    // Only the pointer-sized slot is made writable; if that fails, nothing is recorded.
    if (!slot || !VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old))
        return false;
    // The old value is saved before the write; restoreImportSlots puts back exactly this value.
    state().patches.append({slot, slotValue(slot)});
    setSlotValue(slot, replacement);
    // Puts back the protection the slot had before.
    VirtualProtect(slot, sizeof(void*), old, &old);
    // Names are recorded only for slots that were actually patched.
    state().names.append(name);
    return true;
}

namespace {

// Last patched first: slots of a hostile image may overlap, and each saved
// value holds what the patches before it wrote.
void restoreImportSlots()
{
    // Callers hold the state mutex while this runs.
    const QList<ImportSlotPatch>& patches = state().patches;
    for (auto it = patches.crbegin(); it != patches.crend(); ++it) {
        const ImportSlotPatch& p = *it;
        DWORD old = 0;
        if (VirtualProtect(p.slot, sizeof(void*), PAGE_READWRITE, &old)) {
            setSlotValue(p.slot, p.previous);
            VirtualProtect(p.slot, sizeof(void*), old, &old);
        }
    }
    state().patches.clear();
}

HINTERNET WINAPI hookInternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR bypass, DWORD flags)
{
    return real().internetOpen.load()(agent, accessType, proxy, bypass, flags);
}

HOSTENT* WINAPI hookGethostbyname(const char* name)
{
    return real().gethostbyname.load()(name);
}

FARPROC WINAPI hookGetProcAddress(HMODULE module, LPCSTR name)
{
    // Values below 0x10000 are ordinals in the GetProcAddress convention, so only real names reach
    // strcmp.
    const bool byName = (reinterpret_cast<quintptr>(name) >> 16) != 0;
    if (byName) {
        RealFunctions& r = real();
        // When Flash asks by name for a hooked function, it gets the replacement as well, but only
        // if the real function was resolved, since the replacement forwards to it.
        if (std::strcmp(name, "CreateURLMoniker") == 0 && r.createUrlMoniker)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&hookCreateURLMoniker));
        if (std::strcmp(name, "InternetOpenA") == 0 && r.internetOpen)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&hookInternetOpenA));
        if (std::strcmp(name, "HttpOpenRequestA") == 0 && r.httpOpenRequest)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&hookHttpOpenRequestA));
        if (std::strcmp(name, "HttpSendRequestA") == 0 && r.httpSendRequest)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&hookHttpSendRequestA));
        if (std::strcmp(name, "gethostbyname") == 0 && r.gethostbyname)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&hookGethostbyname));
    }
    // Falls back to the system GetProcAddress when the real pointer is unknown; only the Flash
    // module's slot is patched, so this direct call is not redirected.
    auto realGetProcAddress = real().getProcAddress.load();
    return realGetProcAddress ? realGetProcAddress(module, name) : GetProcAddress(module, name);
}

struct Row
{
    const char* dll;
    const char* function;
    void* replacement; // null: the real function is not known, the row is left out
    // The loader's bound address for this function; it decides which row wins when rows share a
    // slot.
    void* real;
};

} // namespace

QList<QPair<QString, QString>> safeHeaders(const QList<QPair<QString, QString>>& headers)
{
    QList<QPair<QString, QString>> out;
    for (const auto& h : headers) {
        // Name and value are checked together: a CR or LF in either would split the header into
        // extra lines, so the pair is dropped and its name, cut to 64 characters, is logged.
        const QString both = h.first + h.second;
        if (both.contains(QLatin1Char('\r')) || both.contains(QLatin1Char('\n'))) {
            qWarning("[tarnax] bo header co CR/LF: %s", qUtf8Printable(h.first.left(64)));
            continue;
        }
        out.append(h);
    }
    return out;
}

FlashRequest consultRequestFilter(const QString& url, const QString& source, const QString& verb)
{
    FlashRequest request;
    request.url = url;
    request.source = source;
    request.verb = verb;
    // Kept so a throwing filter cannot leave a half-changed request behind.
    const FlashRequest asBuilt = request;
    HookState& s = state();
    FlashRequestFilter* filter = nullptr;
    {
        QMutexLocker lock(&s.mutex);
        ++s.asked;
        s.recent.append(QStringLiteral("[%1] %2").arg(source, url));
        // Keeps only the 200 newest entries.
        while (s.recent.size() > 200)
            s.recent.removeFirst();
        // With interception off or no filter, the request goes back untouched, though it is still
        // counted and listed.
        if (!s.interceptEnabled || !s.filter)
            return request;
        filter = s.filter;
        // Counts this thread as inside the filter, so setRequestFilter waits for it before
        // returning.
        ++s.inFlight;
    }
    try {
        // Called without the mutex, so several network threads can filter at once.
        filter->filterRequest(request);
    } catch (const std::exception& e) {
        qCritical("[tarnax] NGOAI LE trong filterRequest (nuot, request giu nguyen): %s", e.what());
        request = asBuilt;
    } catch (...) {
        qCritical("[tarnax] NGOAI LE la trong filterRequest (nuot, request giu nguyen)");
        request = asBuilt;
    }
    QMutexLocker lock(&s.mutex);
    // A blocked request is not also counted as rewritten, whatever its URL.
    if (request.blocked)
        ++s.blocked;
    else if (request.url != url)
        ++s.rewritten;
    // The last thread out wakes any setRequestFilter that is waiting to swap filters.
    if (--s.inFlight == 0)
        s.idle.wakeAll();
    return request;
}

void notifyRequestServed(const QString& url)
{
    HookState& s = state();
    FlashRequestFilter* filter = nullptr;
    {
        QMutexLocker lock(&s.mutex);
        // Counted even when no filter is set; the intercept switch is not consulted here.
        ++s.bound;
        if (s.filter) {
            filter = s.filter;
            ++s.inFlight;
        }
    }
    if (!filter)
        return;
    // Runs outside the lock, like filterRequest; the interface requires onServed not to throw.
    filter->onServed(url);
    QMutexLocker lock(&s.mutex);
    if (--s.inFlight == 0)
        s.idle.wakeAll();
}

} // namespace kelm::tarnax

namespace kelm {

using namespace tarnax;

bool TarnaxHooks::install(HMODULE flashModule, QString* error)
{
    HookState& s = state();
    // Held throughout, so install, uninstall and the filter bookkeeping never interleave.
    QMutexLocker lock(&s.mutex);
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Installing again for the same module succeeds without new patches; a different module is
    // refused until uninstall.
    if (s.installed) {
        if (s.module == flashModule)
            return true;
        return fail(QStringLiteral("hook đã cài cho một module Flash khác"));
    }
    if (!flashModule)
        return fail(QStringLiteral("module Flash null"));

    // Each real function is resolved from its system library; one that cannot be found only drops
    // its row.
    RealFunctions& r = real();
    r.createUrlMoniker =
        functionCast<decltype(&CreateURLMoniker)>(resolveSystemFunction(L"urlmon.dll", "CreateURLMoniker"));
    r.getProcAddress =
        functionCast<decltype(&GetProcAddress)>(resolveSystemFunction(L"kernel32.dll", "GetProcAddress"));
    r.internetOpen =
        functionCast<decltype(&InternetOpenA)>(resolveSystemFunction(L"wininet.dll", "InternetOpenA"));
    r.internetConnect =
        functionCast<decltype(&InternetConnectA)>(resolveSystemFunction(L"wininet.dll", "InternetConnectA"));
    r.httpOpenRequest =
        functionCast<decltype(&HttpOpenRequestA)>(resolveSystemFunction(L"wininet.dll", "HttpOpenRequestA"));
    r.httpSendRequest =
        functionCast<decltype(&HttpSendRequestA)>(resolveSystemFunction(L"wininet.dll", "HttpSendRequestA"));
    r.internetReadFile =
        functionCast<decltype(&InternetReadFile)>(resolveSystemFunction(L"wininet.dll", "InternetReadFile"));
    r.internetCloseHandle = functionCast<decltype(&InternetCloseHandle)>(
        resolveSystemFunction(L"wininet.dll", "InternetCloseHandle"));
    r.gethostbyname =
        functionCast<HOSTENT*(WINAPI*)(const char*)>(resolveSystemFunction(L"ws2_32.dll", "gethostbyname"));
    // CreateURLMoniker is the one required hook: without it, install fails before touching any
    // slot.
    if (!r.createUrlMoniker)
        return fail(QStringLiteral("không lấy được urlmon!CreateURLMoniker"));

    const bool menuWanted = !contextMenuSwitchedOff();
    // Null when the menu hook is switched off, which drops the TrackPopupMenu row like any other
    // null replacement.
    void* const menuHook = menuWanted ? prepareMenuRow() : nullptr;
    const Row rows[] = {
        {"urlmon.dll", "CreateURLMoniker", codeAddress(&hookCreateURLMoniker),
         codeAddress(r.createUrlMoniker.load())},
        {"wininet.dll", "InternetOpenA", r.internetOpen ? codeAddress(&hookInternetOpenA) : nullptr,
         codeAddress(r.internetOpen.load())},
        {"wininet.dll", "InternetConnectA", r.internetConnect ? codeAddress(&hookInternetConnectA) : nullptr,
         codeAddress(r.internetConnect.load())},
        {"wininet.dll", "HttpOpenRequestA", r.httpOpenRequest ? codeAddress(&hookHttpOpenRequestA) : nullptr,
         codeAddress(r.httpOpenRequest.load())},
        {"wininet.dll", "HttpSendRequestA", r.httpSendRequest ? codeAddress(&hookHttpSendRequestA) : nullptr,
         codeAddress(r.httpSendRequest.load())},
        {"wininet.dll", "InternetReadFile", r.internetReadFile ? codeAddress(&hookInternetReadFile) : nullptr,
         codeAddress(r.internetReadFile.load())},
        {"wininet.dll", "InternetCloseHandle",
         r.internetCloseHandle ? codeAddress(&hookInternetCloseHandle) : nullptr,
         codeAddress(r.internetCloseHandle.load())},
        {"ws2_32.dll", "gethostbyname", r.gethostbyname ? codeAddress(&hookGethostbyname) : nullptr,
         codeAddress(r.gethostbyname.load())},
        {"kernel32.dll", "GetProcAddress", codeAddress(&hookGetProcAddress),
         codeAddress(r.getProcAddress.load())},
        {"user32.dll", "TrackPopupMenu", menuHook, codeAddress(r.trackPopupMenu.load())},
    };
    // Each slot is patched once, so that undoing restores what the loader put
    // there. A slot that two rows reach (import entries sharing one address
    // table) gets the replacement of the function the loader bound, else the
    // first row's.
    struct Planned
    {
        void** slot;
        const Row* row;
    };
    std::vector<Planned> plan;
    for (const Row& row : rows) {
        // Rows with no replacement are skipped, and so are functions the module does not import by
        // name.
        void** slot = row.replacement ? findImportSlot(flashModule, row.dll, row.function) : nullptr;
        if (!slot)
            continue;
        auto same = std::find_if(plan.begin(), plan.end(), [&](const Planned& p) { return p.slot == slot; });
        if (same == plan.end())
            plan.push_back({slot, &row});
        else if (slotValue(slot) == row.real && slotValue(slot) != same->row->real)
            same->row = &row;
    }
    bool monikerPatched = false, menuPatched = false;
    for (const Planned& p : plan) {
        const bool patched = patchSlot(p.slot, p.row->replacement,
                                       QString::fromLatin1(p.row->dll) + QLatin1Char('!') +
                                           QString::fromLatin1(p.row->function));
        // Success is judged by the replacement address, so it follows whichever row won a shared
        // slot.
        if (p.row->replacement == codeAddress(&hookCreateURLMoniker))
            monikerPatched = patched;
        if (p.row->replacement == codeAddress(&hookTrackPopupMenu))
            menuPatched = patched;
    }
    if (menuWanted && !menuPatched)
        warnMenuRowUnpatched();
    // Without the moniker hook, the whole install is undone, including slots that were patched
    // successfully.
    if (monikerPatched) {
        s.installed = true;
        s.module = flashModule;
        return true;
    }
    // Only this attempt's patches are in the list, since an earlier install was ruled out above
    // and uninstall clears it.
    restoreImportSlots();
    s.names.clear();
    return fail(QStringLiteral("không tìm thấy ô IAT urlmon!CreateURLMoniker trong Flash.ocx"));
}

void TarnaxHooks::uninstall()
{
    HookState& s = state();
    QMutexLocker lock(&s.mutex);
    restoreImportSlots();
    s.names.clear();
    // The per-connection and per-request records are cleared along with the slots.
    s.connections.clear();
    s.requests.clear();
    s.installed = false;
    s.module = nullptr;
}

bool TarnaxHooks::isInstalled()
{
    QMutexLocker lock(&state().mutex);
    return state().installed;
}

QStringList TarnaxHooks::installedHooks()
{
    QMutexLocker lock(&state().mutex);
    return state().names;
}

void TarnaxHooks::setRequestFilter(FlashRequestFilter* filter)
{
    HookState& s = state();
    QMutexLocker lock(&s.mutex);
    // The new filter is set first, so no new call picks up the old one. The wait then releases the
    // mutex until inFlight reaches zero. Calling this from inside filterRequest or onServed would
    // wait on itself.
    s.filter = filter;
    while (s.inFlight > 0)
        s.idle.wait(&s.mutex);
}

FlashRequestFilter* TarnaxHooks::requestFilter()
{
    QMutexLocker lock(&state().mutex);
    return state().filter;
}

void TarnaxHooks::setHostResolver(int (*)(const char*), int (*)(const char*, unsigned long*)) {}

void TarnaxHooks::setInterceptEnabled(bool on)
{
    QMutexLocker lock(&state().mutex);
    state().interceptEnabled = on;
}

QStringList TarnaxHooks::recentUrls()
{
    QMutexLocker lock(&state().mutex);
    return state().recent;
}

void TarnaxHooks::clearCounters()
{
    HookState& s = state();
    QMutexLocker lock(&s.mutex);
    s.recent.clear();
    // inFlight is left alone, because it tracks calls in progress rather than a statistic.
    s.asked = s.served = s.bound = s.rewritten = s.blocked = s.headerInjected = 0;
}

int TarnaxHooks::askedCount()
{
    QMutexLocker lock(&state().mutex);
    return state().asked;
}

int TarnaxHooks::servedCount()
{
    QMutexLocker lock(&state().mutex);
    return state().served;
}

int TarnaxHooks::boundCount()
{
    QMutexLocker lock(&state().mutex);
    return state().bound;
}

int TarnaxHooks::rewrittenCount()
{
    QMutexLocker lock(&state().mutex);
    return state().rewritten;
}

int TarnaxHooks::blockedCount()
{
    QMutexLocker lock(&state().mutex);
    return state().blocked;
}

} // namespace kelm
