#include "net/mqtt/websocketstream.h"

#include "net/mqtt/kernelqueue.h"
#include "net/mqtt/peerend.h"
#include "net/mqtt/utf8.h"

#include <QCryptographicHash>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalBlocker>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace kelm::mqtt {
namespace {

constexpr quint8 kContinuation = 0x0;
constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kClose = 0x8;
constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xa;
// A client's control frame: two header bytes and the mask before the payload.
constexpr int kClientControlHeader = 6;
// A handshake answer is a few hundred bytes; more is not a WebSocket server.
constexpr int kMaxHandshakeBytes = 16384;
// What is taken from the socket at a time, and all it may hold unread.
constexpr qint64 kReadChunkBytes = 262144;

bool isControl(quint8 opcode)
{
    return opcode & 0x8;
}

// Header bytes the frame starting in `head` needs; -1 while too few are in to tell.
int headerLength(const QByteArray& head)
{
    if (head.size() < 2)
        return -1;
    const quint8 b = quint8(head[1]);
    const quint8 len = b & 0x7f;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b & 0x80) ? 4 : 0);
}

// A close payload is empty, or a status code an endpoint may send followed by
// a UTF-8 reason. 1005, 1006 and 1015 only ever stand for a missing code; the
// rest of 1000-2999 is the protocol's own and means nothing unless registered.
bool isValidClose(const QByteArray& payload)
{
    if (payload.isEmpty())
        return true;
    if (payload.size() < 2)
        return false;
    const int code = (quint8(payload[0]) << 8) | quint8(payload[1]);
    const bool sendable =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    return sendable && decodeUtf8(payload.mid(2));
}

bool isTlsError(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError ||
           error == QAbstractSocket::SslInvalidUserDataError;
}

QByteArray acceptFor(const QByteArray& key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

} // namespace

// The stream's socket, and how many of its signals are running: a receiver
// that runs an event loop lets Qt delete objects meanwhile, so a socket let go
// under one of its own signals is deleted only once that signal has returned.
class StreamSocket : public QSslSocket
{
public:
    using QSslSocket::QSslSocket;
    int signalsRunning = 0;
    bool released = false;
};

namespace {

class SignalRunning
{
public:
    explicit SignalRunning(StreamSocket* socket) : m_socket(socket) { ++m_socket->signalsRunning; }
    ~SignalRunning()
    {
        if (--m_socket->signalsRunning == 0 && m_socket->released)
            m_socket->deleteLater();
    }
    SignalRunning(const SignalRunning&) = delete;
    SignalRunning& operator=(const SignalRunning&) = delete;

private:
    StreamSocket* m_socket;
};

} // namespace

WebSocketStream::WebSocketStream(const QString& origin, int version,
                                 const QSslConfiguration& sslConfiguration, QObject* parent)
    : QObject(parent), m_origin(origin), m_version(version), m_ssl(sslConfiguration),
      m_closeGrace(new QTimer(this))
{
    m_closeGrace->setSingleShot(true);
    m_closeGrace->setInterval(kDefaultCloseGraceMs);
    connect(m_closeGrace, &QTimer::timeout, this, [this] { end(Ending::Now); });
}

void WebSocketStream::setCloseGrace(int ms)
{
    m_closeGrace->setInterval(ms);
}

WebSocketStream::~WebSocketStream()
{
    releaseSocket();
}

void WebSocketStream::releaseSocket()
{
    m_closeGrace->stop();
    if (!m_socket)
        return;
    StreamSocket* const socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->setParent(nullptr);
    socket->released = true;
    if (socket->signalsRunning == 0)
        socket->deleteLater();
}

template <typename Signal, typename... Args>
void WebSocketStream::watch(Signal signal, void (WebSocketStream::*handler)(Args...))
{
    StreamSocket* const socket = m_socket;
    connect(socket, signal, this, [this, socket, handler](Args... args) {
        const SignalRunning running(socket);
        (this->*handler)(args...);
    });
}

