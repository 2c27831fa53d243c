/*
 * Runs clone check-in for a list of accounts, starting one copy of this program in worker mode per
 * account, at most maxParallel at once. start cleans the list and limits, then pump launches
 * children until the limit or the queue's end. Each ending child frees its screen slot, records a
 * result and calls pump again, and the run ends once no child is left and the queue is used up.
 * Children report progress as "ZVCLONE " lines of JSON on standard output, which are forwarded
 * with the job's fields, and a watchdog kills children that overrun. Every event goes out through
 * publishProgress as one packet carrying the current counts.
 */
#include "features/autoclonecoordinator.h"

#include "core/errorcatalog.h"
#include "core/outsidejson.h"
#include "features/accountstore.h"
#include "features/machinenotifier.h"
#include "features/webwindowmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QScreen>
#include <QTimer>

namespace kelm {
namespace {

// The size of one worker window's cell; slots tile the screen in cells of this size.
constexpr int kCellWidth = 1016;
constexpr int kCellHeight = 660;
// A child writes short progress lines; a longer one is not the protocol.
constexpr int kMaxLineBytes = 64 * 1024;

const QString kNoSavedLogin = QStringLiteral("Chưa lưu đăng nhập trên máy này");

} // namespace

AutoCloneCoordinator::AutoCloneCoordinator(AccountStore* store, WebWindowManager* windows,
                                           MachineNotifier* notifier)
    : m_store(store), m_windows(windows), m_notifier(notifier), m_watchdog(new QTimer(this))
{
    // One second until setTiming sets the interval.
    m_watchdog->setInterval(1000);
    connect(m_watchdog, &QTimer::timeout, this, &AutoCloneCoordinator::checkTimeouts);
}

AutoCloneCoordinator::~AutoCloneCoordinator()
{
    // The map is emptied and each child disconnected before the kill, so its finished signal
    // reports nothing; each child gets up to 3 s to end.
    const QList<QProcess*> running = m_children.keys();
    m_children.clear();
    for (QProcess* p : running) {
        p->disconnect(this);
        p->kill();
        p->waitForFinished(3000);
    }
}

void AutoCloneCoordinator::setTiming(const Timing& timing)
{
    m_timing = timing;
    m_watchdog->setInterval(timing.intervalMs);
}

// An account needs a username and a server, which may be a JSON number or a string: 1001 becomes
// "1001" through the 17-digit format. Entries lacking either are dropped without a message.
bool AutoCloneCoordinator::start(const QJsonArray& accounts, int timeoutMs, int maxParallel, QString* error)
{
    const auto refuse = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (m_running)
        return refuse(QStringLiteral("Đang điểm danh, hãy dừng lượt hiện tại trước."));
    if (!m_store)
        return refuse(QStringLiteral("Chưa sẵn sàng."));
    m_queue.clear();
    for (const QJsonValue& v : accounts) {
        const QJsonObject o = v.toObject();
        CloneJob job;
        job.username = o.value(QLatin1String("username")).toString().trimmed().toLower();
        const QJsonValue server = o.value(QLatin1String("server"));
        job.server =
            (server.isDouble() ? QString::number(server.toDouble(), 'g', 17) : server.toString()).trimmed();
        job.serverLabel = o.value(QLatin1String("serverLabel")).toString().trimmed();
        if (!job.username.isEmpty() && !job.server.isEmpty())
            m_queue << job;
    }
    if (m_queue.isEmpty())
        return refuse(QStringLiteral("Chưa chọn tài khoản nào (hoặc thiếu ServerID)."));

    // A timeout below 1 means 300000 ms, then it is clamped to minTimeoutMs..900000; maxParallel
    // below 1 means 3, then it is clamped to 1..maxParallelLimit.
    m_timeoutMs = qBound(m_timing.minTimeoutMs, timeoutMs < 1 ? 300000 : timeoutMs, 900000);
    m_maxParallel = qBound(1, maxParallel < 1 ? 3 : maxParallel, maxParallelLimit);
    m_slots = QVector<bool>(m_maxParallel, false);
    m_nextIndex = m_done = m_success = m_failed = 0;
    m_running = true;
    m_stopping = false;
    publishProgress(QStringLiteral("started"), QJsonObject());
    m_watchdog->start();
    pump();
    return true;
}

// Also ends the run: if every account fails the readiness check, the run ends inside this loop
// without a child ever starting.
void AutoCloneCoordinator::pump()
{
    if (!m_running || m_stopping)
        return;
    while (m_children.size() < m_maxParallel && m_nextIndex < m_queue.size()) {
        const int i = m_nextIndex++;
        launch(i);
        // A result reported inside the launch may have ended the run.
        if (!m_running || m_stopping)
            return;
    }
    if (m_children.isEmpty() && m_nextIndex >= m_queue.size())
        finish(false);
}

// Example: a 2560x1400 area gives 2 columns and 2 rows, so slot 3 sits at (1016,660); slot 4 gives
// k=34, so x=34 % 1545=34 and y=34 % 741=34, and extra windows cascade in 34 px steps.
QPoint AutoCloneCoordinator::slotPosition(const QRect& area, int slot)
{
    const int left = area.left();
    const int top = area.top();
    const int w = area.width();
    const int h = area.height();
    const int cols = qMax(1, w / kCellWidth);
    const int rows = qMax(1, h / kCellHeight);
    int x;
    int y;
    if (slot < cols * rows) {
        x = left + (slot % cols) * kCellWidth;
        y = top + (slot / cols) * kCellHeight;
    } else {
        const int k = (slot - cols * rows + 1) * 34;
        x = left + k % qMax(1, w - (kCellWidth - 1));
        y = top + k % qMax(1, h - (kCellHeight - 1));
    }
    // Clamping keeps the whole cell inside the area; an area narrower than a cell pins it to the
    // left edge.
    x = qBound(left, x, left + qMax(0, w - kCellWidth));
    y = qBound(top, y, top + qMax(0, h - kCellHeight));
    return QPoint(x, y);
}

void AutoCloneCoordinator::launch(int index)
{
    const CloneJob job = m_queue.value(index);
    const AccountRecord record = m_store->load(job.username);
    // An account without a usable saved login is counted as failed without starting a process.
    if (!record.isReady()) {
        reportResult(index, false, kNoSavedLogin);
        return;
    }
    // Takes the first free slot, which fixes where the child's window is placed.
    int slot = 0;
    for (int s = 0; s < m_slots.size(); ++s) {
        if (!m_slots[s]) {
            slot = s;
            break;
        }
    }
    if (slot < m_slots.size())
        m_slots[slot] = true;

    // Used when there is no primary screen.
    QRect area(0, 0, 1280, 800);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    const QPoint pos = slotPosition(area, slot);
    const QStringList args = {
        QStringLiteral("--clone-worker"),
        QStringLiteral("--clone-user=") + job.username,
        QStringLiteral("--clone-svid=") + job.server,
        QStringLiteral("--clone-label=") + job.serverLabel,
        QStringLiteral("--clone-timeout=") + QString::number(m_timeoutMs),
        QStringLiteral("--clone-pos=%1,%2").arg(pos.x()).arg(pos.y()),
    };

    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Nobody reads the child's error output: it must not pile up here.
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process]() { onChildOutput(process); });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, process](int code, QProcess::ExitStatus status) {
                onChildFinished(process, code, status == QProcess::CrashExit);
            });
    // FailedToStart brings no finished signal, so it is routed to onChildFinished as a crash.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            onChildFinished(process, 3, true);
    });
    CloneChild child;
    child.queueIndex = index;
    child.slot = slot;
    child.started.start();
    // Registered before start, so a failure reported during start finds its entry and is counted
    // once.
    m_children.insert(process, child);
    // An empty m_program runs this same executable.
    process->start(m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program, args,
                   QIODevice::ReadWrite);
    // A start that failed at once has been reported already.
    if (m_children.contains(process))
        publishProgress(QStringLiteral("enter"), jobFields(index));
}

