/*
 * Connects the Flash game movie to the bridge router, either inside a web frame or through an
 * ActiveX widget. GameChannel binds the frame that holds the loader embed, publishes GameJsBridge
 * as gameApp and runs a shim that wires window functions to it and picks the player element.
 * Script calls pass through parseArgs to the router; its batched answers come back through
 * deliverResolved, which first offers them to the legacy protocol and otherwise calls the movie's
 * _zv_resolve. Each rebind, unbind or mode switch resets the router, so no answer crosses to
 * another page. A liveness timer probes the player and writes a dump after two dead readings in a
 * row.
 */
#include "bridge/gamechannel.h"

#include "bridge/bridgerouter.h"
#include "bridge/jssafejson.h"
#include "bridge/legacygameprotocol.h"
#include "core/eventbus.h"
#include "core/externalinterface.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "game/tarnaxwidget.h"

#include <QDebug>
#include <QTimer>
#include <QWebElement>

namespace kelm {
namespace {

// The name under which the bridge object appears in page script; the shim calls it by this name.
const QString kScriptName = QStringLiteral("gameApp");
const QString kLoaderName = QStringLiteral("Loading.swf");
// Both guards make the call do nothing when the player or the function is missing; %1 is the
// function name and %2 the argument script.
const QString kCallTemplate =
    QStringLiteral("window.flashPlayer && window.flashPlayer.%1 && window.flashPlayer.%1(%2);");

QString shimScript()
{
    // The shim prefers the embed whose src contains the lower-cased loader name, falls back to the
    // first embed, and leaves window.flashPlayer null when there is none; a null reason or stats
    // argument becomes an empty string.
    return QStringLiteral(
               "(function(){var w=window;"
               "w._zv_invoke=function(id,m,a){gameApp.invoke(id,m,a);};"
               "w._zv_invoke_sync=function(m,a){return gameApp.invokeSync(m,a);};"
               "w._zv_describe=function(){return gameApp.describe();};"
               "w._tool_client_msg=function(msg){gameApp.onGameMsg(msg);};"
               "w.printLog=function(o,l,v){gameApp.log(o,l,v==null?'':v);};"
               "w.requestMemoryDump=function(r,s){gameApp.requestMemoryDump(r==null?'':r,s==null?'':s);};"
               "var es=document.getElementsByTagName('embed'),p=null;"
               "for(var i=0;i<es.length;i++){"
               "if((es[i].getAttribute('src')||'').toLowerCase().indexOf('%1')>=0){p=es[i];break;}}"
               "if(!p&&es.length)p=es[0];"
               "w.flashPlayer=p;})();")
        .arg(kLoaderName.toLower());
}

// Yields 1 when the player exposes _zv_event, 2 when it exposes only _tool_server_msg, else 0;
// probeEventRoute maps these numbers to routes.
const QString kRouteProbe =
    QStringLiteral("(function(){var p=window.flashPlayer;if(!p)return 0;"
                   "if(typeof p._zv_event==='function')return 1;"
                   "if(typeof p._tool_server_msg==='function')return 2;return 0;})()");

// Alive only when PercentLoaded exists and returns a number; a throw counts as dead, and no player
// at all as unknown.
const QString kLivenessProbe =
    QStringLiteral("(function(){try{var p=window.flashPlayer;if(!p)return 'unknown';"
                   "if(typeof p.PercentLoaded!=='function')return 'dead';"
                   "return typeof p.PercentLoaded()==='number'?'alive':'dead';}catch(e){return 'dead';}})()");

QUrl frameUrl(QWebFrame* frame)
{
    // Falls back to the requested URL while the frame has no committed URL yet.
    return frame->url().isEmpty() ? frame->requestedUrl() : frame->url();
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    // An empty host never matches, so a page without a host is always foreign; scheme and host
    // compare case-insensitively, ports exactly.
    return !a.host().isEmpty() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port() == b.port();
}

// Every call of the movie goes into the crash report's command ring.
void noteCommand(const QString& method)
{
    // Recorded only when the native library loads; otherwise the command is not noted.
    if (ensureNativeLoaded())
        crashreport::noteSwfCommand(method);
}

} // namespace

// Each forwarding slot checks m_channel first and does nothing, or returns an empty string,
// without it.
GameJsBridge::GameJsBridge(GameChannel* channel) : ScriptObject(channel), m_channel(channel) {}

void GameJsBridge::invoke(const QString& callId, const QString& method, const QString& argsJson)
{
    if (m_channel)
        m_channel->invoke(callId, method, argsJson);
}

QString GameJsBridge::invokeSync(const QString& method, const QString& argsJson)
{
    return m_channel ? m_channel->invokeSync(method, argsJson) : QString();
}

QString GameJsBridge::describe()
{
    return m_channel ? m_channel->describe() : QString();
}

void GameJsBridge::onGameMsg(const QString& json)
{
    if (m_channel)
        m_channel->legacy()->onGameMsg(json);
}

void GameJsBridge::log(const QString& owner, const QString& content, const QString& level)
{
    const QString line =
        QStringLiteral("[swf][%1] %2").arg(owner.isEmpty() ? QStringLiteral("?") : owner, content);
    // The level is judged by its first letter, case-insensitive: e is error, w warning, d debug,
    // and anything else, empty included, info.
    const QChar first = level.isEmpty() ? QLatin1Char('i') : level.at(0).toLower();
    if (first == QLatin1Char('e'))
        qCritical().noquote() << line;
    else if (first == QLatin1Char('w'))
        qWarning().noquote() << line;
    else if (first == QLatin1Char('d'))
        qDebug().noquote() << line;
    else
        qInfo().noquote() << line;
}

void GameJsBridge::requestMemoryDump(const QString& reason, const QString& statsJson)
{
    // Trimmed, cut to 40 characters, and each character outside A-Z, a-z, 0-9, '.', '_', '-'
    // becomes '_', e.g. "out of mem!" gives "out_of_mem_"; an empty result becomes "swf".
    QString cleaned = reason.trimmed().left(40);
    for (QChar& c : cleaned) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    if (cleaned.isEmpty())
        cleaned = QStringLiteral("swf");
    qCritical().noquote() << QStringLiteral("[swf][oom] AS3 bao het bo nho: %1").arg(cleaned);
    if (!ensureNativeLoaded())
        return;
    // Stats are capped at 8192 characters; an empty path means no dump was written, and nothing
    // more is logged.
    const QString path = crashreport::writeOomDump(cleaned, statsJson.left(8192));
    if (!path.isEmpty())
        qCritical().noquote() << QStringLiteral("[swf][oom] da ghi dump: %1").arg(path);
}

GameChannel::GameChannel(EventBus* bus, QObject* parent)
    : QObject(parent), m_bus(bus), m_router(new BridgeRouter(this)), m_jsBridge(new GameJsBridge(this)),
      m_legacy(new LegacyGameProtocol(this))
{
    // The gate key is merged into every describe answer of this router.
    m_router->setContext(QJsonObject{{QStringLiteral("gate"), QStringLiteral("swf")}});
    // Batched router answers are handed to the movie one by one in deliverAnswers.
    connect(m_router, &BridgeRouter::answered, this, &GameChannel::deliverAnswers);
}

GameChannel::~GameChannel() = default;

RequestInterceptor* GameChannel::legacyProtocol() const
{
    return m_legacy;
}

TarnaxWidget* GameChannel::activeXWidget() const
{
    return m_activeXWidget;
}

QWebFrame* GameChannel::findGameFrame(QWebFrame* root)
{
    // Depth first, a frame before its children; iterative, so a page of many
    // frames costs no stack.
    QList<QWebFrame*> stack;
    if (root)
        stack << root;
    while (!stack.isEmpty()) {
        QWebFrame* frame = stack.takeLast();
        for (const QWebElement& embed : frame->findAllElements(QStringLiteral("embed"))) {
            // Each frame's embeds are scanned for a src containing the loader name,
            // case-insensitive.
            if (embed.attribute(QStringLiteral("src")).contains(kLoaderName, Qt::CaseInsensitive))
                return frame;
        }
        const QList<QWebFrame*> children = frame->childFrames();
        // Children are pushed in reverse, so the first child is popped first and the search keeps
        // document order.
        for (int i = children.size() - 1; i >= 0; --i)
            stack << children.at(i);
    }
    return nullptr;
}

QWebFrame* GameChannel::locateGameFrame(QWebFrame* root) const
{
    return GameChannel::findGameFrame(root);
}

bool GameChannel::isBound() const
{
    // Bound when either a web frame or an ActiveX widget is set.
    return !m_frame.isNull() || !m_activeXWidget.isNull();
}

void GameChannel::bindFrame(QWebFrame* frame)
{
    // Publishing and the shim can clear the window object again; that must
    // not bind a second time inside this call.
    if (!frame || m_binding)
        return;
    m_binding = true;
    // A web frame taking over drops the ActiveX binding, and the reset cuts off its pending calls.
    if (m_activeXWidget) {
        qInfo().noquote() << "[game] frame webview tiep quan -> go binding ActiveX bi ket";
        m_activeXWidget = nullptr;
        m_router->reset();
    }
    const bool wasBound = !m_frame.isNull();
    m_frame = frame;
    // The origin at bind time; later window clears of this frame are judged against it.
    m_boundOrigin = frameUrl(frame);
    // Unknown forces a fresh probe on the next sendEvent, since the new page may use the other
    // protocol.
    m_eventRoute = EventRoute::Unknown;
    // Each frame is connected once; the destroyed handler removes it, so a later frame at the same
    // address gets connected again.
    if (!m_watchedFrames.contains(frame)) {
        m_watchedFrames.insert(frame);
        connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this,
                [this, frame] { onWindowObjectCleared(frame); });
        connect(frame, &QObject::destroyed, this, [this, frame] { m_watchedFrames.remove(frame); });
    }
    // Published on every bind, because clearing the window object removes it.
    frame->addToJavaScriptWindowObject(kScriptName, m_jsBridge, QWebFrame::QtOwnership);
    frame->evaluateJavaScript(shimScript());
    // boundChanged(true) only on the step from unbound; rebinding the same frame stays quiet.
    if (!wasBound) {
        qInfo().noquote() << "[game] gan gameApp vao frame" << frameUrl(frame).toString();
        emit boundChanged(true);
    }
    // Restarting also clears the dead count and any earlier dead report.
    startLiveness();
    m_binding = false;
}

