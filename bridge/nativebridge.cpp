#include "bridge/nativebridge.h"

#include "bridge/bridgerouter.h"
#include "bridge/jssafejson.h"
#include "core/deployment.h"

#include <QWebFrame>

namespace kelm {

using bridge::ErrorCode;

namespace {

const QString kScriptName = QStringLiteral("zvNative");
const QString kResolveFunction = QStringLiteral("__zvResolve");
const QString kPacketFunction = QStringLiteral("__zvOnNativePacket");
const QString kDeniedMessage = QStringLiteral("origin not allowed");

int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

} // namespace

NativeBridgeScript::NativeBridgeScript(NativeBridge* bridge) : ScriptObject(bridge), m_bridge(bridge) {}

void NativeBridgeScript::invoke(const QString& callId, const QString& method, const QString& argsJson)
{
    m_bridge->invoke(callId, method, argsJson);
}

QString NativeBridgeScript::invokeSync(const QString& method, const QString& argsJson)
{
    return m_bridge->invokeSync(method, argsJson);
}

QString NativeBridgeScript::describe()
{
    return m_bridge->describe();
}

NativeBridge::NativeBridge(BridgeRouter* router, QObject* parent)
    : QObject(parent), m_router(router), m_script(new NativeBridgeScript(this)),
      m_origin(QUrl(deployment().string(QString::fromLatin1(DeploymentSettings::WebUiOrigin)).trimmed()))
{
    if (m_router)
        connect(m_router, &BridgeRouter::resolved, this, &NativeBridge::deliverReply);
}

void NativeBridge::attachFrame(QWebFrame* frame)
{
    if (!frame)
        return;
    if (m_frame)
        disconnect(m_frame, &QWebFrame::javaScriptWindowObjectCleared, this,
                   &NativeBridge::onWindowObjectCleared);
    m_frame = frame;
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, &NativeBridge::onWindowObjectCleared);
    publish(frame);
}

void NativeBridge::publish(QWebFrame* frame)
{
    if (frame)
        frame->addToJavaScriptWindowObject(kScriptName, m_script, QWebFrame::QtOwnership);
}

void NativeBridge::onWindowObjectCleared()
{
    // A new page: answers to the old page's calls must never reach it.
    if (m_router)
        m_router->reset();
    publish(m_frame);
}

bool NativeBridge::sameOrigin(const QUrl& a, const QUrl& b)
{
    const QString host = a.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower())
        return false;
    if (host.compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) != 0)
        return false;
    const int port = defaultPort(scheme);
    return a.port(port) == b.port(port);
}

bool NativeBridge::isOriginAllowed() const
{
    if (!m_frame)
        return false;
    return sameOrigin(m_frame->url(), m_origin);
}

void NativeBridge::invoke(const QString& callId, const QString& method, const QString& argsJson)
{
    if (!m_router)
        return;
    if (!isOriginAllowed()) {
        callPage(kResolveFunction, BridgeRouter::errorEnvelope(callId, ErrorCode::E_DENIED, kDeniedMessage));
        return;
    }
    bool ok = false;
    const QJsonObject args = bridge::parseArgs(argsJson, &ok);
    if (!ok) {
        callPage(kResolveFunction, BridgeRouter::errorEnvelope(callId, ErrorCode::E_BAD_ARGS,
                                                               QString::fromLatin1(bridge::kBadArgsMessage)));
        return;
    }
    m_router->dispatch(callId, method, args);
}

QString NativeBridge::invokeSync(const QString& method, const QString& argsJson)
{
    if (!m_router)
        return bridge::compactJson(BridgeRouter::errorEnvelope(QString(), ErrorCode::E_INTERNAL, QString()));
    if (!isOriginAllowed())
        return bridge::compactJson(
            BridgeRouter::errorEnvelope(QString(), ErrorCode::E_DENIED, kDeniedMessage));
    bool ok = false;
    const QJsonObject args = bridge::parseArgs(argsJson, &ok);
    if (!ok) {
        return bridge::compactJson(BridgeRouter::errorEnvelope(QString(), ErrorCode::E_BAD_ARGS,
                                                               QString::fromLatin1(bridge::kBadArgsMessage)));
    }
    return bridge::compactJson(m_router->dispatchSync(method, args));
}

QString NativeBridge::describe()
{
    if (!m_router)
        return QStringLiteral("{}");
    return bridge::compactJson(m_router->describe());
}

void NativeBridge::deliverReply(const QJsonObject& envelope)
{
    callPage(kResolveFunction, envelope);
}

void NativeBridge::emitEvent(const QString& event, const QJsonValue& data)
{
    if (event.isEmpty())
        return;
    callPage(kPacketFunction, QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("data"), data}});
}

void NativeBridge::callPage(const QString& function, const QJsonObject& payload)
{
    if (!m_frame)
        return;
    // U+2028/U+2029 end a line in this engine's script parser, even inside a
    // string literal, so they go in escaped.
    const QString script = QStringLiteral("window.%1 && window.%1(%2);").arg(function, toJsSafeJson(payload));
    m_frame->evaluateJavaScript(script);
}

} // namespace kelm
