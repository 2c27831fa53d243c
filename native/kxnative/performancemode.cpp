/*
 * Raises the process for game play in enter and undoes it in leave. enter sets a 1 ms timer
 * period, MMCSS Games scheduling for the calling thread, the above-normal priority class, a hard
 * working-set minimum and a keep-awake execution state. Each step is tried on its own; a failure
 * is recorded in stepReport and logged but does not stop the rest. The flags remember which steps
 * took effect, so leave undoes only those, in reverse order. suspendFrameTimer and
 * resumeFrameTimer drop and restore the timer period alone between enter and leave.
 */
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32.h"

#include <QDebug>

namespace kelm {

namespace {

QString stepLine(const QString& name, bool ok, const QString& detail)
{
    // Pads the step name to 22 columns so the logged steps line up; any detail follows in
    // parentheses.
    QString line = name.leftJustified(22, QLatin1Char(' ')) + QStringLiteral(": ") +
                   (ok ? QStringLiteral("OK") : QStringLiteral("BO QUA"));
    if (!detail.isEmpty())
        line += QStringLiteral(" (") + detail + QLatin1Char(')');
    return line;
}

// A 128 MiB hard minimum and a 1 GiB maximum for the working set while playing.
constexpr SIZE_T kWorkingSetMin = SIZE_T(128) * 1024 * 1024;
constexpr SIZE_T kWorkingSetMax = SIZE_T(1024) * 1024 * 1024;

} // namespace

GamePerformanceMode::GamePerformanceMode()
    : active(false), savedPriorityClass(0), timerActive(false), timerPeriodMs(0), timerSuspended(false),
      workingSetPinned(false), executionStateSet(false), mmcssTask(nullptr)
{
}

GamePerformanceMode::~GamePerformanceMode()
{
    // leave undoes whatever enter applied, so destroying the object restores the process.
    leave();
}

void GamePerformanceMode::enter()
{
    // A second enter would stack another timeBeginPeriod and overwrite the saved priority class,
    // so it is ignored.
    if (active)
        return;
    active = true;
    stepReport.clear();

    const bool timerOk = timeBeginPeriod(1) == TIMERR_NOERROR;
    timerActive = timerOk;
    timerPeriodMs = timerOk ? 1 : 0;
    timerSuspended = false;
    stepReport << stepLine(QStringLiteral("timer 1ms"), timerOk,
                           timerOk ? QString() : QStringLiteral("timeBeginPeriod that bai"));

    DWORD taskIndex = 0;
    // MMCSS registration applies to the calling thread, so leave must run on that same thread to
    // revert it.
    mmcssTask = AvSetMmThreadCharacteristicsW(L"Games", &taskIndex);
    if (mmcssTask)
        AvSetMmThreadPriority(mmcssTask, AVRT_PRIORITY_HIGH);
    stepReport << stepLine(QStringLiteral("mmcss Games"), mmcssTask != nullptr,
                           mmcssTask ? QString() : QStringLiteral("AvSetMmThreadCharacteristics that bai"));

    const DWORD previous = GetPriorityClass(GetCurrentProcess());
    bool priorityOk = false;
    // GetPriorityClass returns 0 on failure; savedPriorityClass then stays 0, which leave reads as
    // nothing to restore.
    if (previous != 0 && SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS)) {
        savedPriorityClass = previous;
        priorityOk = true;
    }
    stepReport << stepLine(QStringLiteral("priority class"), priorityOk,
                           priorityOk ? QStringLiteral("ABOVE_NORMAL")
                                      : QStringLiteral("SetPriorityClass tu choi"));

    workingSetPinned =
        SetProcessWorkingSetSizeEx(GetCurrentProcess(), kWorkingSetMin, kWorkingSetMax,
                                   QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE) != FALSE;
    stepReport << stepLine(
        QStringLiteral("working set ghim"), workingSetPinned,
        workingSetPinned ? QString() : QStringLiteral("thieu quyen SE_INC_BASE_PRIORITY (binh thuong)"));

    executionStateSet =
        SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED) != 0;
    stepReport << stepLine(QStringLiteral("chan ngu/tat man"), executionStateSet,
                           executionStateSet ? QString()
                                             : QStringLiteral("SetThreadExecutionState that bai"));

    qInfo() << "[perf] vao che do uu tien tai nguyen (dang choi)";
    qInfo().noquote() << "[perf] chi tiet:" << stepReport.join(QStringLiteral(" | "));
}

void GamePerformanceMode::leave()
{
    if (!active)
        return;
    active = false;
    if (executionStateSet) {
        // ES_CONTINUOUS alone clears the system and display requirements set in enter.
        SetThreadExecutionState(ES_CONTINUOUS);
        executionStateSet = false;
    }
    if (workingSetPinned) {
        // SIZE_T(-1) for both sizes asks the system to trim the working set, and both hard limits
        // are turned off.
        SetProcessWorkingSetSizeEx(GetCurrentProcess(), SIZE_T(-1), SIZE_T(-1),
                                   QUOTA_LIMITS_HARDWS_MIN_DISABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE);
        workingSetPinned = false;
    }
    if (savedPriorityClass != 0) {
        SetPriorityClass(GetCurrentProcess(), savedPriorityClass);
        savedPriorityClass = 0;
    }
    if (mmcssTask) {
        AvRevertMmThreadCharacteristics(mmcssTask);
        mmcssTask = nullptr;
    }
    if (timerActive) {
        // A suspended period has already been ended, so ending it again would unbalance the begin
        // and end pairs.
        if (!timerSuspended)
            timeEndPeriod(timerPeriodMs);
        timerActive = false;
        timerPeriodMs = 0;
        timerSuspended = false;
    }
    qInfo() << "[perf] roi che do uu tien tai nguyen";
}

void GamePerformanceMode::suspendFrameTimer()
{
    // Acts only when enter's timeBeginPeriod succeeded; each suspend is matched by exactly one
    // timeEndPeriod.
    if (timerActive && !timerSuspended) {
        timeEndPeriod(timerPeriodMs);
        timerSuspended = true;
    }
}

void GamePerformanceMode::resumeFrameTimer()
{
    // This flag is true only between a suspend and the next resume or leave, so this never begins
    // a period that enter did not.
    if (timerSuspended) {
        timeBeginPeriod(timerPeriodMs);
        timerSuspended = false;
    }
}

} // namespace kelm