void GameChannel::onWindowObjectCleared(QWebFrame* frame)
{
    // Clears raised by bindFrame itself, and clears of frames other than the bound one, are
    // ignored.
    if (m_binding || frame != m_frame)
        return;
    // A page of another origin in the bound frame gets nothing of the game.
    // A child frame's URL is still empty here: judge by its requested URL.
    if (!sameOrigin(frameUrl(frame), m_boundOrigin)) {
        unbindFrame();
        return;
    }
    // Same origin: the reset cuts off calls of the old page, then the object and shim are put
    // back.
    m_router->reset();
    bindFrame(frame);
}

void GameChannel::unbindFrame()
{
    stopLiveness();
    m_frame = nullptr;
    m_eventRoute = EventRoute::Unknown;
    // The reset drops pending calls and answers of the page that is leaving.
    m_router->reset();
    emit boundChanged(false);
}

void GameChannel::setActiveXWidget(TarnaxWidget* widget)
{
    // Setting the same widget again changes nothing and keeps pending calls.
    if (widget == m_activeXWidget)
        return;
    const bool wasBound = isBound();
    m_activeXWidget = widget;
    // Every switch resets the router, including one widget to another or back to the frame.
    m_router->reset();
    // Emits only when the bound state flips, e.g. not when a widget replaces a bound frame.
    if (isBound() != wasBound)
        emit boundChanged(isBound());
    qInfo().noquote() << "[game] cong SWF chuyen sang mode" << (widget ? "ActiveX" : "WebKit");
    if (widget)
        startLiveness();
    else
        stopLiveness();
}

