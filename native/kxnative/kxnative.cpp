/*
 * Gives the C entry points for crash support, a performance-mode flag object and the mouse-fix
 * state, with no Win32 work behind them. The crash folder under the app-data location is made
 * private, and out-of-memory events get a text report in it. PerfMode objects only track flags.
 * kx_crash_set_log_path stores a path under g_lock, and each out-of-memory report copies it into
 * its header. String results go through copyOut's size protocol.
 */
#include "native/kxnative/kxnative_abi.h"
#include "platform/privatefiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>

// Least form of the native support library: the crash-report folder and its
// out-of-memory text reports, the performance-mode switch and the mouse fix
// state. Nothing here throws across the library boundary.

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
QString g_logPath;
std::atomic<int> g_role{-1};

QString crashDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/crash");
}

// Returns the length written, or the length needed with its NUL when buf is null or too small: for
// "abc", cap 3 gives 4 and writes nothing, while cap 4 copies the text and gives 3.
int copyOut(const QByteArray& s, char* buf, int cap)
{
    if (!buf || cap <= s.size())
        return s.size() + 1;
    std::memcpy(buf, s.constData(), size_t(s.size()));
    buf[s.size()] = '\0';
    return s.size();
}

struct PerfMode
{
    bool active = false;
    bool timerRaised = false;
    bool timerSuspended = false;
};

std::atomic<int> g_flashfixActive{0};
std::atomic<uint64_t> g_flashfixWindow{0};

} // namespace

KX_EXPORT void kx_crash_set_log_path(const char* pathUtf8)
{
    // The out-of-memory writer reads this path under the same lock and may run on another thread.
    std::lock_guard<std::mutex> l(g_lock);
    g_logPath = QString::fromUtf8(pathUtf8 ? pathUtf8 : "");
}

KX_EXPORT int kx_crash_install(int role)
{
    // Any other role is refused outright, and g_role changes only after the folder exists.
    if (role != 0 && role != 1)
        return 0;
    try {
        // Crash reports hold log lines and memory: the owner's alone.
        if (!kelm::platform::makePrivateDir(crashDirectory()))
            return 0;
    } catch (...) {
        return 0;
    }
    g_role = role;
    return 1;
}

KX_EXPORT int kx_crash_directory(char* buf, int cap)
{
    try {
        return copyOut(crashDirectory().toUtf8(), buf, cap);
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int kx_crash_write_oom_dump(const char* reason, const char* report, char* outPath, int cap)
{
    try {
        const QString dir = crashDirectory();
        // The result is ignored: if the folder is missing, the open below fails and 0 is returned.
        kelm::platform::makePrivateDir(dir);
        // The name is built from local time to the second plus the process id, so the app and
        // clone processes writing in the same second get different files.
        const QString base =
            QStringLiteral("oom-%1-%2")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")))
                .arg(::getpid());
        QFile f(dir + QLatin1Char('/') + base + QStringLiteral(".txt"));
        // The file is made owner-only before any content is written to it.
        if (!f.open(QIODevice::WriteOnly) || !kelm::platform::setOwnerOnly(f))
            return 0;
        QString logPath;
        {
            std::lock_guard<std::mutex> l(g_lock);
            logPath = g_logPath;
        }
        f.write("reason: " + QByteArray(reason ? reason : "") + "\nlog: " + logPath.toUtf8() + "\n\n");
        f.write(report ? report : "");
        f.close();
        // No minidump writer on this platform: the text report stands alone.
        copyOut(QByteArray(), outPath, cap);
        return 1;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT void* kx_perf_create()
{
    // Null when allocation fails; every kx_perf_ call accepts null and then does nothing or
    // reports 0.
    return new (std::nothrow) PerfMode;
}

KX_EXPORT void kx_perf_destroy(void* p)
{
    delete static_cast<PerfMode*>(p);
}

KX_EXPORT void kx_perf_enter(void* p)
{
    if (auto* m = static_cast<PerfMode*>(p)) {
        m->active = true;
        m->timerRaised = true;
        m->timerSuspended = false;
    }
}

KX_EXPORT void kx_perf_leave(void* p)
{
    if (auto* m = static_cast<PerfMode*>(p)) {
        m->active = false;
        m->timerRaised = false;
        m->timerSuspended = false;
    }
}

KX_EXPORT void kx_perf_suspend_frame_timer(void* p)
{
    auto* m = static_cast<PerfMode*>(p);
    // Suspending needs a raised timer, so before enter or after leave this does nothing.
    if (m && m->timerRaised && !m->timerSuspended)
        m->timerSuspended = true;
}

KX_EXPORT void kx_perf_resume_frame_timer(void* p)
{
    auto* m = static_cast<PerfMode*>(p);
    if (m && m->timerSuspended)
        m->timerSuspended = false;
}

KX_EXPORT int kx_perf_active(void* p)
{
    auto* m = static_cast<PerfMode*>(p);
    // Null counts as inactive.
    return m && m->active ? 1 : 0;
}

KX_EXPORT void kx_flashfix_set_active(int active, uint64_t windowHandle)
{
    g_flashfixActive = active ? 1 : 0;
    // Both values are stored in atomics, so this call may come from any thread.
    g_flashfixWindow = windowHandle;
}

KX_EXPORT void kx_flashfix_resync(uint64_t) {}