void WebSocketStream::open(const QUrl& url, const QByteArray& protocol)
{
    const bool tls = url.scheme() == QLatin1String("wss");
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    if (url.port() >= 0)
        host += QLatin1Char(':') + QString::number(url.port());
    QByteArray key(16, Qt::Uninitialized);
    for (char& c : key)
        c = char(QRandomGenerator::global()->bounded(256));
    m_key = key.toBase64();
    m_protocol = protocol;
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    m_request = "GET " + path + " HTTP/1.1\r\nHost: " + host.toUtf8() +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key +
                "\r\nSec-WebSocket-Version: " + QByteArray::number(m_version) +
                "\r\nSec-WebSocket-Protocol: " + protocol + "\r\n";
    if (!m_origin.isEmpty())
        m_request += "Origin: " + m_origin.toUtf8() + "\r\n";
    m_request += "\r\n";

    // Nothing of an earlier connection carries over: no socket, no part of a
    // frame, no answer owed, no delivery under way.
    releaseSocket();
    becomeIdle();
    m_serverEnded = false;
    m_socketGone = false;
    m_delivering = false;
    m_deliverAgain = false;
    m_sent = 0;
    m_in.clear();
    m_inFrame = false; // the next frame's header sets its length and payload
    m_inMessage = false;
    ++m_connection;
    m_socket = new StreamSocket(this);
    m_socket->setSslConfiguration(m_ssl);
    // What the server sends waits in the network, not here, until it is
    // read: a closing TLS socket reads on, and nothing reads it then.
    m_socket->setReadBufferSize(kReadChunkBytes);
    if (tls)
        watch(&QSslSocket::encrypted, &WebSocketStream::onTransportReady);
    else
        watch(&QSslSocket::connected, &WebSocketStream::onTransportReady);
    watch(&QSslSocket::readyRead, &WebSocketStream::deliver);
    watch(&QSslSocket::stateChanged, &WebSocketStream::onSocketStateChanged);
    watch(&QSslSocket::disconnected, &WebSocketStream::onSocketGone);
    watch(&QSslSocket::errorOccurred, &WebSocketStream::onSocketError);
    // Over TLS, bytesWritten() only says that bytes were encrypted, from
    // inside the socket's own work, before they are handed on.
    watch(&QSslSocket::encryptedBytesWritten, &WebSocketStream::onBytesWritten);
    if (!tls)
        watch(&QSslSocket::bytesWritten, &WebSocketStream::onBytesWritten);
    m_phase = Phase::Connecting;
    if (tls)
        m_socket->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

bool WebSocketStream::isOpen() const
{
    // A socket that has ended on its own writes nothing more, though what it
    // holds is still being handed over.
    return m_phase == Phase::Open && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

qint64 WebSocketStream::bytesToWrite() const
{
    return socketBytesToWrite() + (m_pongHeld ? kClientControlHeader + m_pong.size() : 0);
}

qint64 WebSocketStream::socketBytesToWrite() const
{
    // Over TLS the socket's own count is only what it has not yet encrypted.
    return m_socket ? m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() : 0;
}

qint64 WebSocketStream::bytesTaken() const
{
    // Over TLS the kernel holds encrypted bytes, more than the frames they carry.
    const qint64 held = m_socket && m_socket->state() == QAbstractSocket::ConnectedState
                            ? bytesNotTaken(m_socket->socketDescriptor())
                            : 0;
    return qMax<qint64>(0, bytesLeft() - held);
}

void WebSocketStream::sendBinary(const QByteArray& message)
{
    if (isOpen())
        sendFrame(kBinary, message);
}

void WebSocketStream::close()
{
    if (!isOpen()) {
        abort();
        return;
    }
    sendFrame(kClose, QByteArray::fromHex("03e8")); // 1000: normal closure
    end(Ending::AfterLastFrames);
}

void WebSocketStream::abort()
{
    m_serverEnded = false;
    end(Ending::Now);
}

void WebSocketStream::onTransportReady()
{
    m_phase = Phase::Handshake;
    m_sent += m_request.size();
    m_socket->write(m_request);
}

void WebSocketStream::onBytesWritten()
{
    // The answer goes out before the answers to what is read next.
    sendHeldPong();
    if (m_readPaused) // each read checks the backlog again
        deliver();
}

void WebSocketStream::onSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The server's end (or a reset), reported with the end of the
        // connection. A TLS socket reports it again on later reads.
        m_serverEnded = true;
        if (m_phase == Phase::Open) {
            // A TLS close leaves the connection up, and what the server sent
            // before it may still wait to be read.
            deliverLater();
        } else {
            becomeIdle();
            endLater();
        }
        return;
    }
    // Only a TLS error may leave the connection up (if it does not, the
    // socket's own end follows).
    if (!isTlsError(error)) {
        becomeIdle();
        endLater();
    }
    emit socketError(error);
}

