#include "net/mqtt/mqttclient.h"

#include "net/mqtt/websocketstream.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace kelm::mqtt {
namespace {

// Bounds the wait for the broker when keep-alive is off.
constexpr int kFallbackResponseMs = 30000;
// How often the kernel is asked what the broker has taken while a PINGREQ waits to be taken.
constexpr int kTakenPollMs = 100;
ClientError fromSocketError(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        return SocketConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return SocketRemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return SocketHostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return SocketTimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return SocketSslError;
    default:
        return UnknownError;
    }
}

ClientError fromConnackCode(quint8 code)
{
    switch (code) {
    case 1:
        return MqttUnacceptableProtocolVersionError;
    case 2:
        return MqttIdentifierRejectedError;
    case 3:
        return MqttServerUnavailableError;
    case 4:
        return MqttBadUserNameOrPasswordError;
    case 5:
        return MqttNotAuthorizedError;
    default:
        return ProtocolViolationError;
    }
}

struct MetaTypes
{
    MetaTypes()
    {
        qRegisterMetaType<kelm::mqtt::Message>("kelm::mqtt::Message");
        qRegisterMetaType<kelm::mqtt::ClientError>("kelm::mqtt::ClientError");
    }
};

} // namespace

Client::Client(const QString& url, const QString& origin, QWebSocketProtocol::Version version,
               const QSslConfiguration& sslConfiguration, QObject* parent)
    : QObject(parent), m_url(url), m_origin(origin), m_version(version), m_ssl(sslConfiguration),
      m_pingTimer(new QTimer(this)), m_responseTimer(new QTimer(this)), m_takenPoll(new QTimer(this))
{
    static MetaTypes registered;
    m_responseTimer->setSingleShot(true);
    m_takenPoll->setInterval(kTakenPollMs);
    connect(m_pingTimer, &QTimer::timeout, this, [this] {
        // A PINGREQ sent while another waits for its answer changes nothing.
        if (send(encodePingreq()) && m_pingreqEnd < 0) {
            m_pingreqEnd = m_socket->bytesSent();
            m_pingreqTaken = false;
            m_takenMark = m_socket->bytesTaken();
            armResponseTimer();
            m_takenPoll->start();
        }
    });
    connect(m_takenPoll, &QTimer::timeout, this, &Client::checkPingreqTaken);
    connect(m_responseTimer, &QTimer::timeout, this,
            [this] { fail(m_state == Connected ? MqttNoPingResponseError : SocketTimeoutError); });
}

Client::~Client()
{
    if (m_socket)
        m_socket->disconnect(this);
}

void Client::setKeepAlive(int seconds)
{
    m_options.keepAliveSeconds = quint16(qBound(0, seconds, 0xffff));
}

void Client::connectToHost()
{
    if (m_state == Connected)
        return;
    ++m_attempt;
    closeSocket();
    m_reader = PacketReader(m_maxPacketSize);
    // The stream hands bytes over as they arrive: an oversized PUBLISH is read
    // past, never held whole, and its bytes show the broker is alive.
    m_socket = new WebSocketStream(m_origin, int(m_version), m_ssl, this);
    connect(m_socket, &WebSocketStream::connected, this, &Client::onSocketConnected);
    connect(m_socket, &WebSocketStream::disconnected, this, &Client::onSocketDisconnected);
    connect(m_socket, &WebSocketStream::socketError, this, &Client::onSocketError);
    connect(m_socket, &WebSocketStream::binaryData, this, &Client::onBinaryData);
    connect(m_socket, &WebSocketStream::protocolError, this, [this] { fail(ProtocolViolationError); });
    connect(m_socket, &WebSocketStream::handshakeFailed, this, [this] { fail(WebSocketHandshakeError); });

    m_state = Connecting;
    armResponseTimer();
    m_socket->open(QUrl(m_url), "mqtt");
}

void Client::disconnectFromHost()
{
    const bool wasConnected = m_state == Connected;
    if (wasConnected)
        send(encodeDisconnect());
    closeSocket();
    if (wasConnected)
        emit disconnected();
}

