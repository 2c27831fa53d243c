/*
 * Turns the older protocol's event messages from the movie into router calls and sends their
 * answers back. Both entries go through handleMessage: a game message from the script bridge, and
 * an intercepted POST to the command URL. handleMessage republishes the event on the bus, maps it
 * to a method and tries a synchronous dispatch. A method that cannot answer synchronously is
 * dispatched again under a "legacy:" id. Its later envelope comes back through claimResolved,
 * which answers through send: to the ActiveX widget when one is set, otherwise to the frame's
 * movie.
 */
#include "bridge/legacygameprotocol.h"

#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "bridge/legacyroutes.h"
#include "core/deployment.h"
#include "core/eventbus.h"
#include "core/externalinterface.h"
#include "game/tarnaxwidget.h"
#include "net/memorynetworkreply.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>

namespace kelm {
namespace {

const QString kServerFunction = QStringLiteral("_tool_server_msg");
const QString kLegacyPrefix = QStringLiteral("legacy:");

// The reply text as one script string literal, line separators escaped.
QString scriptStringLiteral(const QString& text)
{
    // Encoding a one-element array and stripping the brackets leaves the string with its JSON
    // escapes. For example, the text a"b becomes ["a\"b"], then "a\"b".
    QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    literal = literal.mid(1, literal.size() - 2);
    literal.replace(QChar(0x2028), QLatin1String("\\u2028"));
    literal.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return literal;
}

bool isCommandUrl(const QUrl& url)
{
    const QString host = deployment().string(QLatin1String(DeploymentSettings::LegacyCommandHost)).trimmed();
    if (host.isEmpty())
        return false;
    return url.toString().compare(QStringLiteral("http://") + host + QStringLiteral("/command"),
                                  Qt::CaseInsensitive) == 0;
}

} // namespace

LegacyGameProtocol::LegacyGameProtocol(GameChannel* channel) : QObject(channel), m_channel(channel) {}

LegacyGameProtocol::~LegacyGameProtocol() = default;

QByteArray LegacyGameProtocol::handleMessage(const QByteArray& message)
{
    if (!m_channel || !m_channel->router())
        return {};
    QString event;
    QJsonValue data;
    QString error;
    if (!legacy::readMessage(message, &event, &data, &error)) {
        qWarning().noquote() << "[game/legacy] envelope hong:" << error;
        return {};
    }
    if (event.isEmpty())
        return {};
    if (EventBus* bus = m_channel->bus()) {
        // The payload carries "data" only when the message had it, so listeners see no member
        // rather than null.
        QJsonObject payload;
        if (!data.isUndefined())
            payload.insert(QStringLiteral("data"), data);
        bus->publish(QStringLiteral("game:") + event, payload);
    }
    const LegacyRoute* route = legacy::findRoute(event);
    // A known event can still be refused, since callApi is accepted for only one endpoint. Refused
    // and unknown events are only announced; the bus publication above has already happened.
    if (!route || !legacy::isAccepted(event, data)) {
        emit messageUnhandled(event);
        qInfo().noquote() << "[game/legacy] event chua co method tuong ung:" << event;
        return {};
    }
    const QJsonObject args = legacy::mapArgs(event, data);
    const QString replyEvent = legacy::replyEventFor(*route, data);
    const QString method = QString::fromLatin1(route->method);
    BridgeRouter* router = m_channel->router();
    const QJsonObject envelope = router->dispatchSync(method, args);
    const QString code =
        envelope.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toString();
    // When the method cannot answer synchronously it is dispatched again, asynchronously, under
    // ids that count up: legacy:1, legacy:2. A pending reply is kept only when the route wants
    // one, and the immediate answer is empty.
    if (code == bridge::errorCodeName(bridge::ErrorCode::E_NOT_SYNC)) {
        const QString callId = kLegacyPrefix + QString::number(m_nextCallNumber++);
        if (!replyEvent.isEmpty())
            m_pending.insert(callId, LegacyPendingReply{replyEvent, event});
        router->dispatch(callId, method, args);
        return {};
    }
    if (replyEvent.isEmpty() || envelope.value(QLatin1String("ok")) != QJsonValue(true))
        return {};
    const QJsonValue replyData = legacy::mapResult(event, envelope.value(QLatin1String("result")));
    // An empty object result sends nothing, except on routes whose reply key comes from the data,
    // which are answered even then.
    if (!route->replyKeyFromData && replyData == QJsonValue(QJsonObject()))
        return {};
    return legacy::replyText(replyEvent, replyData);
}

void LegacyGameProtocol::onGameMsg(const QString& json)
{
    const QByteArray reply = handleMessage(json.toUtf8());
    if (reply.isEmpty())
        return;
    const QJsonObject o = QJsonDocument::fromJson(reply).object();
    // The reply bytes are the object built by replyText, so parsing them back recovers its event
    // and data for send.
    send(o.value(QLatin1String("event")).toString(), o.value(QLatin1String("data")));
}

QNetworkReply* LegacyGameProtocol::intercept(QNetworkAccessManager::Operation op,
                                             const QNetworkRequest& request, QIODevice* outgoingData,
                                             QNetworkAccessManager* manager)
{
    if (op != QNetworkAccessManager::PostOperation || !isCommandUrl(request.url()))
        return nullptr;
    // One byte past the limit is enough to refuse the message.
    const QByteArray body = outgoingData ? outgoingData->read(legacy::kMaxMessageBytes + 1) : QByteArray();
    // Every command POST is answered at once, with the immediate reply or an empty body. An answer
    // that arrives asynchronously reaches the movie through send instead.
    return new MemoryNetworkReply(op, request, QByteArrayLiteral("application/json"), handleMessage(body),
                                  manager);
}

bool LegacyGameProtocol::claimResolved(const QJsonObject& envelope)
{
    const QString id = envelope.value(QLatin1String("id")).toString();
    if (!id.startsWith(kLegacyPrefix))
        return false;
    // take removes the entry whether or not an answer follows. An id that was never stored yields
    // an empty reply event, so its envelope is claimed but answered with nothing.
    const LegacyPendingReply pending = m_pending.take(id);
    if (pending.replyEvent.isEmpty() || envelope.value(QLatin1String("ok")) != QJsonValue(true))
        return true;
    const QJsonValue replyData =
        legacy::mapResult(pending.legacyEvent, envelope.value(QLatin1String("result")));
    const LegacyRoute* route = legacy::findRoute(pending.legacyEvent);
    if ((!route || !route->replyKeyFromData) && replyData == QJsonValue(QJsonObject()))
        return true;
    send(pending.replyEvent, replyData);
    return true;
}

bool LegacyGameProtocol::send(const QString& event, const QJsonValue& data)
{
    if (!m_channel || event.isEmpty())
        return false;
    const QString text = QString::fromUtf8(legacy::replyText(event, data));
    // With an ActiveX widget the answer goes through the control and counts as sent. Otherwise
    // success depends on the movie call going through.
    if (TarnaxWidget* widget = m_channel->activeXWidget()) {
        widget->callFunction(buildInvokeXml(kServerFunction, QStringList{text}));
        return true;
    }
    return m_channel->callMovieScript(kServerFunction, scriptStringLiteral(text));
}

} // namespace kelm

#include "moc_legacygameprotocol.cpp"
