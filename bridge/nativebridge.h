#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>
#include <QWebFrame>

#include "bridge/bridgerouter.h"
#include "bridge/scriptobject.h"

namespace kelm {

class NativeBridge;

// What pages see as `zvNative`: the three calls, forwarded to the bridge.
class NativeBridgeScript : public ScriptObject
{
    Q_OBJECT
public:
    explicit NativeBridgeScript(NativeBridge* bridge);

public slots:
    void invoke(const QString& callId, const QString& method, const QString& argsJson);
    QString invokeSync(const QString& method, const QString& argsJson);
    QString describe();

private:
    NativeBridge* m_bridge;
};

// Carries answers to one page's answer loop as JSON text; empty text tells the
// loop that its page is gone. Page script never reaches it.
class AnswerChannel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void answers(const QString& batch);
};

// The page bridge: publishes itself as `zvNative` into every page that the
// attached frame loads, turns the page's calls into router calls and hands
// answers and events back through the page's `__zvResolve` and
// `__zvOnNativePacket`. Only pages of the web-UI origin may call methods.
class NativeBridge : public QObject
{
    Q_OBJECT
public:
    explicit NativeBridge(BridgeRouter* router, QObject* parent = nullptr);

    void attachFrame(QWebFrame* frame);
    void publish(QWebFrame* frame);
    void emitEvent(const QString& event, const QJsonValue& data);
    bool isOriginAllowed() const;
    void callPage(const QString& function, const QJsonObject& payload);

    QWebFrame* frame() const { return m_frame; }
    BridgeRouter* router() const { return m_router; }

    // The origin (scheme, host and port) whose pages may call methods; read
    // from the deployment settings at construction.
    QUrl allowedOrigin() const { return m_origin; }

    // Scheme, host and port compared, the scheme's default port standing in
    // for a missing one.
    static bool sameOrigin(const QUrl& a, const QUrl& b);

public slots:
    void invoke(const QString& callId, const QString& method, const QString& argsJson);
    QString invokeSync(const QString& method, const QString& argsJson);
    QString describe();
    void deliverReply(const QJsonObject& envelope);
    void deliverAnswers(const QVector<kelm::bridge::Reply>& replies);

private slots:
    void onWindowObjectCleared();

private:
    BridgeRouter* m_router = nullptr;
    NativeBridgeScript* m_script;
    AnswerChannel* m_channel;
    QPointer<QWebFrame> m_frame;
    QUrl m_origin;
    // The last page address checked against the origin, and the answer.
    mutable QUrl m_checkedUrl;
    mutable bool m_checkedAllowed = false;
};

} // namespace kelm