quint16 Client::subscribe(const QString& topic, quint8 qos)
{
    if (m_state != Connected)
        return 0;
    const quint16 id = nextPacketId();
    if (!send(encodeSubscribe(id, topic, qMin<quint8>(qos, 1))))
        return 0;
    m_pendingSubscribe.insert(id, topic);
    return id;
}

quint16 Client::unsubscribe(const QString& topic)
{
    if (m_state != Connected)
        return 0;
    const quint16 id = nextPacketId();
    if (!send(encodeUnsubscribe(id, topic)))
        return 0;
    m_pendingUnsubscribe.insert(id, topic);
    return id;
}

void Client::onSocketConnected()
{
    const QByteArray packet = encodeConnect(m_options);
    if (packet.isEmpty()) {
        fail(ProtocolViolationError);
        return;
    }
    m_state = AwaitingConnack;
    send(packet);
    armResponseTimer();
}

void Client::onSocketDisconnected()
{
    finishLater();
}

void Client::onSocketError(QAbstractSocket::SocketError e)
{
    if (m_socketError == QAbstractSocket::UnknownSocketError)
        m_socketError = e;
    finishLater();
}

void Client::finishLater()
{
    // The socket hands its last bytes over through a queued call and may
    // report the close before them (a CONNACK refusal is followed by the
    // close at once); a queued turn lets those bytes in first. The error and
    // the close signals also come in either order.
    if (m_finishPending)
        return;
    m_finishPending = true;
    WebSocketStream* const socket = m_socket;
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            if (m_socket != socket)
                return;
            m_finishPending = false;
            const QAbstractSocket::SocketError e = m_socketError;
            if (e != QAbstractSocket::UnknownSocketError)
                fail(fromSocketError(e));
            else if (m_state == Connected) {
                closeSocket();
                emit disconnected();
            } else
                fail(m_state == AwaitingConnack ? SocketRemoteHostClosedError : WebSocketHandshakeError);
        },
        Qt::QueuedConnection);
}

void Client::onBinaryData(const QByteArray& data)
{
    QPointer<Client> self(this);
    WebSocketStream* const socket = m_socket;
    m_reader.append(data);
    if (m_state == Connected) {
        m_responseTimer->stop(); // the broker is alive
        m_pingreqEnd = -1;
    }
    Packet packet;
    for (;;) {
        const DecodeStatus status = m_reader.next(&packet);
        if (status == DecodeStatus::Incomplete)
            return;
        if (status == DecodeStatus::Malformed) {
            fail(ProtocolViolationError);
            return;
        }
        if (status == DecodeStatus::Oversized && m_state == Connected)
            handlePublish(packet, true);
        else if (status == DecodeStatus::Oversized)
            fail(ProtocolViolationError);
        else
            handlePacket(packet);
        // A receiver may have closed, reconnected or deleted us.
        if (!self || m_socket != socket || m_state == Disconnected)
            return;
    }
}

void Client::checkPingreqTaken()
{
    // A PINGREQ cannot be answered before the broker has taken it, but each
    // of our bytes it takes shows it reads: the wait for the answer counts
    // from its taking the last of them, and once it has taken the PINGREQ,
    // from then. Polling stops at the first tick with nothing to follow.
    if (m_state != Connected || m_pingreqEnd < 0 || m_pingreqTaken) {
        m_takenPoll->stop();
        return;
    }
    const qint64 taken = m_socket->bytesTaken();
    if (taken >= m_pingreqEnd) {
        m_pingreqTaken = true;
        armResponseTimer();
    } else if (taken > m_takenMark) {
        m_takenMark = taken;
        armResponseTimer();
    }
}

void Client::handlePacket(const Packet& packet)
{
    if (m_state == AwaitingConnack) {
        if (packet.type == PacketType::Connack)
            handleConnack(packet);
        else
            fail(ProtocolViolationError);
        return;
    }
    switch (packet.type) {
    case PacketType::Publish:
        handlePublish(packet);
        break;
    case PacketType::Suback:
        handleSuback(packet);
        break;
    case PacketType::Unsuback:
        handleUnsuback(packet);
        break;
    case PacketType::Pingresp:
        if (!parseEmpty(packet))
            fail(ProtocolViolationError);
        break;
    case PacketType::Puback: {
        // Nothing is published from here; a stray acknowledgment is harmless.
        quint16 id = 0;
        if (!parseAck(packet, &id))
            fail(ProtocolViolationError);
        break;
    }
    default:
        fail(ProtocolViolationError);
        break;
    }
}

