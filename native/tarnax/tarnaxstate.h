#pragma once

// The hook state shared by the replacements of the tarnax library.

#include "native/tarnax/tarnax.h"

#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <cstring>

namespace kelm::tarnax {

struct ImportSlotPatch
{
    void** slot;
    void* previous;
};

struct HookedConnection
{
    HINTERNET root = nullptr;
    QString host;
    quint16 port = 0;
    bool https = false;
};

struct HookedRequest
{
    QString url;
    QByteArray headerBlock;
    QByteArray body;
    int offset = 0;
    bool serve = false;
    HINTERNET extraConnection = nullptr; // opened for a rewrite to another host; closed with the request
};

struct HookState
{
    QMutex mutex;
    QWaitCondition idle;
    bool installed = false;
    HMODULE module = nullptr;
    QList<ImportSlotPatch> patches;
    QStringList names;
    FlashRequestFilter* filter = nullptr;
    FlashContextMenuHandler* menuHandler = nullptr;
    DWORD menuHandlerThread = 0;
    bool interceptEnabled = true;
    int inFlight = 0;
    int asked = 0, blocked = 0, rewritten = 0, served = 0, bound = 0, headerInjected = 0;
    QStringList recent;
    QHash<quintptr, HookedConnection> connections;
    QHash<quintptr, HookedRequest> requests;
    bool npapiNamed = false;
};

HookState& state();

// The system's functions behind the replacements, read by the replacements
// on other threads.
struct RealFunctions
{
    std::atomic<decltype(&CreateURLMoniker)> createUrlMoniker{nullptr};
    std::atomic<decltype(&GetProcAddress)> getProcAddress{nullptr};
    std::atomic<decltype(&InternetOpenA)> internetOpen{nullptr};
    std::atomic<decltype(&InternetConnectA)> internetConnect{nullptr};
    std::atomic<decltype(&HttpOpenRequestA)> httpOpenRequest{nullptr};
    std::atomic<decltype(&HttpSendRequestA)> httpSendRequest{nullptr};
    std::atomic<decltype(&InternetReadFile)> internetReadFile{nullptr};
    std::atomic<decltype(&InternetCloseHandle)> internetCloseHandle{nullptr};
    std::atomic<HOSTENT*(WINAPI*)(const char*)> gethostbyname{nullptr};
    std::atomic<decltype(&TrackPopupMenu)> trackPopupMenu{nullptr};
};

RealFunctions& real();

// A function of a system DLL: its handle from GetModuleHandleW, else from
// LoadLibraryW, then GetProcAddress; null when either fails.
FARPROC resolveSystemFunction(const wchar_t* dll, const char* name);

template <typename F> F functionCast(FARPROC f)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

template <typename F> void* codeAddress(F f)
{
    return reinterpret_cast<void*>(f);
}

// The import-address-table entry of dll!function (by name) in a mapped image,
// inside the image, or null.
void** findImportSlot(HMODULE module, const char* dll, const char* function);
// A slot's value, read and written whole: an image may place its table at
// any offset.
inline void* slotValue(void** slot)
{
    void* value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}
inline void setSlotValue(void** slot, void* value)
{
    std::memcpy(slot, &value, sizeof value);
}
// Patches one slot and records it with its name; under the mutex.
bool patchSlot(void** slot, void* replacement, const QString& name);

FlashRequest consultRequestFilter(const QString& url, const QString& source, const QString& verb);
void notifyRequestServed(const QString& url);
// Header pairs without CR or LF: others are dropped with a warning.
QList<QPair<QString, QString>> safeHeaders(const QList<QPair<QString, QString>>& headers);

HINTERNET WINAPI hookInternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port,
                                      LPCSTR userName, LPCSTR password, DWORD service, DWORD flags,
                                      DWORD_PTR context);
HINTERNET WINAPI hookHttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR version,
                                      LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
BOOL WINAPI hookHttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                                 DWORD optionalLength);
BOOL WINAPI hookInternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL WINAPI hookInternetCloseHandle(HINTERNET internet);
HRESULT WINAPI hookCreateURLMoniker(IMoniker* context, LPCWSTR url, IMoniker** result);
BOOL WINAPI hookTrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window,
                               const RECT* rect);

// Row 10 of the installation, under the mutex: resolves the real function and
// gives the replacement, or null when it is not known.
void* prepareMenuRow();
void warnMenuRowUnpatched();
bool contextMenuSwitchedOff();

} // namespace kelm::tarnax