void GameChannel::onGameMsg(const QString& json)
{
    m_legacy->onGameMsg(json);
}

void GameChannel::log(const QString& owner, const QString& content, const QString& level)
{
    m_jsBridge->log(owner, content, level);
}

void GameChannel::requestMemoryDump(const QString& reason, const QString& statsJson)
{
    m_jsBridge->requestMemoryDump(reason, statsJson);
}

void GameChannel::invoke(const QString& callId, const QString& method, const QString& argsJson)
{
    // Noted before parsing, so calls with bad arguments are recorded too.
    noteCommand(method);
    bool ok = false;
    const QJsonObject args = bridge::parseArgs(argsJson, &ok);
    if (!ok) {
        // Answered on the next turn, like every answer, and only to the page
        // that asked.
        const QJsonObject envelope = BridgeRouter::errorEnvelope(
            callId, bridge::ErrorCode::E_BAD_ARGS, QString::fromLatin1(bridge::kBadArgsMessage));
        const quint64 generation = m_router->generation();
        // The captured generation drops the error if the router was reset before the next turn.
        QTimer::singleShot(0, this, [this, envelope, generation] {
            if (m_router->generation() == generation)
                deliverResolved(envelope);
        });
        return;
    }
    m_router->dispatch(callId, method, args);
}

