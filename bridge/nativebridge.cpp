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
// Named only while the answer loop is set up, before any page script runs.
const QString kChannelName = QStringLiteral("__zvAnswerChannel");
const QString kPacketFunction = QStringLiteral("__zvOnNativePacket");
const QString kDeniedMessage = QStringLiteral("origin not allowed");
// One batch of answers stays about this size; a longer burst takes several.
const int kMaxBatchChars = 1 << 20;

// One answer of a batch: `"id",result` for {"id", "ok": true, "result"},
// `0,envelope` for any other.
void appendBatchEntry(QString& out, const bridge::Reply& reply)
{
    if (reply.plainOk) {
        appendJsSafeJson(out, reply.id);
        out += QLatin1Char(',');
        appendJsSafeJson(out, reply.result);
        return;
    }
    out += QLatin1String("0,");
    appendJsSafeJson(out, reply.other);
}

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
      m_channel(new AnswerChannel(this)),
      m_origin(QUrl(deployment().string(QString::fromLatin1(DeploymentSettings::WebUiOrigin)).trimmed()))
{
    if (m_router)
        connect(m_router, &BridgeRouter::answered, this, &NativeBridge::deliverAnswers);
}

void NativeBridge::attachFrame(QWebFrame* frame)
{
    if (!frame)
        return;
    if (m_frame)
        disconnect(m_frame, &QWebFrame::javaScriptWindowObjectCleared, this,
                   &NativeBridge::onWindowObjectCleared);
    m_frame = frame;
    // Published before the resets are followed: in a frame that has no script
    // world yet, publishing makes one, and the reset that reports it would
    // publish a second time into the same window.
    publish(frame);
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, &NativeBridge::onWindowObjectCleared);
}

void NativeBridge::publish(QWebFrame* frame)
{
    if (!frame)
        return;
    // A loop still running for the page before stops at its next answer. Its
    // channel goes on a later turn and takes the loop's tie to it along: the
    // engine must not drop a tie while the loop runs.
    emit m_channel->answers(QString());
    m_channel->deleteLater();
    m_channel = new AnswerChannel(this);
    frame->addToJavaScriptWindowObject(kScriptName, m_script, QWebFrame::QtOwnership);
    frame->addToJavaScriptWindowObject(kChannelName, m_channel, QWebFrame::QtOwnership);
    // The page's answer loop, set up before any page script runs and held only
    // by the channel's signal: no global name that a page could shadow or
    // replace leads to it, the page cannot reach the channel (an exception
    // out of a function tied to a signal brings the engine down), and the
    // loop keeps the engine's own JSON.parse and setTimeout. JSON.parse gives
    // every key, "__proto__" too, as an own key.
    // The page's handler is looked up afresh for each answer, as a page may
    // replace it; one that throws must not keep the others from the page, and
    // its error still reaches the console. The usual answer travels as its id
    // and result, and the loop builds the envelope.
    static const QString answerLoop =
        QStringLiteral(
            "(function(){var w=window,parse=JSON.parse,later=w.setTimeout,sig=w.%2.answers,live=true;"
            "delete w.%2;"
            "function take(t){if(!t){live=false;return;}var a=parse(t);"
            "for(var i=0;live&&i<a.length;i+=2){var e=typeof a[i]==='string'?"
            "{id:a[i],ok:true,result:a[i+1]}:a[i+1];"
            "try{w.%1&&w.%1(e);}catch(x){later(function(){throw x;},0);}}}"
            "sig.connect(take);})();")
            .arg(kResolveFunction, kChannelName);
    frame->evaluateJavaScript(answerLoop);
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
    // A page calls many times from one address: compare it whole, and look at
    // its origin only when it changes.
    const QUrl url = m_frame->url();
    if (url != m_checkedUrl) {
        m_checkedUrl = url;
        m_checkedAllowed = sameOrigin(url, m_origin);
    }
    return m_checkedAllowed;
}

void NativeBridge::invoke(const QString& callId, const QString& method, const QString& argsJson)
{
    if (!m_router)
        return;
    if (!isOriginAllowed()) {
        deliverReply(BridgeRouter::errorEnvelope(callId, ErrorCode::E_DENIED, kDeniedMessage));
        return;
    }
    bool ok = false;
    const QJsonObject args = bridge::parseArgs(argsJson, &ok);
    if (!ok) {
        deliverReply(BridgeRouter::errorEnvelope(callId, ErrorCode::E_BAD_ARGS,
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
    if (!isOriginAllowed())
        return bridge::compactJson(
            BridgeRouter::errorEnvelope(QString(), ErrorCode::E_DENIED, kDeniedMessage));
    return bridge::compactJson(m_router->describe());
}

void NativeBridge::deliverReply(const QJsonObject& envelope)
{
    bridge::Reply reply;
    reply.other = envelope;
    deliverAnswers({reply});
}

void NativeBridge::deliverAnswers(const QVector<bridge::Reply>& replies)
{
    if (!m_frame)
        return;
    // A page handler may navigate: what is left was for the page that is gone.
    const quint64 generation = m_router ? m_router->generation() : 0;
    QString batch;
    for (int i = 0; i < replies.size(); ++i) {
        if (batch.isEmpty()) {
            batch.reserve(qMin(kMaxBatchChars, 32 * (replies.size() - i)));
            batch += QLatin1Char('[');
        } else {
            batch += QLatin1Char(',');
        }
        appendBatchEntry(batch, replies.at(i));
        if (batch.size() >= kMaxBatchChars || i + 1 == replies.size()) {
            batch += QLatin1Char(']');
            emit m_channel->answers(batch);
            batch.clear();
            if (!m_frame || (m_router && m_router->generation() != generation))
                return;
        }
    }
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
    // string literal, so they go in escaped; a "__proto__" key stays a key.
    const QString script =
        QStringLiteral("window.%1 && window.%1(%2);").arg(function, toJsObjectLiteral(payload));
    m_frame->evaluateJavaScript(script);
}

} // namespace kelm