void WebSocketStream::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    // A socket that closes or ends on its own hands over what it holds first.
    if (state == QAbstractSocket::ClosingState || state == QAbstractSocket::UnconnectedState)
        deliver();
}

void WebSocketStream::onSocketGone()
{
    m_socketGone = true;
    deliver();
}

void WebSocketStream::deliver()
{
    // A receiver that runs an event loop lets the socket signal again: what
    // came meanwhile is handed over once it has returned.
    if (m_delivering) {
        m_deliverAgain = true;
        return;
    }
    QPointer<WebSocketStream> self(this);
    const quint64 connection = m_connection;
    m_delivering = true;
    do {
        m_deliverAgain = false;
        if (!handOver(self, connection))
            return; // gone, or a receiver opened another connection
    } while (m_deliverAgain);
    m_delivering = false;
    settle();
}

void WebSocketStream::deliverLater()
{
    const quint64 connection = m_connection;
    QMetaObject::invokeMethod(
        this,
        [this, connection] {
            if (m_connection == connection)
                deliver();
        },
        Qt::QueuedConnection);
}

bool WebSocketStream::handOver(const QPointer<WebSocketStream>& self, quint64 connection)
{
    if (m_phase == Phase::Handshake && !openFromHandshake(self, connection))
        return self && m_connection == connection;
    if (m_readPaused) {
        m_readPaused = false;
        m_socket->setReadBufferSize(kReadChunkBytes);
    }
    // The socket holds a read's worth at most: the rest waits in the network
    // until a later turn, when what we wrote meanwhile has left. A socket
    // that has ended writes nothing more: what it holds is read whole.
    while (m_phase == Phase::Open && m_socket->bytesAvailable() > 0) {
        if (m_socket->state() == QAbstractSocket::ConnectedState && !backlogAllowsReading())
            break;
        if (!self || m_connection != connection)
            return false;
        if (!consume(m_socket->read(kReadChunkBytes), self, connection))
            break;
    }
    return self && m_connection == connection;
}

bool WebSocketStream::openFromHandshake(const QPointer<WebSocketStream>& self, quint64 connection)
{
    QByteArray rest;
    if (!readHandshake(&rest))
        return false;
    m_phase = Phase::Open;
    emit connected();
    if (!self || m_connection != connection || m_phase != Phase::Open)
        return false;
    return consume(rest, self, connection);
}

bool WebSocketStream::backlogAllowsReading()
{
    // What waits to be written is what the network will not take: what a
    // receiver wrote while the last chunk was read goes out first. A
    // TLS socket hands a turn's writes over whole in the next turn; flushing
    // it here would read, and could end the connection before what came
    // ahead of its end is read.
    if (!m_socket->isEncrypted())
        m_socket->flush();
    if (bytesToWrite() <= kMaxBytesToWrite)
        return true;
    // A slow link and a server that does not read look the same from here:
    // read nothing more, so that TCP holds the server back, until our frames
    // have left (or the keep-alive finds the server gone). A plain socket
    // too reads no more (a full buffer stops it), so that it cannot read the
    // server's FIN and drop our frames.
    m_readPaused = true;
    m_socket->setReadBufferSize(1);
    return false;
}

void WebSocketStream::settle()
{
    if (!m_socket)
        return;
    if (m_socketGone) {
        end(Ending::Gone);
        return;
    }
    const QAbstractSocket::SocketState state = m_socket->state();
    if (state == QAbstractSocket::ClosingState || state == QAbstractSocket::UnconnectedState) {
        becomeIdle(); // its disconnected() ends it, if it was up
        return;
    }
    if (state == QAbstractSocket::ConnectedState && m_phase == Phase::Open && !m_readPaused &&
        m_socket->bytesAvailable() == 0 && serverHasEnded())
        end(Ending::AfterLastFrames);
}

