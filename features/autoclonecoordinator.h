#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QVector>

class QProcess;
class QTimer;

namespace kelm {

class AccountStore;
class MachineNotifier;
class WebWindowManager;

struct CloneJob
{
    QString username;
    QString server;
    QString serverLabel;
};

struct CloneChild
{
    int queueIndex = -1;
    int slot = 0;
    QElapsedTimer started;
    QByteArray buffer;
    bool timedOut = false;
};

// Clone check-in, the parent side: runs saved accounts in child copies of the
// program, a few at a time, reads their progress lines, maps their exit codes
// to results and reports every step to the open web windows.
class AutoCloneCoordinator : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxParallelLimit = 10;

    AutoCloneCoordinator(AccountStore* store, WebWindowManager* windows, MachineNotifier* notifier);
    ~AutoCloneCoordinator() override;

    bool start(const QJsonArray& accounts, int timeoutMs, int maxParallel, QString* error = nullptr);
    void stop();
    QJsonObject status() const;

    // Top-left corner of a slot's window in an available screen area.
    static QPoint slotPosition(const QRect& area, int slot);
    static QString exitCodeToError(int code);

    // The program started for each account: this program unless a test says otherwise.
    void setProgram(const QString& program) { m_program = program; }
    // The parent's margin after a child's own time limit, the check interval
    // and the shortest time limit a run accepts.
    struct Timing
    {
        int marginMs = 30000;
        int intervalMs = 1000;
        int minTimeoutMs = 30000;
    };
    void setTiming(const Timing& timing);

signals:
    // Every progress packet, as the web windows get it.
    void progress(const QJsonObject& packet);

private:
    void pump();
    void launch(int index);
    void onChildOutput(QProcess* process);
    void handleChildMessage(const CloneChild& child, const QJsonObject& message);
    void onChildFinished(QProcess* process, int exitCode, bool crashed);
    void reportResult(int index, bool ok, const QString& message);
    void checkTimeouts();
    void finish(bool stopped);
    QJsonObject statusCore() const;
    void publishProgress(const QString& phase, const QJsonObject& fields);
    QJsonObject jobFields(int index) const;

    AccountStore* m_store = nullptr;
    WebWindowManager* m_windows = nullptr;
    MachineNotifier* m_notifier = nullptr;
    QVector<CloneJob> m_queue;
    QHash<QProcess*, CloneChild> m_children;
    QVector<bool> m_slots;
    int m_nextIndex = 0;
    int m_done = 0;
    int m_success = 0;
    int m_failed = 0;
    int m_timeoutMs = 300000;
    int m_maxParallel = 3;
    bool m_running = false;
    bool m_stopping = false;
    QTimer* m_watchdog = nullptr;
    Timing m_timing;
    QString m_program;
};

} // namespace kelm
