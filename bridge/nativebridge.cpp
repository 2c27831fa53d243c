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
const QString kAnswerLoop = QStringLiteral("__zvAnswers");
const QString kPacketFunction = QStringLiteral("__zvOnNativePacket");
const QString kDeniedMessage = QStringLiteral("origin not allowed");
// One script run of answers stays about this size; a longer burst takes several.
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
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, &NativeBridge::onWindowObjectCleared);
    publish(frame);
}

void NativeBridge::publish(QWebFrame* frame)
{
    if (!frame)
        return;
    frame->addToJavaScriptWindowObject(kScriptName, m_script, QWebFrame::QtOwnership);
    // The loop that hands a burst of answers to the page, defined once per
    // page before any page script runs: compiling it with every burst cost
    // more than the answers themselves. The page can call it (it could call
    // its own handler as well) but never replace it.
    static const QString answerLoop =
        QStringLiteral("Object.defineProperty(window,'%2',{value:function(a){"
                       "for(var i=0;i<a.length;i+=2){var e=typeof a[i]==='string'?"
                       "{id:a[i],ok:true,result:a[i+1]}:a[i+1];try{window.%1&&window.%1(e);}"
                       "catch(x){setTimeout(function(){throw x;},0);}}}});")
            .arg(kResolveFunction, kAnswerLoop);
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
    bridge::Reply reply;
    reply.other = envelope;
    deliverAnswers({reply});
}

void NativeBridge::deliverAnswers(const QVector<bridge::Reply>& replies)
{
    if (replies.isEmpty() || !m_frame)
        return;
    if (replies.size() == 1) {
        QString script = QStringLiteral("window.%1 && window.%1(").arg(kResolveFunction);
        appendJsSafeJson(script, replies.first().envelope());
        script += QStringLiteral(");");
        m_frame->evaluateJavaScript(script);
        return;
    }
    // The answers of a turn reach the page in one script run: a burst of calls
    // costs one evaluation, not one per answer. The page's answer loop (see
    // publish) looks the handler up afresh for each answer, as a page may
    // replace it; one that throws must not keep the others from the page, and
    // its error still reaches the console. The usual answer travels as its id
    // and result and the loop builds the same object: the engine compiles an
    // object literal per answer at several times the cost.
    static const QString prefix = QStringLiteral("window.%1([").arg(kAnswerLoop);
    QString script;
    for (int i = 0; i < replies.size(); ++i) {
        if (script.isEmpty()) {
            script = prefix;
            script.reserve(qMin(kMaxBatchChars, prefix.size() + 32 * (replies.size() - i)));
        } else {
            script += QLatin1Char(',');
        }
        appendBatchEntry(script, replies.at(i));
        if (script.size() >= kMaxBatchChars || i + 1 == replies.size()) {
            script += QStringLiteral("]);");
            m_frame->evaluateJavaScript(script);
            script.clear();
            if (!m_frame)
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
    // string literal, so they go in escaped.
    const QString script = QStringLiteral("window.%1 && window.%1(%2);").arg(function, toJsSafeJson(payload));
    m_frame->evaluateJavaScript(script);
}

} // namespace kelm
