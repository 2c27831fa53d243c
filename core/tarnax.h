#pragma once

#include "native/tarnax/flashhooks.h"

#include <QString>

struct IOleObject;
struct ITypeInfo;

// The program's side of the tarnax library, which runs the Flash ActiveX
// control. A missing library only turns the ActiveX mode off: each call then
// answers as if nothing were there.
namespace kelm {

// True when tarnax is loaded already, or loads now from the program folder by
// its file name; its entry points are then looked up once. A failure is not
// remembered: a later call tries again.
bool tarnaxLoaded();

class TarnaxLoader
{
public:
    // Whether the control file beside the program can load into this process;
    // false with the reason when not. Ask tarnaxLoaded() first.
    static bool isAvailable(QString* error = nullptr);
    // A new control, one reference for the caller; null with the reason.
    static IOleObject* createInstance(QString* error);
    // Borrowed for the life of the process; may be null.
    static ITypeInfo* shockwaveTypeInfo();
};

class TarnaxHooks
{
public:
    static void setRequestFilter(FlashRequestFilter* filter);
    static FlashRequestFilter* requestFilter();
    static void setContextMenuHandler(FlashContextMenuHandler* handler);
    static FlashContextMenuHandler* contextMenuHandler();
    static bool installContextMenuHookNpapi();
};

} // namespace kelm