QString GameChannel::invokeSync(const QString& method, const QString& argsJson)
{
    noteCommand(method);
    bool ok = false;
    const QJsonObject args = bridge::parseArgs(argsJson, &ok);
    // A synchronous failure has no call id, so the envelope has no "id".
    if (!ok)
        return toJsSafeJson(BridgeRouter::errorEnvelope(QString(), bridge::ErrorCode::E_BAD_ARGS,
                                                        QString::fromLatin1(bridge::kBadArgsMessage)));
    return toJsSafeJson(m_router->dispatchSync(method, args));
}

QString GameChannel::describe() const
{
    return toJsSafeJson(m_router->describe());
}

void GameChannel::deliverAnswers(const QVector<bridge::Reply>& replies)
{
    // The movie may rebind the channel from inside its handler: the rest of
    // the answers were for the movie that is gone.
    const quint64 generation = m_router->generation();
    for (const bridge::Reply& reply : replies) {
        if (m_router->generation() != generation)
            return;
        deliverResolved(reply.envelope());
    }
}

void GameChannel::deliverResolved(const QJsonObject& envelope)
{
    // The legacy protocol claims answers to its own calls; all others go to the movie's
    // _zv_resolve.
    if (m_legacy->claimResolved(envelope))
        return;
    callGame(QStringLiteral("_zv_resolve"), envelope);
}

bool GameChannel::callGame(const QString& function, const QJsonObject& payload)
{
    if (m_activeXWidget) {
        // The movie's own entry points take the value typed; others get text.
        const bool typed = function == QLatin1String("_zv_resolve") || function == QLatin1String("_zv_event");
        m_activeXWidget->callFunction(typed ? buildInvokeXml(function, QList<QJsonValue>{payload})
                                            : buildInvokeXml(function, QStringList{toJsSafeJson(payload)}));
        // The ActiveX path always reports true; the web path reports false only when no frame is
        // bound.
        return true;
    }
    return callMovieScript(function, toJsObjectLiteral(payload));
}

bool GameChannel::callMovieScript(const QString& function, const QString& argumentScript)
{
    if (!m_frame)
        return false;
    // The template's guards make a missing player or function a quiet no-op that still returns
    // true.
    m_frame->evaluateJavaScript(kCallTemplate.arg(function, argumentScript));
    return true;
}

bool GameChannel::emitEvent(const QString& name, const QJsonValue& data)
{
    // An event needs a name; empty ones are refused before anything is sent.
    if (name.isEmpty())
        return false;
    return callGame(QStringLiteral("_zv_event"),
                    QJsonObject{{QStringLiteral("event"), name}, {QStringLiteral("data"), data}});
}