void Client::handleConnack(const Packet& packet)
{
    Connack ack;
    if (!parseConnack(packet, &ack)) {
        fail(ProtocolViolationError);
        return;
    }
    if (ack.returnCode != 0) {
        fail(fromConnackCode(ack.returnCode));
        return;
    }
    m_responseTimer->stop();
    m_state = Connected;
    if (m_options.keepAliveSeconds > 0)
        m_pingTimer->start(m_options.keepAliveSeconds * 1000);
    emit connected();
}

void Client::handlePublish(const Packet& packet, bool oversized)
{
    Publish p;
    // QoS 2 is never asked for, so a broker may not send it.
    if (!parsePublish(packet, &p) || p.qos > 1) {
        fail(ProtocolViolationError);
        return;
    }
    // An oversized one is acknowledged all the same: unacknowledged, a
    // persistent session would bring it back at every connect and hold up
    // everything behind it.
    if (p.qos == 1)
        send(encodePuback(p.packetId));
    if (oversized)
        emit publishDropped(p.topic, qint64(packet.length));
    else
        emit received(Message(p.packetId, p.topic, p.payload, p.qos, p.retain, p.dup));
}

void Client::handleSuback(const Packet& packet)
{
    Suback ack;
    if (!parseSuback(packet, &ack) || ack.returnCodes.size() != 1) {
        fail(ProtocolViolationError);
        return;
    }
    if (!m_pendingSubscribe.contains(ack.packetId))
        return;
    const QString topic = m_pendingSubscribe.take(ack.packetId);
    const quint8 code = ack.returnCodes.first();
    if (code == 0x80)
        emit error(MqttSubscriptionRefusedError);
    else
        emit subscribed(topic, code);
}

void Client::handleUnsuback(const Packet& packet)
{
    quint16 id = 0;
    if (!parseAck(packet, &id)) {
        fail(ProtocolViolationError);
        return;
    }
    if (m_pendingUnsubscribe.contains(id))
        emit unsubscribed(m_pendingUnsubscribe.take(id));
}

bool Client::send(const QByteArray& packet)
{
    // A stream that is closing writes nothing, and what it does not write is
    // not traffic: the keep-alive goes on counting.
    if (!m_socket || !m_socket->isOpen() || packet.isEmpty())
        return false;
    m_socket->sendBinary(packet);
    if (m_state == Connected && m_options.keepAliveSeconds > 0)
        m_pingTimer->start(); // keep-alive counts from the last packet sent
    return true;
}

quint16 Client::nextPacketId()
{
    if (++m_lastPacketId == 0)
        m_lastPacketId = 1;
    return m_lastPacketId;
}

void Client::armResponseTimer()
{
    const int ms = m_options.keepAliveSeconds > 0 ? m_options.keepAliveSeconds * 1000 : kFallbackResponseMs;
    m_responseTimer->start(ms);
}

void Client::closeSocket()
{
    m_pingTimer->stop();
    m_responseTimer->stop();
    m_pingreqEnd = -1;
    m_state = Disconnected;
    m_pendingSubscribe.clear();
    m_pendingUnsubscribe.clear();
    m_reader.clear();
    m_finishPending = false;
    m_socketError = QAbstractSocket::UnknownSocketError;
    if (!m_socket)
        return;
    WebSocketStream* s = m_socket;
    m_socket = nullptr;
    s->disconnect(this);
    if (s->isOpen()) {
        // Let the last frames (DISCONNECT, close) go out before the socket
        // goes: the stream ends a closing connection within its grace.
        connect(s, &WebSocketStream::disconnected, s, &QObject::deleteLater);
        s->close();
    } else {
        s->abort();
        s->deleteLater();
    }
}

void Client::fail(ClientError e)
{
    QPointer<Client> self(this);
    const bool wasConnected = m_state == Connected;
    const quint64 attempt = m_attempt;
    closeSocket();
    emit error(e);
    // A handler that started a new attempt gets nothing of the old session.
    if (self && wasConnected && m_attempt == attempt)
        emit disconnected();
}

} // namespace kelm::mqtt
