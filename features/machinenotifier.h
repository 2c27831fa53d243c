#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

class QTimer;

namespace kelm {

namespace platform {
class NamedMutex;
}

// Where a notice balloon goes: the system tray in the program. Tests hand in
// their own, since a headless display has no tray.
class TrayPresenter
{
public:
    virtual ~TrayPresenter() = default;
    virtual void showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                             int msecs) = 0;
    virtual void hide() = 0;
};

// How long a balloon shows, and when the tray icon goes again.
struct NoticeTiming
{
    int balloonMs = 12000;
    int hideAfterMs = 13000;
};

// Tray notices shown at most once per machine for a notice id, for as long as
// some process of the program holds that id's marker.
class MachineNotifier : public QObject
{
    Q_OBJECT
public:
    enum MarkResult { Marked = 0, AlreadyShown = 1, Failed = 2 };
    Q_ENUM(MarkResult)

    using Timing = NoticeTiming;

    // The system tray when there is one; without it notices are dropped.
    MachineNotifier();
    // A null presenter behaves as a system without a tray.
    explicit MachineNotifier(std::unique_ptr<TrayPresenter> presenter, Timing timing = Timing());
    ~MachineNotifier() override;

    MarkResult alreadyShownOnMachine(const QString& id);

    static quint32 noticeHash(const QString& id);
    static QString markerName(const QString& id);

    bool hasTray() const { return m_presenter != nullptr; }
    int heldMarkers() const { return int(m_held.size()); }
    static constexpr int kMaxHeldMarkers = 32;

public slots:
    void showOnce(const QString& id, const QString& title, const QString& message, const QString& level);

private:
    void setUp();

    std::unique_ptr<TrayPresenter> m_presenter;
    QTimer* m_hideTimer = nullptr;
    Timing m_timing;
    std::vector<std::unique_ptr<platform::NamedMutex>> m_held;
};

} // namespace kelm
