/*
 * Shows tray balloons at most once per machine for a notice id, by creating a named mutex per id
 * and keeping it open. showOnce first asks alreadyShownOnMachine about the id's marker, then hands
 * the balloon to a TrayPresenter and arms a single-shot timer that hides the tray icon again. The
 * built-in presenter wraps a QSystemTrayIcon. When the icon was hidden, it shows the icon first
 * and holds the balloon until the icon's geometry moves off where it first appeared.
 */
#include "features/machinenotifier.h"

#include "platform/namedmutex.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QStyle>
#include <QTimer>

namespace kelm {
namespace {

class SystemTrayPresenter : public TrayPresenter
{
public:
    explicit SystemTrayPresenter(QObject* parent) : m_icon(new QSystemTrayIcon(parent))
    {
        // Without a QApplication no icon is fetched; an application with no window icon falls back
        // to the style's information icon.
        QIcon icon = qApp ? QApplication::windowIcon() : QIcon();
        if (icon.isNull() && qApp)
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
        m_icon->setIcon(icon);
        m_icon->setToolTip(QStringLiteral("KelmTool"));
        m_placeWait.setInterval(kPlaceCheckMs);
        QObject::connect(&m_placeWait, &QTimer::timeout, [this] { showWhenPlaced(); });
    }
    void showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override
    {
        if (!m_icon)
            return;
        // Only the latest request is kept: a call during the wait replaces the pending balloon and
        // restarts the poll.
        m_pending = {title, message, icon, msecs};
        if (m_icon->isVisible() && !m_placeWait.isActive()) {
            showPending();
            return;
        }
        // The saved first geometry is what showWhenPlaced compares against, and the elapsed timer
        // bounds the wait from this moment.
        if (!m_icon->isVisible()) {
            m_icon->show();
            m_unplaced = m_icon->geometry();
            m_waited.start();
        }
        m_placeWait.start();
    }
    void hide() override
    {
        if (!m_icon)
            return;
        // Stopping the poll drops any balloon still waiting for placement.
        m_placeWait.stop();
        m_icon->hide();
    }

private:
    struct Pending
    {
        QString title, message;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
        int msecs = 0;
    };
    static constexpr int kPlaceCheckMs = 20;
    static constexpr int kPlaceWaitMs = 2000;

    // The tray docks a newly shown icon a moment later; until then its
    // geometry is where the icon's window was made (the screen's corner), and
    // a balloon asked for then points there. A tray that never docks it gets
    // the balloon after a bounded wait all the same.
    void showWhenPlaced()
    {
        if (!m_icon)
            return;
        // While the icon is still at its first geometry and under 2000 ms have passed since it was
        // shown, keep polling every 20 ms.
        if (m_icon->geometry() == m_unplaced && !m_waited.hasExpired(kPlaceWaitMs))
            return;
        m_placeWait.stop();
        showPending();
    }
    void showPending()
    {
        m_icon->showMessage(m_pending.title, m_pending.message, m_pending.icon, m_pending.msecs);
    }

    // A child of the notifier, which may delete it before this presenter.
    QPointer<QSystemTrayIcon> m_icon;
    QTimer m_placeWait;
    QRect m_unplaced;
    QElapsedTimer m_waited;
    Pending m_pending;
};

} // namespace

MachineNotifier::MachineNotifier()
{
    // Without a tray no presenter is made, so setUp creates no hide timer and showOnce returns
    // before using one.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_presenter = std::make_unique<SystemTrayPresenter>(this);
    setUp();
}

MachineNotifier::MachineNotifier(std::unique_ptr<TrayPresenter> presenter, Timing timing)
    : m_presenter(std::move(presenter)), m_timing(timing)
{
    setUp();
}

MachineNotifier::~MachineNotifier() = default;

void MachineNotifier::setUp()
{
    if (!m_presenter)
        return;
    m_hideTimer = new QTimer(this);
    m_hideTimer->setSingleShot(true);
    connect(m_hideTimer, &QTimer::timeout, this, [this]() {
        if (m_presenter)
            m_presenter->hide();
    });
}

quint32 MachineNotifier::noticeHash(const QString& id)
{
    // Each UTF-8 byte is XORed in and the value then multiplied, wrapping modulo 2^32; a final 0
    // becomes 1, so no id hashes to 0.
    quint32 h = 0x811C9DC5u;
    for (const char c : id.toUtf8()) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h == 0 ? 1 : h;
}

QString MachineNotifier::markerName(const QString& id)
{
    // Ids with equal hashes get the same name and so share one marker, letting one suppress the
    // other.
    return QStringLiteral("Local\\KelmTool_Noti_") + QString::number(noticeHash(id));
}

MachineNotifier::MarkResult MachineNotifier::alreadyShownOnMachine(const QString& id)
{
    platform::NamedMutex::CreateResult result = platform::NamedMutex::CreateResult::Failed;
    std::unique_ptr<platform::NamedMutex> marker =
        platform::NamedMutex::create(markerName(id), false, &result);
    // A failed create reports Failed, which showOnce does not treat as shown, so the notice still
    // appears.
    if (!marker)
        return Failed;
    if (result == platform::NamedMutex::CreateResult::AlreadyExisted)
        return AlreadyShown;
    // Keeping the marker open is what holds the id as shown; beyond kMaxHeldMarkers (32) the
    // oldest held marker is destroyed, so the 33rd mark drops the first.
    m_held.push_back(std::move(marker));
    if (m_held.size() > size_t(kMaxHeldMarkers))
        m_held.erase(m_held.begin());
    return Marked;
}

void MachineNotifier::showOnce(const QString& id, const QString& title, const QString& message,
                               const QString& level)
{
    // The marker check comes before the tray check, so an id is marked even without a tray; an
    // empty id skips marking and always shows.
    if (!id.isEmpty() && alreadyShownOnMachine(id) == AlreadyShown)
        return;
    if (!m_presenter)
        return;
    // Levels other than "warning" and "error", an empty one included, show as Information.
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (level == QLatin1String("warning"))
        icon = QSystemTrayIcon::Warning;
    else if (level == QLatin1String("error"))
        icon = QSystemTrayIcon::Critical;
    m_presenter->showMessage(title.isEmpty() ? QStringLiteral("KelmTool") : title, message, icon,
                             m_timing.balloonMs);
    // Each notice restarts the hide timer, so the icon goes hideAfterMs after the latest notice.
    m_hideTimer->start(m_timing.hideAfterMs);
}

} // namespace kelm
