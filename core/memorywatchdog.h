#pragma once

#include <QObject>
#include <QVector>

#include <functional>

class QTimer;

namespace kelm {

// An optional diagnostic: samples the process's memory every interval, logs it,
// learns a baseline of private bytes and raises one alarm per process when
// commit runs low, the address space fragments or private bytes balloon.
// It only observes.
class MemoryWatchdog : public QObject
{
    Q_OBJECT
public:
    struct Sample
    {
        qint64 privateBytes = 0;
        qint64 workingSet = 0;
        qint64 availableCommit = 0;
        qint64 largestFreeBlock = 0;
        int memoryLoad = 0;
    };
    using Sampler = std::function<Sample()>;
    using Clock = std::function<qint64()>; // ms since the epoch

    explicit MemoryWatchdog(int intervalMs = 30000);

    void start();
    Sample sample() const;
    // The figures of this process and system; 0 where a query failed.
    static Sample readProcess();

    // Tests drive the watchdog with their own readings and time.
    void setSampler(Sampler sampler) { m_sampler = std::move(sampler); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    qint64 baseline() const { return m_baseline; }
    bool alarmed() const { return m_alarmed; }
    const QVector<Sample>& samples() const { return m_samples; }

    static constexpr int kMaxSamples = 300;

public slots:
    void onTick();

private:
    qint64 now() const;
    void updateBaseline();
    void raiseAlarm(const QString& kind, const Sample& s);

    const int m_intervalMs;
    const qint64 m_nearLimitBytes = 512LL * 1024 * 1024;
    const qint64 m_growthBytes = 1536LL * 1024 * 1024;
    const qint64 m_baselineDelayMs = 90000;
    const qint64 m_baselineStep = 128LL * 1024 * 1024;
    const qint64 m_baselineCap = 1536LL * 1024 * 1024;
    const qint64 m_fragmentedBytes = 256LL * 1024 * 1024;

    QTimer* m_timer = nullptr;
    QVector<Sample> m_samples;
    qint64 m_startTime = 0;
    qint64 m_baseline = 0;
    bool m_alarmed = false;
    Sampler m_sampler;
    Clock m_clock;
};

} // namespace kelm
