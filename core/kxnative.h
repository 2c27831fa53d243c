#pragma once

#include <QString>
#include <QtGlobal>

// The program's side of the kxnative library. Every function here is safe to
// call when the library is missing: it does nothing and reports failure.
// Callers still ask kelm::ensureNativeLoaded() first, as the library's users do.

namespace kelm::crashreport {

enum class Role { App, Clone };

void setLogPath(const QString& path);
bool install(Role role);
QString directory();
QString writeOomDump(const QString& reason, const QString& as3Report);

} // namespace kelm::crashreport

namespace kelm {

// The game performance settings of kxnative; enter/leave may be repeated.
class GamePerformanceMode
{
public:
    GamePerformanceMode();
    ~GamePerformanceMode();
    GamePerformanceMode(const GamePerformanceMode&) = delete;
    GamePerformanceMode& operator=(const GamePerformanceMode&) = delete;

    void enter();
    void leave();
    bool isActive() const;
    void suspendFrameTimer();
    void resumeFrameTimer();

private:
    void* m_handle = nullptr;
};

} // namespace kelm

namespace kelm::flashfix {

void setActive(bool active, quint64 windowHandle);
void resyncNow(quint64 hwnd);

} // namespace kelm::flashfix
