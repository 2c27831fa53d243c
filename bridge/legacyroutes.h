#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kelm {

// How one event of the proxy loader's older protocol maps onto a game method.
struct LegacyRoute
{
    const char* legacyEvent;
    const char* method;
    const char* replyEvent; // empty for none
    bool replyKeyFromData;  // the reply event is the message's data.responseKey
};

extern const LegacyRoute kLegacyRoutes[];
extern const int kLegacyRouteCount;

namespace legacy {

// Messages come from the movie, by script or by HTTP; larger ones are refused.
constexpr int kMaxMessageBytes = 4 * 1024 * 1024;

// One message {"event", "data"}: false with the reader's error text when it is
// not a JSON object. A missing "data" stays undefined.
bool readMessage(const QByteArray& bytes, QString* event, QJsonValue* data, QString* error);

// First route whose event matches without regard to case, or null.
const LegacyRoute* findRoute(const QString& event);
// callApi serves one endpoint only.
bool isAccepted(const QString& event, const QJsonValue& data);
QJsonObject mapArgs(const QString& event, const QJsonValue& data);
QJsonValue mapResult(const QString& event, const QJsonValue& result);
// The reply event for a routed message: the route's own, or data.responseKey.
QString replyEventFor(const LegacyRoute& route, const QJsonValue& data);
// Compact JSON text of {"event", "data"}; undefined data leaves the key out.
QByteArray replyText(const QString& event, const QJsonValue& data);

} // namespace legacy
} // namespace kelm
