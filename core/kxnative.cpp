#include "core/kxnative.h"

#include "core/nativeloader.h"
#include "native/kxnative/kxnative_abi.h"

#include <QByteArray>

namespace {

template <typename Fn>
Fn entry(const char* name)
{
    return reinterpret_cast<Fn>(kelm::nativeSymbol(name));
}

} // namespace

namespace kelm::crashreport {

void setLogPath(const QString& path)
{
    if (auto fn = entry<kx_crash_set_log_path_fn>("kx_crash_set_log_path"))
        fn(path.toUtf8().constData());
}

bool install(Role role)
{
    auto fn = entry<kx_crash_install_fn>("kx_crash_install");
    return fn && fn(role == Role::Clone ? 1 : 0) == 1;
}

QString directory()
{
    auto fn = entry<kx_crash_directory_fn>("kx_crash_directory");
    if (!fn)
        return {};
    QByteArray buf(4096, '\0');
    const int n = fn(buf.data(), buf.size());
    if (n <= 0 || n >= buf.size())
        return {};
    return QString::fromUtf8(buf.constData(), n);
}

QString writeOomDump(const QString& reason, const QString& as3Report)
{
    auto fn = entry<kx_crash_write_oom_dump_fn>("kx_crash_write_oom_dump");
    if (!fn)
        return {};
    QByteArray out(4096, '\0');
    if (fn(reason.toUtf8().constData(), as3Report.toUtf8().constData(), out.data(), out.size()) != 1)
        return {};
    return QString::fromUtf8(out.constData());
}

} // namespace kelm::crashreport

namespace kelm {

GamePerformanceMode::GamePerformanceMode()
{
    if (auto fn = entry<kx_perf_create_fn>("kx_perf_create"))
        m_handle = fn();
}

GamePerformanceMode::~GamePerformanceMode()
{
    if (m_handle) {
        if (auto fn = entry<kx_perf_op_fn>("kx_perf_destroy"))
            fn(m_handle);
    }
}

static void perfOp(void* handle, const char* name)
{
    if (!handle)
        return;
    if (auto fn = entry<kx_perf_op_fn>(name))
        fn(handle);
}

void GamePerformanceMode::enter() { perfOp(m_handle, "kx_perf_enter"); }
void GamePerformanceMode::leave() { perfOp(m_handle, "kx_perf_leave"); }
void GamePerformanceMode::suspendFrameTimer() { perfOp(m_handle, "kx_perf_suspend_frame_timer"); }
void GamePerformanceMode::resumeFrameTimer() { perfOp(m_handle, "kx_perf_resume_frame_timer"); }

bool GamePerformanceMode::isActive() const
{
    auto fn = entry<kx_perf_active_fn>("kx_perf_active");
    return m_handle && fn && fn(m_handle) == 1;
}

} // namespace kelm

namespace kelm::flashfix {

void setActive(bool active, quint64 windowHandle)
{
    if (auto fn = entry<kx_flashfix_set_active_fn>("kx_flashfix_set_active"))
        fn(active ? 1 : 0, windowHandle);
}

void resyncNow(quint64 hwnd)
{
    if (auto fn = entry<kx_flashfix_resync_fn>("kx_flashfix_resync"))
        fn(hwnd);
}

} // namespace kelm::flashfix
