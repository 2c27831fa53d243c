#pragma once

#include "bridge/scriptobject.h"
#include "game/activexgate.h"
#include "game/gameframebinder.h"
#include "game/gamemenuchannel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVector>
#include <QWebFrame>

class QTimer;

namespace kelm {

class BridgeRouter;
class EventBus;
class GameChannel;
class LegacyGameProtocol;
class TarnaxWidget;

namespace bridge {
struct Reply;
}

// The script object "gameApp" of the game frame. Published with the program's
// ownership; page script cannot delete it.
class GameJsBridge : public ScriptObject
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

private:
    GameChannel* m_channel;
};

// The game side of the bridge: carries calls between the game movie and the
// game router, through the frame that holds the movie or through the ActiveX
// control, one gate at a time, and calls back into it.
class GameChannel : public QObject, public GameFrameBinder, public ActiveXGate, public GameMenuChannel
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
    RequestInterceptor* legacyProtocol() const override;

    // ActiveXGate
    void setActiveXWidget(TarnaxWidget* widget) override;
    void invoke(const QString& callId, const QString& method, const QString& argsJson) override;
    QString invokeSync(const QString& method, const QString& argsJson) override;
    QString describe() const override;
    void onGameMsg(const QString& json) override;
    void log(const QString& owner, const QString& content, const QString& level) override;
    void requestMemoryDump(const QString& reason, const QString& statsJson) override;

    bool callGame(const QString& function, const QJsonObject& payload);
    // WebKit mode: the movie's function with one argument given as script
    // text, through the one call template; false without a frame.
    bool callMovieScript(const QString& function, const QString& argumentScript);
    bool emitEvent(const QString& name, const QJsonValue& data);
    bool sendEvent(const QString& name, const QJsonValue& data) override;

    void startLiveness();
    ProbeResult probeAlive();

    BridgeRouter* router() const { return m_router; }
    GameJsBridge* jsBridge() const { return m_jsBridge; }
    LegacyGameProtocol* legacy() const { return m_legacy; }
    TarnaxWidget* activeXWidget() const;
    EventBus* bus() const { return m_bus; }
    QWebFrame* frame() const { return m_frame; }
    EventRoute eventRoute() const { return m_eventRoute; }
    bool reportedDead() const { return m_reportedDead; }
    int deadCount() const { return m_deadCount; }
    // Tests shorten the watch.
    void setLivenessIntervalMs(int ms) { m_livenessMs = ms; }

    QJsonArray contextMenuItems;
    // GameMenuChannel
    QJsonArray takeContextMenuItems() override;

signals:
    void boundChanged(bool bound);

public slots:
    void deliverResolved(const QJsonObject& envelope);
    void checkLiveness();

private:
    void deliverAnswers(const QVector<bridge::Reply>& replies);
    void onWindowObjectCleared(QWebFrame* frame);
    void stopLiveness();
    EventRoute probeEventRoute();

    EventBus* m_bus;
    BridgeRouter* m_router;
    GameJsBridge* m_jsBridge;
    LegacyGameProtocol* m_legacy;
    QPointer<QWebFrame> m_frame;
    // Not owned; a widget that is destroyed leaves ActiveX mode silently.
    QPointer<TarnaxWidget> m_activeXWidget;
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