QJsonObject AutoCloneCoordinator::jobFields(int index) const
{
    const CloneJob job = m_queue.value(index);
    return QJsonObject{{QStringLiteral("username"), job.username},
                       {QStringLiteral("server"), job.server},
                       {QStringLiteral("serverLabel"), job.serverLabel}};
}

void AutoCloneCoordinator::onChildOutput(QProcess* process)
{
    const auto it = m_children.find(process);
    if (it == m_children.end())
        return;
    it->buffer += process->readAllStandardOutput();
    // The entry is looked up again on every pass, so a child removed while a line was handled is
    // not touched.
    for (;;) {
        const auto record = m_children.find(process);
        if (record == m_children.end())
            return;
        const int lf = record->buffer.indexOf('\n');
        if (lf < 0) {
            // An endless line is dropped rather than kept growing.
            if (record->buffer.size() > kMaxLineBytes)
                record->buffer.clear();
            return;
        }
        const QByteArray line = record->buffer.left(lf).trimmed();
        record->buffer.remove(0, lf + 1);
        // Other lines are skipped; mid(8) drops the 8-byte "ZVCLONE " prefix.
        if (line.size() > kMaxLineBytes || !line.startsWith("ZVCLONE "))
            continue;
        const QJsonObject message = outsidejson::readObject(line.mid(8));
        if (!message.isEmpty())
            handleChildMessage(*record, message);
    }
}