bool WebSocketStream::serverHasEnded()
{
    // A plain socket that reads the server's FIN drops what still waits to
    // be written: the FIN is looked for before the socket reads it, and
    // closing stops its reading.
    if (!m_serverEnded && !m_socket->isEncrypted())
        m_serverEnded = peerHasEnded(m_socket->socketDescriptor());
    return m_serverEnded;
}

void WebSocketStream::end(Ending how, Fault fault)
{
    switch (how) {
    case Ending::AfterLastFrames:
        becomeIdle();
        // A server that does not read would hold the socket closing for good.
        m_closeGrace->start();
        // May end it at once, to a receiver that deletes us.
        m_socket->disconnectFromHost();
        return;
    case Ending::Now:
        report(fault, dropConnection());
        return;
    case Ending::Gone:
        becomeIdle();
        m_closeGrace->stop();
        m_socketGone = false;
        report(fault, true);
        return;
    }
}

void WebSocketStream::endLater()
{
    // A TLS peer's close leaves the TCP connection up until the peer ends it
    // too: if it has not by the next turn, the connection closes as ours would.
    const quint64 connection = m_connection;
    QMetaObject::invokeMethod(
        this,
        [this, connection] {
            if (m_connection == connection && m_socket->state() == QAbstractSocket::ConnectedState)
                end(Ending::AfterLastFrames);
        },
        Qt::QueuedConnection);
}

bool WebSocketStream::dropConnection()
{
    becomeIdle();
    m_closeGrace->stop();
    m_socketGone = false;
    if (!m_socket)
        return false;
    const QAbstractSocket::SocketState state = m_socket->state();
    {
        // The socket would report the end from inside abort(), where a
        // receiver deleting us would delete the socket under its own feet.
        const QSignalBlocker quiet(m_socket);
        m_socket->abort();
    }
    return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::ClosingState;
}

void WebSocketStream::report(Fault fault, bool wasConnected)
{
    QPointer<WebSocketStream> self(this);
    const quint64 connection = m_connection;
    const bool serverEnded = m_serverEnded;
    m_serverEnded = false;
    if (fault)
        emit(this->*fault)();
    else if (serverEnded)
        emit socketError(QAbstractSocket::RemoteHostClosedError);
    // A handler that opened a new connection gets nothing of the old one.
    if (self && wasConnected && m_connection == connection)
        emit disconnected();
}

void WebSocketStream::becomeIdle()
{
    m_phase = Phase::Idle;
    m_pongHeld = false; // nothing is owed to a connection that is going
    m_readPaused = false;
}

bool WebSocketStream::readHandshake(QByteArray* rest)
{
    // The head, its blank line included, fits in the limit or is refused.
    m_in += m_socket->read(kMaxHandshakeBytes - m_in.size());
    const int blank = m_in.indexOf("\r\n\r\n");
    if (blank < 0) {
        if (m_in.size() >= kMaxHandshakeBytes)
            end(Ending::Now, &WebSocketStream::handshakeFailed);
        return false;
    }
    const QByteArray head = m_in.left(blank);
    *rest = m_in.mid(blank + 4);
    m_in.clear();
    if (handshakeAccepted(head))
        return true;
    end(Ending::Now, &WebSocketStream::handshakeFailed);
    return false;
}

bool WebSocketStream::handshakeAccepted(const QByteArray& head) const
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    if (status.size() < 2 || !status.at(0).startsWith("HTTP/1.1") || status.at(1) != "101")
        return false;
    QByteArray upgrade, connection, accept, protocol, extensions;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
        const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value.toLower();
        else if (name == "connection")
            connection = value.toLower();
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "sec-websocket-protocol")
            protocol = value;
        else if (name == "sec-websocket-extensions")
            extensions += value;
    }
    bool upgradeToken = false;
    for (const QByteArray& token : connection.split(','))
        upgradeToken = upgradeToken || token.trimmed() == "upgrade";
    // A server that names no subprotocol speaks the one asked for. We ask for
    // no extension, so a server may not use one.
    return upgrade == "websocket" && upgradeToken && accept == acceptFor(m_key) &&
           (protocol.isEmpty() || protocol == m_protocol) && extensions.isEmpty();
}

