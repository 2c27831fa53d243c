#pragma once

#include "net/mqtt/mqttpacket.h"

#include <QAbstractSocket>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QWebSocketProtocol>

class QTimer;

namespace kelm::mqtt {

class WebSocketStream;

// One application message received on a subscription.
class Message
{
public:
    Message() = default;
    Message(quint16 id, const QString& topic, const QByteArray& payload, quint8 qos = 0, bool retain = false,
            bool dup = false)
        : m_id(id), m_topic(topic), m_payload(payload), m_qos(qos), m_retain(retain), m_dup(dup)
    {
    }

    quint16 id() const { return m_id; }
    QString topic() const { return m_topic; }
    QByteArray payload() const { return m_payload; }
    quint8 qos() const { return m_qos; }
    bool retain() const { return m_retain; }
    bool dup() const { return m_dup; }

private:
    quint16 m_id = 0;
    QString m_topic;
    QByteArray m_payload;
    quint8 m_qos = 0;
    bool m_retain = false;
    bool m_dup = false;
};

enum ClientError {
    UnknownError,
    SocketConnectionRefusedError,
    SocketRemoteHostClosedError,
    SocketHostNotFoundError,
    SocketTimeoutError,
    SocketSslError, // TLS handshake or certificate check failed
    WebSocketHandshakeError,
    ProtocolViolationError,
    MqttUnacceptableProtocolVersionError,
    MqttIdentifierRejectedError,
    MqttServerUnavailableError,
    MqttBadUserNameOrPasswordError,
    MqttNotAuthorizedError,
    MqttSubscriptionRefusedError,
    MqttNoPingResponseError,
};

// An MQTT 3.1.1 client over one WebSocket ("mqtt" subprotocol, binary frames).
// Bytes are read as they stream in, whatever the frames or messages carrying
// them. It speaks QoS 0 and 1, never reconnects on its own, and never blocks its
// thread: every step waits on signals. The TLS configuration is used as
// given; certificate errors are never ignored, so self-signed or untrusted
// broker certificates end the connection.
class Client : public QObject
{
    Q_OBJECT
public:
    enum State { Disconnected, Connecting, AwaitingConnack, Connected };
    Q_ENUM(State)

    Client(const QString& url, const QString& origin, QWebSocketProtocol::Version version,
           const QSslConfiguration& sslConfiguration, QObject* parent = nullptr);
    ~Client() override;

    QString url() const { return m_url; }
    void setClientId(const QString& id) { m_options.clientId = id; }
    QString clientId() const { return m_options.clientId; }
    // Seconds; 0 turns pings off. Also bounds the wait for CONNACK and
    // PINGRESP. A broker that takes our bytes or sends us bytes is alive: the
    // wait for PINGRESP counts from the broker's side having taken the
    // PINGREQ, and while it waits behind our frames, from the last of them it
    // took. Taken means the kernel holds it no more: the kernel is asked, as
    // its send buffer grows to megabytes that say nothing of the broker while
    // they wait, and a buffer kept small would still hold some and slow every
    // link. What a broker reads shows as its TCP window opens: on loopback,
    // where a segment holds 64 KiB, one reading a few KB/s shows it only
    // every several seconds. What the broker's own kernel has taken ahead of
    // the PINGREQ, which can grow to megabytes, it must read within the
    // keep-alive: nothing shows a client its reading there.
    void setKeepAlive(int seconds);
    int keepAlive() const { return m_options.keepAliveSeconds; }
    void setCleanSession(bool clean) { m_options.cleanSession = clean; }
    bool cleanSession() const { return m_options.cleanSession; }
    // Apply from the next connect.
    void setUsername(const QString& name) { m_options.username = name; }
    QString username() const { return m_options.username; }
    void setPassword(const QByteArray& password) { m_options.password = password; }
    QByteArray password() const { return m_options.password; }
    void setMaxPacketSize(int bytes) { m_maxPacketSize = bytes; }

    State state() const { return m_state; }
    bool isConnectedToHost() const { return m_state == Connected; }

    // QoS above 1 is lowered to 1. Returns the packet id; 0 when nothing was
    // sent: not connected, the connection closing, or a topic that cannot be
    // encoded.
    quint16 subscribe(const QString& topic, quint8 qos = 0);
    quint16 unsubscribe(const QString& topic);

public slots:
    // Starts a connection; an attempt still in progress is dropped first. Does
    // nothing while connected.
    void connectToHost();
    // Sends DISCONNECT when connected and closes at once; emits disconnected()
    // before it returns if the session was up.
    void disconnectFromHost();

signals:
    void connected();
    // A session that had been connected has ended.
    void disconnected();
    // A connection attempt failed or a live session broke; comes before that
    // session's disconnected(). A handler that starts a new attempt gets
    // nothing more of the old session.
    void error(kelm::mqtt::ClientError error);
    void subscribed(const QString& topic, quint8 qos);
    void unsubscribed(const QString& topic);
    // A receiver that holds the thread (a dialog, a wait in its handler) for
    // longer than about twice the keep-alive has its session cut: nothing is
    // read meanwhile, so the broker's answer to the PINGREQ waits behind it.
    // Measured: keep-alive 2 s, cut at about 4 s; keep-alive 10 s, at 20 s.
    void received(const kelm::mqtt::Message& message);
    // A PUBLISH over the packet limit was acknowledged and dropped; the
    // session goes on. bytes: its announced length.
    void publishDropped(const QString& topic, qint64 bytes);

private:
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void finishLater();
    void onBinaryData(const QByteArray& data);
    // While a PINGREQ waits to be taken: what the broker has taken since.
    void checkPingreqTaken();
    void handlePacket(const Packet& packet);
    void handleConnack(const Packet& packet);
    // oversized: cut by the reader, acknowledged and dropped.
    void handlePublish(const Packet& packet, bool oversized = false);
    void handleSuback(const Packet& packet);
    void handleUnsuback(const Packet& packet);
    bool send(const QByteArray& packet);
    quint16 nextPacketId();
    void armResponseTimer();
    // Drops the socket without emitting anything.
    void closeSocket();
    // Ends the connection with an error.
    void fail(ClientError error);

    QString m_url;
    QString m_origin;
    QWebSocketProtocol::Version m_version;
    QSslConfiguration m_ssl;
    ConnectOptions m_options;
    int m_maxPacketSize = kDefaultMaxPacketSize;

    WebSocketStream* m_socket = nullptr;
    PacketReader m_reader;
    State m_state = Disconnected;
    quint64 m_attempt = 0; // counts connectToHost() calls that start one
    QAbstractSocket::SocketError m_socketError = QAbstractSocket::UnknownSocketError;
    bool m_finishPending = false;
    quint16 m_lastPacketId = 0;
    QHash<quint16, QString> m_pendingSubscribe;
    QHash<quint16, QString> m_pendingUnsubscribe;
    QTimer* m_pingTimer;
    QTimer* m_responseTimer;
    QTimer* m_takenPoll;
    // The stream's bytesSent() after the PINGREQ that waits for its answer; -1: none.
    qint64 m_pingreqEnd = -1;
    bool m_pingreqTaken = false;
    qint64 m_takenMark = 0; // the stream's bytesTaken() when last seen growing
};

} // namespace kelm::mqtt

Q_DECLARE_METATYPE(kelm::mqtt::Message)
Q_DECLARE_METATYPE(kelm::mqtt::ClientError)
