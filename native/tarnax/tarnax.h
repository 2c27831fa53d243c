#pragma once

// The tarnax library: runs Adobe Flash Player's ActiveX control without COM
// registration and puts the control's network requests and right-click menu
// to the program through replacements in the control's import slots.

#include "native/tarnax/flashhooks.h"
#include "platform/win32/win32.h"

#include <QString>
#include <QStringList>

#ifdef _WIN32
#ifdef TARNAX_BUILD
#define TARNAX_EXPORT __declspec(dllexport)
#else
#define TARNAX_EXPORT __declspec(dllimport)
#endif
#else
#define TARNAX_EXPORT __attribute__((visibility("default")))
#endif

namespace kelm {

class TARNAX_EXPORT TarnaxLoader
{
public:
    static QString ocxDirectory();
    static QString resolveOcxPath();
    static bool isAvailable(QString* error);
    static QString ocxFileVersion();
    static bool ensureLoaded(QString* error);
    static bool isLoaded();
    static HMODULE moduleHandle();
    static IOleObject* createInstance(QString* error);
    // Borrowed: valid for the life of the process, never released by the caller.
    static ITypeInfo* shockwaveTypeInfo();
    static void unload();
};

class TARNAX_EXPORT TarnaxHooks
{
public:
    static bool install(HMODULE flashModule, QString* error);
    static void uninstall();
    static bool isInstalled();
    static QStringList installedHooks();

    // Returns only when no call on the previous filter is running.
    static void setRequestFilter(FlashRequestFilter* filter);
    static FlashRequestFilter* requestFilter();
    static void setHostResolver(int (*)(const char*), int (*)(const char*, unsigned long*));
    static void setInterceptEnabled(bool on);

    static QStringList recentUrls();
    static void clearCounters();
    static int askedCount();
    static int servedCount();
    static int boundCount();
    static int rewrittenCount();
    static int blockedCount();

    static void setContextMenuHandler(FlashContextMenuHandler* handler);
    static FlashContextMenuHandler* contextMenuHandler();
    static bool installContextMenuHookNpapi();
};

} // namespace kelm