bool WebSocketStream::consume(const QByteArray& data, const QPointer<WebSocketStream>& self,
                              quint64 connection)
{
    int pos = 0;
    while (pos < data.size() && m_phase == Phase::Open) {
        if (!m_inFrame) {
            m_in += data[pos++];
            const int need = headerLength(m_in);
            if (need < 0 || m_in.size() < need)
                continue;
            if (!startFrame() || (m_remaining == 0 && !endFrame()))
                return false;
            continue;
        }
        const int take = int(qMin<quint64>(m_remaining, quint64(data.size() - pos)));
        const QByteArray part = data.mid(pos, take);
        pos += take;
        m_remaining -= quint64(take);
        if (isControl(m_opcode)) {
            m_control += part;
        } else {
            emit binaryData(part);
            // A receiver may have closed, reopened or deleted us.
            if (!self || m_connection != connection)
                return false;
        }
        if (m_remaining == 0 && !endFrame())
            return false;
    }
    return m_phase == Phase::Open;
}

bool WebSocketStream::startFrame()
{
    const quint8 b0 = quint8(m_in[0]);
    const quint8 b1 = quint8(m_in[1]);
    const bool fin = b0 & 0x80;
    const quint8 opcode = b0 & 0x0f;
    quint64 length = b1 & 0x7f;
    if (length == 126) {
        length = (quint64(quint8(m_in[2])) << 8) | quint8(m_in[3]);
    } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | quint8(m_in[i]);
    }
    m_in.clear();
    // Servers never mask; reserved bits need an extension we never asked for.
    bool ok = !(b1 & 0x80) && !(b0 & 0x70) && !(length >> 63);
    if (isControl(opcode))
        ok = ok && fin && length <= 125 && (opcode == kClose || opcode == kPing || opcode == kPong);
    else if (opcode == kContinuation)
        ok = ok && m_inMessage;
    else
        ok = ok && opcode == kBinary && !m_inMessage; // text is not MQTT
    if (!ok) {
        end(Ending::Now, &WebSocketStream::protocolError);
        return false;
    }
    if (!isControl(opcode))
        m_inMessage = !fin;
    m_opcode = opcode;
    m_remaining = length;
    m_inFrame = true;
    m_control.clear();
    return true;
}

bool WebSocketStream::endFrame()
{
    m_inFrame = false;
    if (m_opcode == kPing) {
        answerPing();
    } else if (m_opcode == kClose) {
        if (!isValidClose(m_control)) {
            end(Ending::Now, &WebSocketStream::protocolError);
            return false;
        }
        sendFrame(kClose, m_control.left(2));
        end(Ending::AfterLastFrames);
        return false;
    }
    return true;
}

void WebSocketStream::answerPing()
{
    // Only the latest ping needs an answer (RFC 6455, 5.5.3): a server that
    // pings faster than it reads leaves one answer waiting, not one per ping.
    // The answer waits for the frames written before the first ping it
    // answers, so that pings that keep coming cannot put it off for good.
    if (!m_pongHeld)
        m_pongDue = m_sent;
    m_pong = m_control;
    m_pongHeld = true;
    sendHeldPong();
}

void WebSocketStream::sendHeldPong()
{
    if (!m_pongHeld || !isOpen() || bytesLeft() < m_pongDue)
        return;
    m_pongHeld = false;
    sendFrame(kPong, m_pong);
}

void WebSocketStream::sendFrame(quint8 opcode, const QByteArray& payload)
{
    const quint64 n = quint64(payload.size());
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame += char(0x80 | opcode);
    if (n < 126) {
        frame += char(0x80 | n);
    } else if (n <= 0xffff) {
        frame += char(0x80 | 126);
        frame += char(n >> 8);
        frame += char(n);
    } else {
        frame += char(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            frame += char(n >> (8 * i));
    }
    // Client frames are masked, as the protocol asks.
    const quint32 mask = QRandomGenerator::global()->generate();
    const char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    frame.append(key, 4);
    const int start = frame.size();
    frame += payload;
    char* p = frame.data() + start;
    for (int i = 0; i < payload.size(); ++i)
        p[i] ^= key[i & 3];
    m_sent += frame.size();
    m_socket->write(frame);
}

} // namespace kelm::mqtt
