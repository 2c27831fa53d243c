#pragma once

#include "core/cloneargs.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace kelm {

class AccountStore;
class GameHost;
class NavigationController;

// The clone child's own coordinator: logs into the portal with the account's
// saved cookies, opens the chosen server's play page, lets the game decide,
// reports progress as "ZVCLONE " lines on standard output and ends with an
// exit code that carries the result.
class CloneWorker : public QObject
{
    Q_OBJECT
public:
    struct Timing
    {
        int enterDelayMs = 1000;
        int retryDelayMs = 2000;
    };

    CloneWorker(NavigationController* navigation, GameHost* host, AccountStore* store,
                const CloneLaunchArgs& args, QObject* parent = nullptr);

    void start();
    void reportGameResult(int value);
    bool isRunning() const { return m_running; }
    bool hasResult() const { return m_resulted; }
    int resultCode() const { return m_resultCode; }

    static QString playGameUrl(const QString& svid);

    // Where the lines go: standard output unless a test says otherwise.
    void setLineSink(std::function<void(const QByteArray&)> sink) { m_sink = std::move(sink); }
    void setTiming(const Timing& timing) { m_timing = timing; }

public slots:
    void onPageLoaded(bool ok);

private:
    void enterGame();
    void finish(int code);
    void emitLine(const QString& phase, const QJsonObject& fields = QJsonObject());
    void onAboutToQuit();
    void onOverallTimeout();

    NavigationController* m_navigation = nullptr;
    GameHost* m_host = nullptr;
    AccountStore* m_store = nullptr;
    CloneLaunchArgs m_args;
    bool m_running = false;
    bool m_resulted = false;
    int m_resultCode = -1;
    int m_failScore = 0;
    QTimer m_overallTimer;
    QTimer m_enterTimer;
    QTimer m_retryTimer;
    Timing m_timing;
    std::function<void(const QByteArray&)> m_sink;
};

} // namespace kelm
