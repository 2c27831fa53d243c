#include "native/tarnax/tarnaxstate.h"

#include <QMutexLocker>
#include <QtGlobal>

#include <cstring>
#include <exception>
#include <strings.h>

namespace kelm::tarnax {

HookState& state()
{
    static HookState* s = new HookState; // lives as long as the patched slots
    return *s;
}

RealFunctions& real()
{
    static RealFunctions* r = new RealFunctions;
    return *r;
}

FARPROC resolveSystemFunction(const wchar_t* dll, const char* name)
{
    HMODULE module = GetModuleHandleW(dll);
    if (!module)
        module = LoadLibraryW(dll);
    return module ? GetProcAddress(module, name) : nullptr;
}

void** findImportSlot(HMODULE module, const char* dll, const char* function)
{
    if (!module)
        return nullptr;
    const auto* base = reinterpret_cast<const quint8*>(module);
    auto u16 = [&](quint64 offset) {
        quint16 v;
        std::memcpy(&v, base + offset, 2);
        return v;
    };
    auto u32 = [&](quint64 offset) {
        quint32 v;
        std::memcpy(&v, base + offset, 4);
        return v;
    };
    if (base[0] != 'M' || base[1] != 'Z')
        return nullptr;
    const quint64 nt = u32(0x3C);
    if (std::memcmp(base + nt, "PE\0\0", 4) != 0 || u16(nt + 24) != 0x20B)
        return nullptr;
    const quint64 directory = u32(nt + 24 + 112 + 8);
    if (!directory || !u32(nt + 24 + 112 + 12))
        return nullptr;
    for (quint64 d = directory; u32(d + 12); d += 20) {
        const quint32 lookup = u32(d);
        if (!lookup || strcasecmp(reinterpret_cast<const char*>(base + u32(d + 12)), dll) != 0)
            continue;
        const quint64 table = u32(d + 16);
        for (quint64 i = 0;; ++i) {
            quint64 entry;
            std::memcpy(&entry, base + lookup + 8 * i, 8);
            if (!entry)
                break;
            if (entry & (1ull << 63))
                continue;
            if (std::strcmp(reinterpret_cast<const char*>(base + (entry & 0x7FFFFFFFu) + 2), function) == 0)
                return reinterpret_cast<void**>(const_cast<quint8*>(base) + table + 8 * i);
        }
    }
    return nullptr;
}

bool patchSlot(void** slot, void* replacement, const QString& name)
{
    DWORD old = 0;
    if (!slot || !VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old))
        return false;
    state().patches.append({slot, *slot});
    *slot = replacement;
    VirtualProtect(slot, sizeof(void*), old, &old);
    state().names.append(name);
    return true;
}

namespace {

void restoreImportSlots()
{
    for (const ImportSlotPatch& p : qAsConst(state().patches)) {
        DWORD old = 0;
        if (VirtualProtect(p.slot, sizeof(void*), PAGE_READWRITE, &old)) {
            *p.slot = p.previous;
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
    const bool byName = (reinterpret_cast<quintptr>(name) >> 16) != 0;
    if (byName) {
        RealFunctions& r = real();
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
    auto realGetProcAddress = real().getProcAddress.load();
    return realGetProcAddress ? realGetProcAddress(module, name) : GetProcAddress(module, name);
}

struct Row
{
    const char* dll;
    const char* function;
    void* replacement; // null: the real function is not known, the row is left out
};

} // namespace

QList<QPair<QString, QString>> safeHeaders(const QList<QPair<QString, QString>>& headers)
{
    QList<QPair<QString, QString>> out;
    for (const auto& h : headers) {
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
    const FlashRequest asBuilt = request;
    HookState& s = state();
    FlashRequestFilter* filter = nullptr;
    {
        QMutexLocker lock(&s.mutex);
        ++s.asked;
        s.recent.append(QStringLiteral("[%1] %2").arg(source, url));
        while (s.recent.size() > 200)
            s.recent.removeFirst();
        if (!s.interceptEnabled || !s.filter)
            return request;
        filter = s.filter;
        ++s.inFlight;
    }
    try {
        filter->filterRequest(request);
    } catch (const std::exception& e) {
        qCritical("[tarnax] NGOAI LE trong filterRequest (nuot, request giu nguyen): %s", e.what());
        request = asBuilt;
    } catch (...) {
        qCritical("[tarnax] NGOAI LE la trong filterRequest (nuot, request giu nguyen)");
        request = asBuilt;
    }
    QMutexLocker lock(&s.mutex);
    if (request.blocked)
        ++s.blocked;
    else if (request.url != url)
        ++s.rewritten;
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
        ++s.bound;
        if (s.filter) {
            filter = s.filter;
            ++s.inFlight;
        }
    }
    if (!filter)
        return;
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
    QMutexLocker lock(&s.mutex);
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (s.installed) {
        if (s.module == flashModule)
            return true;
        return fail(QStringLiteral("hook đã cài cho một module Flash khác"));
    }
    if (!flashModule)
        return fail(QStringLiteral("module Flash null"));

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
    if (!r.createUrlMoniker)
        return fail(QStringLiteral("không lấy được urlmon!CreateURLMoniker"));

    const Row rows[] = {
        {"urlmon.dll", "CreateURLMoniker", codeAddress(&hookCreateURLMoniker)},
        {"wininet.dll", "InternetOpenA", r.internetOpen ? codeAddress(&hookInternetOpenA) : nullptr},
        {"wininet.dll", "InternetConnectA", r.internetConnect ? codeAddress(&hookInternetConnectA) : nullptr},
        {"wininet.dll", "HttpOpenRequestA", r.httpOpenRequest ? codeAddress(&hookHttpOpenRequestA) : nullptr},
        {"wininet.dll", "HttpSendRequestA", r.httpSendRequest ? codeAddress(&hookHttpSendRequestA) : nullptr},
        {"wininet.dll", "InternetReadFile",
         r.internetReadFile ? codeAddress(&hookInternetReadFile) : nullptr},
        {"wininet.dll", "InternetCloseHandle",
         r.internetCloseHandle ? codeAddress(&hookInternetCloseHandle) : nullptr},
        {"ws2_32.dll", "gethostbyname", r.gethostbyname ? codeAddress(&hookGethostbyname) : nullptr},
        {"kernel32.dll", "GetProcAddress", codeAddress(&hookGetProcAddress)},
    };
    bool monikerPatched = false;
    for (const Row& row : rows) {
        if (!row.replacement)
            continue;
        const bool patched =
            patchSlot(findImportSlot(flashModule, row.dll, row.function), row.replacement,
                      QString::fromLatin1(row.dll) + QLatin1Char('!') + QString::fromLatin1(row.function));
        if (row.replacement == codeAddress(&hookCreateURLMoniker))
            monikerPatched = patched;
    }
    installMenuRow(flashModule);
    if (monikerPatched) {
        s.installed = true;
        s.module = flashModule;
        return true;
    }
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
