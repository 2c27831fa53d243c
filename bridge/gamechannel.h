#pragma once

#include "game/gameframebinder.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWebFrame>

class QTimer;

namespace kelm {

class BridgeRouter;
class EventBus;
class GameChannel;

// The script object "gameApp" of the game frame. Published with the program's
// ownership; page script cannot delete it.
class GameJsBridge : public QObject
{
    Q_OBJECT
public:
    explicit GameJsBridge(GameChannel* channel);

public slots:
    void invoke(const QString& callId, const QString& method, const QString& argsJson);
    QString invokeSync(const QString& method, const QString& argsJson);
    QString describe();
    void onGameMsg(const QString& json);
    void log(const QString& owner, const QString& content, const QString& level);
    void requestMemoryDump(const QString& reason, const QString& statsJson);

protected:
    bool event(QEvent* event) override;

private:
    GameChannel* m_channel;
};

// The game side of the bridge: carries calls between the game movie and the
// game router through the frame that holds the movie, and calls back into it.
class GameChannel : public QObject, public GameFrameBinder
{
    Q_OBJECT
public:
    enum class EventRoute { Unknown = 0, Event = 1, Legacy = 2 };
    enum class ProbeResult { Unknown = 0, Alive = 1, Dead = 2 };

    static constexpr int kLivenessIntervalMs = 60000;

    GameChannel(EventBus* bus, QObject* parent = nullptr);
    ~GameChannel() override;

    static QWebFrame* findGameFrame(QWebFrame* frame);

    // GameFrameBinder
    QObject* binderObject() override { return this; }
    QWebFrame* locateGameFrame(QWebFrame* root) const override;
    void bindFrame(QWebFrame* frame) override;
    void unbindFrame() override;
    bool isBound() const override;
    RequestInterceptor* legacyProtocol() const override { return nullptr; }

    void invoke(const QString& callId, const QString& method, const QString& argsJson);
    QString invokeSync(const QString& method, const QString& argsJson);
    QString describe() const;
    bool callGame(const QString& function, const QJsonObject& payload);
    bool emitEvent(const QString& name, const QJsonValue& data);
    bool sendEvent(const QString& name, const QJsonValue& data);

    void startLiveness();
    ProbeResult probeAlive();

    BridgeRouter* router() const { return m_router; }
    GameJsBridge* jsBridge() const { return m_jsBridge; }
    EventBus* bus() const { return m_bus; }
    QWebFrame* frame() const { return m_frame; }
    EventRoute eventRoute() const { return m_eventRoute; }
    bool reportedDead() const { return m_reportedDead; }
    int deadCount() const { return m_deadCount; }
    // Tests shorten the watch.
    void setLivenessIntervalMs(int ms) { m_livenessMs = ms; }

    QJsonArray contextMenuItems;

signals:
    void boundChanged(bool bound);

public slots:
    void deliverResolved(const QJsonObject& envelope);
    void checkLiveness();

private:
    void onWindowObjectCleared(QWebFrame* frame);
    void stopLiveness();
    EventRoute probeEventRoute();

    EventBus* m_bus;
    BridgeRouter* m_router;
    GameJsBridge* m_jsBridge;
    QPointer<QWebFrame> m_frame;
    // Scheme, host and port of the page the frame showed when it was bound.
    QUrl m_boundOrigin;
    // Frames whose clearing signal is connected: one connection per frame.
    QSet<QWebFrame*> m_watchedFrames;
    bool m_binding = false;
    EventRoute m_eventRoute = EventRoute::Unknown;
    QTimer* m_livenessTimer = nullptr;
    int m_livenessMs = kLivenessIntervalMs;
    bool m_reportedDead = false;
    int m_deadCount = 0;
};

} // namespace kelm