void AutoCloneCoordinator::handleChildMessage(const CloneChild& child, const QJsonObject& message)
{
    if (child.queueIndex < 0 || child.queueIndex >= m_queue.size())
        return;
    const QString phase = message.value(QLatin1String("phase")).toString();
    // The result comes from the exit code in onChildFinished, so a child's own "result" message is
    // ignored; the job's fields override any of the same name.
    if (phase.isEmpty() || phase == QLatin1String("result"))
        return;
    QJsonObject fields = message;
    fields.remove(QStringLiteral("phase"));
    const QJsonObject job = jobFields(child.queueIndex);
    for (auto it = job.begin(); it != job.end(); ++it)
        fields.insert(it.key(), it.value());
    publishProgress(phase, fields);
}

void AutoCloneCoordinator::onChildFinished(QProcess* process, int exitCode, bool crashed)
{
    const auto it = m_children.find(process);
    // An unknown process has already been handled, e.g. a finished signal arriving after a start
    // failure.
    if (it == m_children.end())
        return;
    const CloneChild child = it.value();
    m_children.erase(it);
    if (child.slot >= 0 && child.slot < m_slots.size())
        m_slots[child.slot] = false;
    process->disconnect(this);
    process->deleteLater();

    // While stopping no result is recorded; the run ends when the last child does.
    if (m_stopping) {
        if (m_children.isEmpty())
            finish(true);
        return;
    }
    const bool ok = !crashed && exitCode == 0;
    QString message;
    if (!ok) {
        // timedOut is checked first, because a child killed by the watchdog or by stop also ends
        // as a crash.
        if (child.timedOut)
            message = QStringLiteral("Quá thời gian chờ");
        else if (crashed)
            message = QStringLiteral("Cửa sổ con dừng đột ngột");
        else
            message = exitCodeToError(exitCode);
    }
    reportResult(child.queueIndex, ok, message);
    pump();
}

// Maps worker exit codes to catalog messages; any code not listed gives C1005.
QString AutoCloneCoordinator::exitCodeToError(int code)
{
    switch (code) {
    case 0:
        return QString();
    case 3:
        return ErrorCatalog::userMessage(QStringLiteral("C1001"));
    case 4:
        return ErrorCatalog::userMessage(QStringLiteral("C1002"));
    case 6:
        return ErrorCatalog::userMessage(QStringLiteral("C1004"));
    case 7:
        return ErrorCatalog::userMessage(QStringLiteral("C1006"));
    default:
        return ErrorCatalog::userMessage(QStringLiteral("C1005"));
    }
}

