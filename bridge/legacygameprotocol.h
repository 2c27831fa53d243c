#pragma once

#include "net/requestinterceptor.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

namespace kelm {

class GameChannel;

struct LegacyPendingReply
{
    QString replyEvent;
    QString legacyEvent;
};

// The proxy loader's older protocol: named events by "_tool_client_msg" or by
// a POST to the command endpoint, answered through "_tool_server_msg". Each
// event becomes a call of the game method set on the channel's router, and
// every message is republished on the event bus as "game:" + event.
class LegacyGameProtocol : public QObject, public RequestInterceptor
{
    Q_OBJECT
public:
    explicit LegacyGameProtocol(GameChannel* channel);
    ~LegacyGameProtocol() override;

    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                             QIODevice* outgoingData, QNetworkAccessManager* manager) override;

    void onGameMsg(const QString& json);
    // True when the envelope answers one of this protocol's own calls.
    bool claimResolved(const QJsonObject& envelope);
    bool send(const QString& event, const QJsonValue& data);
    // The immediate reply, or empty bytes for none.
    QByteArray handleMessage(const QByteArray& message);

    int pendingCount() const { return m_pending.size(); }

signals:
    void messageUnhandled(const QString& event);

private:
    GameChannel* m_channel;
    QHash<QString, LegacyPendingReply> m_pending;
    quint64 m_nextCallNumber = 1;
};

} // namespace kelm
