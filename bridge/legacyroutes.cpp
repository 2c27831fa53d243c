/*
 * Maps the older protocol's event names to router methods and reshapes data in both directions.
 * Each table row gives the event, its router method, a fixed reply event (empty for none), and
 * whether the reply event is read from the message's "responseKey" instead. The caller uses the
 * helpers in turn: read the message, find its row, filter it, build the call's arguments, choose
 * the reply event, reshape the result and write the reply text.
 */
#include "bridge/legacyroutes.h"

#include "core/outsidejson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

namespace kelm {

// Event names match ignoring case, and the first matching row wins. readData and callApi answer
// under a key the game supplies, queryAutoCloneMode under its own name, and moduleLoaded as
// worldBossConfig.
const LegacyRoute kLegacyRoutes[] = {
    {"printLog", "log.write", "", false},
    {"showNativeMessage", "ui.message", "", false},
    {"openWorldBossSetupUI", "ui.bossConfig", "", false},
    {"openExtendUI", "ui.openWindow", "", false},
    {"openCloudManager", "ui.cloudManager", "", false},
    {"writeData", "store.set", "", false},
    {"readData", "store.get", "", true},
    {"changeGameQuality", "game.quality", "", false},
    {"queryAutoCloneMode", "clone.mode", "queryAutoCloneMode", false},
    {"autoCloneResult", "clone.result", "", false},
    {"addDynamicMenuItem", "menu.add", "", false},
    {"updateDynamicMenuItem", "menu.update", "", false},
    {"moduleLoaded", "game.moduleLoaded", "worldBossConfig", false},
    {"saveWorldBossConfig", "game.bossConfigSave", "", false},
    {"callApi", "game.bossBuffs", "", true},
    {"sendSaleItemsList", "game.saleItems", "", false},
};
const int kLegacyRouteCount = int(sizeof(kLegacyRoutes) / sizeof(kLegacyRoutes[0]));

namespace legacy {
namespace {

bool is(const QString& event, const char* name)
{
    return event.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Members of d copied by name; a member d lacks stays out.
QJsonObject copy(const QJsonObject& d, std::initializer_list<std::pair<const char*, const char*>> names)
{
    // Each pair is (output key, key in d), so printLog's {"param":"hi"} becomes {"text":"hi"}. A
    // member present as null is still copied.
    QJsonObject out;
    for (const auto& n : names) {
        const QJsonValue v = d.value(QLatin1String(n.second));
        if (!v.isUndefined())
            out.insert(QLatin1String(n.first), v);
    }
    return out;
}

QString asText(const QJsonValue& v)
{
    // Non-strings go through QVariant, so 42 becomes "42" and a missing value becomes an empty
    // string.
    return v.isString() ? v.toString() : v.toVariant().toString();
}

} // namespace

bool readMessage(const QByteArray& bytes, QString* event, QJsonValue* data, QString* error)
{
    // The size is checked before parsing, so an oversized message is never parsed at all.
    if (bytes.size() > kMaxMessageBytes) {
        *error = QStringLiteral("message over %1 bytes").arg(kMaxMessageBytes);
        return false;
    }
    QString parseError;
    const QJsonDocument doc = outsidejson::read(bytes, &parseError);
    // A null document means the parse failed, and its error text is passed on. Valid JSON that is
    // not an object, such as an array, is refused with its own message.
    if (!doc.isObject()) {
        *error = doc.isNull() ? parseError : QStringLiteral("not an object");
        return false;
    }
    // A missing "event" gives an empty name, which the caller ignores. A missing "data" gives an
    // undefined value.
    const QJsonObject o = doc.object();
    *event = o.value(QLatin1String("event")).toString();
    *data = o.value(QLatin1String("data"));
    return true;
}

const LegacyRoute* findRoute(const QString& event)
{
    for (const LegacyRoute& r : kLegacyRoutes) {
        if (is(event, r.legacyEvent))
            return &r;
    }
    return nullptr;
}

bool isAccepted(const QString& event, const QJsonValue& data)
{
    if (!is(event, "callApi"))
        return true;
    // A missing endpoint reads as an empty string and is refused.
    return data.toObject()
               .value(QLatin1String("endpoint"))
               .toString()
               .compare(QLatin1String("loadbossbuff"), Qt::CaseInsensitive) == 0;
}

QJsonObject mapArgs(const QString& event, const QJsonValue& data)
{
    const QJsonObject d = data.toObject();
    if (is(event, "printLog"))
        return copy(d, {{"owner", "owner"}, {"text", "param"}, {"level", "level"}});
    if (is(event, "showNativeMessage"))
        return copy(d, {{"text", "value"}});
    // String data is the key itself. Otherwise "shortcode" is turned to text, so 12 becomes "12",
    // and without it the arguments are empty.
    if (is(event, "openExtendUI")) {
        if (data.isString())
            return {{QStringLiteral("key"), data}};
        const QJsonValue code = d.value(QLatin1String("shortcode"));
        return code.isUndefined() ? QJsonObject() : QJsonObject{{QStringLiteral("key"), asText(code)}};
    }
    if (is(event, "writeData"))
        return copy(d, {{"key", "path"}, {"value", "data"}});
    if (is(event, "readData"))
        return copy(d, {{"key", "path"}});
    if (is(event, "changeGameQuality") || is(event, "autoCloneResult"))
        return copy(d, {{"value", "value"}});
    if (is(event, "addDynamicMenuItem"))
        return copy(d,
                    {{"id", "id"}, {"caption", "caption"}, {"toggleMode", "toggleMode"}, {"event", "event"}});
    if (is(event, "updateDynamicMenuItem"))
        return copy(d, {{"id", "id"},
                        {"remove", "remove"},
                        {"enable", "enable"},
                        {"visible", "visible"},
                        {"checked", "checked"},
                        {"caption", "caption"}});
    if (is(event, "moduleLoaded"))
        return copy(d, {{"name", "name"}});
    // The whole data object is passed through as the arguments.
    if (is(event, "saveWorldBossConfig"))
        return d;
    // Data that is not an array becomes an empty list.
    if (is(event, "sendSaleItemsList"))
        return {{QStringLiteral("items"), data.isArray() ? data : QJsonArray()}};
    // Routed events without a branch here, such as openCloudManager or callApi, are called with an
    // empty object.
    return {};
}

QJsonValue mapResult(const QString& event, const QJsonValue& result)
{
    if (!is(event, "callApi"))
        return result;
    const QJsonArray configs = result.toObject().value(QLatin1String("configs")).toArray();
    // The configs array is handed back as JSON text. For example, {"configs":[1,2]} gives the
    // string "[1,2]", and a missing array gives "[]".
    return QString::fromUtf8(QJsonDocument(configs).toJson(QJsonDocument::Compact));
}

QString replyEventFor(const LegacyRoute& route, const QJsonValue& data)
{
    // An absent or empty responseKey yields an empty reply event, which the caller treats as no
    // reply.
    if (route.replyKeyFromData)
        return asText(data.toObject().value(QLatin1String("responseKey")));
    return QString::fromLatin1(route.replyEvent);
}

QByteArray replyText(const QString& event, const QJsonValue& data)
{
    QJsonObject reply{{QStringLiteral("event"), event}};
    // Undefined data leaves "data" out: event "e" with no data gives {"event":"e"}.
    if (!data.isUndefined())
        reply.insert(QStringLiteral("data"), data);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

} // namespace legacy
} // namespace kelm
