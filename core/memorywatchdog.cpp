/*
 * Samples process and system memory on a timer, logs every sample, and raises at most one alarm
 * per watchdog: when the available commit is near its limit, when the largest free address block
 * is small, or when private bytes grow past a baseline. start creates the timer once and logs a
 * first sample. Each tick then stores the sample in a bounded list, updates the baseline once the
 * delay has passed, logs, and checks the three alarms in that order. The alarm logs a critical
 * line and writes a dump when the native part loads.
 */
#include "core/memorywatchdog.h"

#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "platform/processmemory.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace kelm {

namespace {

// Integer division truncates toward zero, so 1.5 MiB prints as "1".
QString mib(qint64 bytes)
{
    return QString::number(bytes / 1048576);
}

constexpr int kMaxRegions = 200000;

// Walks the address space region by region from address 0, for at most kMaxRegions regions.
qint64 largestFreeRegion()
{
    const platform::AddressSpace space;
    quint64 largest = 0;
    quint64 address = 0;
    platform::MemoryRegion region;
    for (int i = 0; i < kMaxRegions && space.query(address, &region); ++i) {
        if (region.free)
            largest = std::max(largest, region.size);
        const quint64 next = region.base + region.size;
        // Stops when the next address does not move forward, as on wrap-around, which would
        // otherwise loop.
        if (next <= address)
            break;
        address = next;
    }
    return qint64(std::min<quint64>(largest, quint64(std::numeric_limits<qint64>::max())));
}

} // namespace

MemoryWatchdog::MemoryWatchdog(int intervalMs) : m_intervalMs(intervalMs) {}

// When a query fails, its fields keep their Sample defaults.
MemoryWatchdog::Sample MemoryWatchdog::readProcess()
{
    Sample s;
    const platform::ProcessMemoryCounters counters = platform::processMemoryCounters();
    if (counters.ok) {
        s.privateBytes = counters.privateUsage;
        s.workingSet = counters.workingSetSize;
    }
    s.largestFreeBlock = largestFreeRegion();
    const platform::SystemMemoryStatus status = platform::systemMemoryStatus();
    if (status.ok) {
        s.availableCommit = status.availPageFile;
        s.memoryLoad = status.memoryLoad;
    }
    return s;
}

MemoryWatchdog::Sample MemoryWatchdog::sample() const
{
    return m_sampler ? m_sampler() : readProcess();
}

qint64 MemoryWatchdog::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void MemoryWatchdog::start()
{
    // A second call does nothing.
    if (m_timer)
        return;
    m_startTime = now();
    m_timer = new QTimer(this);
    m_timer->setInterval(m_intervalMs);
    connect(m_timer, &QTimer::timeout, this, &MemoryWatchdog::onTick);
    m_timer->start();
    const Sample s = sample();
    qInfo().noquote() << QStringLiteral("[mem] bat dau canh - private %1 MB, may con cap duoc %2 MB")
                             .arg(mib(s.privateBytes), mib(s.availableCommit));
}

void MemoryWatchdog::onTick()
{
    const Sample s = sample();
    // elapsed is in milliseconds and is logged as whole minutes. For example, 150000 ms is logged
    // as 2.
    const qint64 elapsed = now() - m_startTime;
    m_samples.append(s);
    // Only the latest kMaxSamples samples are kept; the oldest is dropped.
    if (m_samples.size() > kMaxSamples)
        m_samples.removeFirst();
    if (elapsed >= m_baselineDelayMs)
        updateBaseline();

    qInfo().noquote() << QStringLiteral(
                             "[mem] t=%1p private=%2MB ws=%3MB mayConCap=%4MB khoiLienMach=%5MB load=%6%")
                             .arg(QString::number(elapsed / 60000), mib(s.privateBytes), mib(s.workingSet),
                                  mib(s.availableCommit), mib(s.largestFreeBlock),
                                  QString::number(s.memoryLoad));

    if (m_alarmed)
        return;
    // A figure of 0 is a failed query and never raises the alarm.
    if (s.availableCommit > 0 && s.availableCommit < m_nearLimitBytes)
        raiseAlarm(QStringLiteral("native-nearlimit"), s);
    else if (s.largestFreeBlock > 0 && s.largestFreeBlock < m_fragmentedBytes)
        raiseAlarm(QStringLiteral("native-fragmented"), s);
    else if (m_baseline > 0 && s.privateBytes > m_baseline + m_growthBytes)
        raiseAlarm(QStringLiteral("native-growth"), s);
}

void MemoryWatchdog::raiseAlarm(const QString& kind, const Sample& s)
{
    // Set first, so onTick stops checking for the rest of this watchdog's life.
    m_alarmed = true;
    const QString line =
        QStringLiteral(
            "[mem] BAN: %1 - private %2 MB, may con cap duoc %3 MB, khoi lien mach lon nhat %4 MB, nen %5 MB")
            .arg(kind, mib(s.privateBytes), mib(s.availableCommit), mib(s.largestFreeBlock), mib(m_baseline));
    qCritical().noquote() << line;
    if (ensureNativeLoaded())
        crashreport::writeOomDump(kind, line);
}

void MemoryWatchdog::updateBaseline()
{
    if (m_samples.isEmpty())
        return;
    // Takes the minimum private bytes over the last up to six samples. For example, 300, 310, 305,
    // 320, 330 and 315 MB give 300 MB.
    const int k = std::min(6, m_samples.size());
    qint64 m = m_samples.last().privateBytes;
    for (int i = m_samples.size() - k; i < m_samples.size(); ++i)
        m = std::min(m, m_samples.at(i).privateBytes);
    if (m <= 0)
        return;

    const qint64 old = m_baseline;
    qint64 next = old;
    // The first baseline is min(m, cap). A lower m lowers it at once. A higher m raises it only
    // when m reaches old plus the step, then limited by the cap but never below old. For example,
    // with old 400, step 50 and cap 600: m of 430 keeps 400, 460 gives 460, 700 gives 600, and 350
    // gives 350.
    if (old <= 0)
        next = std::min(m, m_baselineCap);
    else if (m < old)
        next = m;
    else if (m >= old + m_baselineStep)
        next = std::max(old, std::min(m, m_baselineCap));
    m_baseline = next;
    if (next == old)
        return;

    // The word shows whether the baseline was first set, raised or lowered.
    const QString word = old <= 0     ? QStringLiteral("chot")
                         : next > old ? QStringLiteral("nang")
                                      : QStringLiteral("ha");
    qInfo().noquote() << QStringLiteral("[mem] %1 nen %2 MB (min %3 mau gan nhat) -> nguong phinh = %4 MB")
                             .arg(word, mib(next), QString::number(k), mib(next + m_growthBytes));
}

} // namespace kelm
