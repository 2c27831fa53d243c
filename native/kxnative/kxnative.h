#pragma once

// The exports of the kxnative library. One declaration serves the library and
// the program, which loads the library at run time from its own folder and
// asks kelm::ensureNativeLoaded() before any call.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#if defined(KXNATIVE_BUILD)
#if defined(_WIN32)
#define KXNATIVE_API __declspec(dllexport)
#else
#define KXNATIVE_API __attribute__((visibility("default")))
#endif
#else
#define KXNATIVE_API
#endif

namespace kelm::crashreport {

// Any value other than Clone counts as App.
enum class Role : int { App = 0, Clone = 1 };

KXNATIVE_API void setLogPath(const QString& path);
// The first call sets everything up; later calls return its result.
KXNATIVE_API bool install(Role role);
// Makes the reserve that install took resident, on a thread of its own: only
// the first call after install starts it, and an out-of-memory report may
// release the reserve at any time, touched or not.
KXNATIVE_API void makeBallastResident();
KXNATIVE_API QString directory();
KXNATIVE_API int dumpCount();
KXNATIVE_API void noteGameEntered();
KXNATIVE_API void noteSwfCommand(const QString& command);
KXNATIVE_API QString writeDumpNow(const QString& reason);

KXNATIVE_API QString memoryReport();
KXNATIVE_API int oomDumpCount();
KXNATIVE_API QString writeOomDump(const QString& reason, const QString& as3Report);
KXNATIVE_API bool firstChanceInstalled();
KXNATIVE_API int vehJitSelfTest();

} // namespace kelm::crashreport

namespace kelm {

// Game performance settings: timer resolution, MMCSS, priority class, working
// set and power requests. GUI thread only.
class KXNATIVE_API GamePerformanceMode
{
public:
    GamePerformanceMode();
    ~GamePerformanceMode();
    GamePerformanceMode(const GamePerformanceMode&) = delete;
    GamePerformanceMode& operator=(const GamePerformanceMode&) = delete;

    void enter();
    void leave();
    void suspendFrameTimer();
    void resumeFrameTimer();

    bool isActive() const { return active; }

private:
    bool active;
    QStringList stepReport;
    quint32 savedPriorityClass;
    bool timerActive;
    quint32 timerPeriodMs;
    bool timerSuspended;
    bool workingSetPinned;
    bool executionStateSet;
    void* mmcssTask;
};

} // namespace kelm

namespace kelm::flashfix {

KXNATIVE_API void setActive(bool on, quint64 hwnd);
KXNATIVE_API bool isActive();
KXNATIVE_API void resyncNow(quint64 hwnd);

} // namespace kelm::flashfix

namespace kelm::kxnative {

// The DNS hook interface; the hooks themselves are not part of this build.
KXNATIVE_API int installDnsHooks(int (*resolve)(const char*), int (*lookup)(const char*, unsigned long*));
KXNATIVE_API void uninstallDnsHooks();
KXNATIVE_API void setDnsHookBypassForCurrentThread(int bypass);

} // namespace kelm::kxnative