void AutoCloneCoordinator::reportResult(int index, bool ok, const QString& message)
{
    if (index < 0 || index >= m_queue.size())
        return;
    // Counts results with or without a process, so m_done reaches the queue size when all are
    // done.
    ++m_done;
    if (ok)
        ++m_success;
    else
        ++m_failed;
    QJsonObject fields = jobFields(index);
    fields.insert(QStringLiteral("ok"), ok);
    if (!message.isEmpty())
        fields.insert(QStringLiteral("message"), message);
    publishProgress(QStringLiteral("result"), fields);
}

void AutoCloneCoordinator::checkTimeouts()
{
    // With a 300000 ms timeout, a child is killed once it has run longer than 300000 ms plus
    // marginMs; a marked child is not killed again.
    const qint64 limit = qint64(m_timeoutMs) + m_timing.marginMs;
    QList<QProcess*> overdue;
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (!it->timedOut && it->started.elapsed() > limit) {
            it->timedOut = true;
            overdue << it.key();
        }
    }
    for (QProcess* p : overdue)
        p->kill();
}

void AutoCloneCoordinator::stop()
{
    if (!m_running || m_stopping)
        return;
    // Moving m_nextIndex to the end keeps pump from launching more; children are marked timedOut
    // before the kill.
    m_stopping = true;
    m_nextIndex = m_queue.size();
    if (m_children.isEmpty()) {
        finish(true);
        return;
    }
    const QList<QProcess*> running = m_children.keys();
    for (QProcess* p : running)
        m_children[p].timedOut = true;
    for (QProcess* p : running)
        p->kill();
}

void AutoCloneCoordinator::finish(bool stopped)
{
    // One end per run, however its last child ends.
    if (!m_running)
        return;
    m_running = m_stopping = false;
    m_watchdog->stop();
    publishProgress(stopped ? QStringLiteral("stopped") : QStringLiteral("finished"),
                    QJsonObject{{QStringLiteral("stopped"), stopped}});
    // A notice is shown only when the autoClone window is closed; the current time in the key
    // makes each run's notice distinct.
    const bool windowOpen = m_windows && m_windows->isOpen(QStringLiteral("autoClone"));
    if (!windowOpen && m_notifier)
        m_notifier->showOnce(QStringLiteral("autoclone:done:") +
                                 QString::number(QDateTime::currentMSecsSinceEpoch()),
                             QStringLiteral("Điểm danh clone"),
                             QStringLiteral("Xong: %1 thành công, %2 thất bại.").arg(m_success).arg(m_failed),
                             QStringLiteral("info"));
}

QJsonObject AutoCloneCoordinator::statusCore() const
{
    // "index" holds the count of finished accounts, not a queue position.
    return QJsonObject{
        {QStringLiteral("running"), m_running},        {QStringLiteral("index"), m_done},
        {QStringLiteral("total"), m_queue.size()},     {QStringLiteral("success"), m_success},
        {QStringLiteral("failed"), m_failed},          {QStringLiteral("active"), m_children.size()},
        {QStringLiteral("maxParallel"), m_maxParallel}};
}

QJsonObject AutoCloneCoordinator::status() const
{
    QJsonObject s = statusCore();
    s.insert(QStringLiteral("timeoutMs"), m_timeoutMs);
    s.insert(QStringLiteral("maxParallelLimit"), maxParallelLimit);
    QJsonArray accounts;
    // Lists the account of each live child.
    for (const CloneChild& c : m_children) {
        const CloneJob job = m_queue.value(c.queueIndex);
        accounts.append(QJsonObject{{QStringLiteral("username"), job.username},
                                    {QStringLiteral("serverLabel"), job.serverLabel}});
    }
    s.insert(QStringLiteral("runningAccounts"), accounts);
    return s;
}

void AutoCloneCoordinator::publishProgress(const QString& phase, const QJsonObject& fields)
{
    QJsonObject packet = statusCore();
    packet.insert(QStringLiteral("phase"), phase);
    // Fields override status members of the same name; the packet goes out as a signal and to
    // every web window as "clone:progress".
    for (auto it = fields.begin(); it != fields.end(); ++it)
        packet.insert(it.key(), it.value());
    emit progress(packet);
    if (m_windows)
        m_windows->emitToAll(QStringLiteral("clone:progress"), packet);
}

} // namespace kelm