GameChannel::EventRoute GameChannel::probeEventRoute()
{
    // Without a frame the probe counts as 0, so the route stays Unknown.
    const int route = m_frame ? m_frame->evaluateJavaScript(kRouteProbe).toInt() : 0;
    return route == 1 ? EventRoute::Event : route == 2 ? EventRoute::Legacy : EventRoute::Unknown;
}

bool GameChannel::sendEvent(const QString& name, const QJsonValue& data)
{
    if (name.isEmpty())
        return false;
    // An ActiveX movie always takes the legacy route.
    if (m_activeXWidget)
        return m_legacy->send(name, data);
    if (!m_frame)
        return false;
    if (m_eventRoute == EventRoute::Unknown)
        m_eventRoute = probeEventRoute(); // an inconclusive probe is repeated next time
    switch (m_eventRoute) {
    case EventRoute::Event:
        return emitEvent(name, data);
    case EventRoute::Legacy:
        return m_legacy->send(name, data);
    // Unknown: the event is not sent, and the next call probes again.
    default:
        return false;
    }
}

QJsonArray GameChannel::takeContextMenuItems()
{
    QJsonArray items;
    // Swapping empties contextMenuItems while handing its items out, so each item is taken only
    // once.
    items.swap(contextMenuItems);
    return items;
}

void GameChannel::startLiveness()
{
    m_reportedDead = false;
    m_deadCount = 0;
    // Created once, parented to the channel, and reused across restarts.
    if (!m_livenessTimer) {
        m_livenessTimer = new QTimer(this);
        connect(m_livenessTimer, &QTimer::timeout, this, &GameChannel::checkLiveness);
    }
    // start restarts the interval when the timer is already running.
    m_livenessTimer->start(m_livenessMs);
}

void GameChannel::stopLiveness()
{
    if (m_livenessTimer)
        m_livenessTimer->stop();
    m_reportedDead = false;
    m_deadCount = 0;
}

GameChannel::ProbeResult GameChannel::probeAlive()
{
    if (m_activeXWidget) {
        const int state = m_activeXWidget->readyState();
        // readyState below 0 is dead, 4 or above alive, anything between unknown, e.g. 2 gives
        // Unknown.
        return state < 0 ? ProbeResult::Dead : state >= 4 ? ProbeResult::Alive : ProbeResult::Unknown;
    }
    if (!m_frame)
        return ProbeResult::Unknown;
    const QString r = m_frame->evaluateJavaScript(kLivenessProbe).toString();
    if (r == QLatin1String("alive"))
        return ProbeResult::Alive;
    if (r == QLatin1String("dead"))
        return ProbeResult::Dead;
    return ProbeResult::Unknown;
}

void GameChannel::checkLiveness()
{
    // After a dead report no probes run until startLiveness or stopLiveness clears the flag.
    if (m_reportedDead || (!m_frame && !m_activeXWidget))
        return;
    // Alive and Unknown both clear the count, so the two dead readings must come on consecutive
    // ticks.
    if (probeAlive() != ProbeResult::Dead) {
        m_deadCount = 0;
        return;
    }
    // The first dead reading only warns; the second in a row reports.
    if (++m_deadCount < 2) {
        qWarning().noquote() << "[game] plugin doc ra 'dead' lan 1 - cho xac nhan lan 2 truoc khi bao";
        return;
    }
    // Set before the dump, so the dump is never written again on later ticks.
    m_reportedDead = true;
    qCritical().noquote()
        << "[game] THUC THE FLASH DA CHET (plugin bi go khoi trang) - AS3 khong con de tu bao, "
           "native ghi dump thay";
    if (ensureNativeLoaded())
        crashreport::writeOomDump(QStringLiteral("plugin-dead"),
                                  QStringLiteral("nguon=native (GameChannel::checkLiveness)\r\n"
                                                 "AS3 KHONG bao duoc vi AVM2 da khong con\r\n"));
}

} // namespace kelm

#include "moc_gamechannel.cpp"
