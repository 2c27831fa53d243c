// The client against a scripted WebSocket peer on loopback: frames joined and
// split, bad bytes, refusals and a peer that stops answering.
#include "net/mqtt/mqttclient.h"
#include "net/mqtt/websocketstream.h"
#include "testtls.h"
#include "wsserverside.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelm::mqtt;

namespace {

// Limits for events that do come: far above what a busy machine needs, and
// passed at once when the event arrives.
constexpr int kWaitMs = 60000;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// One broker connection at a time; records every binary frame it receives.
class ScriptedPeer : public QObject
{
    Q_OBJECT
public:
    ScriptedPeer() : server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& m) {
                frames << m;
                emit frameReceived();
            });
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/mqtt").arg(server.serverPort()); }
    bool waitFrames(int n)
    {
        return QTest::qWaitFor([&] { return frames.size() >= n; }, kWaitMs);
    }
    void send(const QByteArray& bytes) { socket->sendBinaryMessage(bytes); }

    QWebSocketServer server;
    QWebSocket* socket = nullptr;
    QList<QByteArray> frames;

signals:
    void frameReceived();
};

// Hands each connection over as a QSslSocket, encrypted when given a certificate.
class SocketServer : public QTcpServer
{
public:
    explicit SocketServer(const testtls::Tls* tls) : m_tls(tls) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        addPendingConnection(testtls::serverSocket(descriptor, m_tls, this));
    }

private:
    const testtls::Tls* m_tls;
};

// A WebSocket server written out by hand, plain or TLS, for the answers and
// frames Qt's own server never sends. Reads the client's frames back,
// unmasked; a new connection starts them afresh.
class RawPeer : public QObject
{
public:
    explicit RawPeer(const testtls::Tls* tls = nullptr) : server(tls), m_tls(tls)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = static_cast<QSslSocket*>(server.nextPendingConnection());
            input.clear();
            ++connections;
            connect(socket, &QTcpSocket::readyRead, this, [this] { input += socket->readAll(); });
        });
    }
    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2/mqtt").arg(m_tls ? "wss" : "ws").arg(server.serverPort());
    }
    bool waitRequest()
    {
        return QTest::qWaitFor([&] { return input.contains("\r\n\r\n"); }, kWaitMs);
    }
    // The handshake answer with "%ACCEPT%" replaced by the key's proof.
    void answer(const QByteArray& text) { socket->write(wsserverside::answerTo(input, text)); }
    void write(const QByteArray& bytes) { socket->write(bytes); }
    QList<QPair<int, QByteArray>> frames() const { return wsserverside::clientFrames(input); }
    bool waitFrames(int n) const
    {
        return QTest::qWaitFor([&] { return frames().size() >= n; }, kWaitMs);
    }
    // What the client writes from now on stays in the kernel and the
    // client's own buffers.
    void stopReading()
    {
        socket->disconnect(this);
        socket->setReadBufferSize(1);
    }
    // Reads again after stopReading(), from where it stopped.
    void resumeReading()
    {
        socket->setReadBufferSize(0);
        connect(socket, &QTcpSocket::readyRead, this, [this] { input += socket->readAll(); });
        input += socket->readAll();
    }
    // Ends our side once all we wrote is in the kernel, reading on: a FIN,
    // or over TLS a close_notify, with the connection kept up through a
    // second descriptor until the client ends it.
    void endOnceWritten()
    {
        if (!m_tls) {
            shutdownWhenWritten();
            return;
        }
        m_kept.reset(new QTcpSocket);
        connect(m_kept.get(), &QTcpSocket::readyRead, this, [this] { keptInput += m_kept->readAll(); });
        m_kept->setSocketDescriptor(::dup(int(socket->socketDescriptor())));
        socket->disconnectFromHost();
    }
    // Ends the connection with a reset once all we wrote is in the kernel.
    void resetOnceWritten()
    {
        const auto resetIfWritten = [this] {
            if (socket->bytesToWrite() + socket->encryptedBytesToWrite() > 0)
                return;
            const linger now{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            socket->abort();
        };
        connect(socket, &QTcpSocket::bytesWritten, this, resetIfWritten);
        connect(socket, &QSslSocket::encryptedBytesWritten, this, resetIfWritten);
        resetIfWritten();
    }
    // Ends our side with a FIN once all we wrote is in the kernel; reading goes on.
    void shutdownWhenWritten()
    {
        const auto shutdownIfWritten = [this] {
            if (socket->bytesToWrite() == 0 && !m_shutdown)
                m_shutdown = ::shutdown(int(socket->socketDescriptor()), SHUT_WR) == 0;
        };
        connect(socket, &QTcpSocket::bytesWritten, this, shutdownIfWritten);
        shutdownIfWritten();
    }

    SocketServer server;
    QSslSocket* socket = nullptr;
    QByteArray input;
    QByteArray keptInput; // encrypted, read after endOnceWritten()
    int connections = 0;

private:
    std::unique_ptr<QTcpSocket> m_kept;
    const testtls::Tls* m_tls;
    bool m_shutdown = false;
};

const QByteArray kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";

struct Spies
{
    explicit Spies(Client* c)
        : connected(c, &Client::connected), disconnected(c, &Client::disconnected), error(c, &Client::error),
          received(c, &Client::received)
    {
    }
    QSignalSpy connected, disconnected, error, received;
    ClientError lastError() const { return error.last().at(0).value<ClientError>(); }
};

std::unique_ptr<Client> makeClient(const QString& url, int keepAlive = 30, const testtls::Tls* tls = nullptr)
{
    QSslConfiguration ssl;
    if (tls) {
        ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({tls->certificate});
    }
    auto c = std::make_unique<Client>(url, QString(), QWebSocketProtocol::Version13, ssl);
    c->setClientId(QStringLiteral("kelm-test"));
    c->setKeepAlive(keepAlive);
    c->setCleanSession(false);
    c->setUsername(QStringLiteral("user"));
    c->setPassword("secret");
    return c;
}

const QByteArray kConnackOk = hex("20 02 00 00");

// A binary frame as a server sends it, with the 64-bit length.
QByteArray longBinaryFrame(const QByteArray& payload)
{
    QByteArray f = hex("82 7f");
    for (int i = 7; i >= 0; --i)
        f += char(quint64(payload.size()) >> (8 * i));
    return f + payload;
}

// The rows of a test run once over ws:// and once over wss://.
void addTlsRows()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

// Fixes the send buffer of the client's socket at `bytes`.
bool fixSendBuffer(const Client* c, int bytes)
{
    const auto* stream = c->findChild<WebSocketStream*>();
    const auto* socket = stream ? stream->findChild<QSslSocket*>() : nullptr;
    return socket &&
           ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

// The window of the connections the server accepts from now on.
bool fixReceiveBuffer(const QTcpServer& server, int bytes)
{
    return ::setsockopt(int(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// The QoS 1 PUBLISH of topic "a" at `index`: its packet id follows the index.
QByteArray qos1Publish(int index)
{
    const quint16 id = quint16(index % 0xffff + 1);
    return hex("32 05 00 01 61") + char(id >> 8) + char(id & 0xff);
}

// QoS 1 PUBLISHes of topic "a", each with its own packet id.
QByteArray qos1Publishes(int count)
{
    QByteArray publishes;
    for (int i = 0; i < count; ++i)
        publishes += qos1Publish(i);
    return publishes;
}

// Connects and accepts the session.
bool establish(ScriptedPeer& peer, Client* c)
{
    c->connectToHost();
    if (!peer.waitFrames(1))
        return false;
    peer.send(kConnackOk);
    return QTest::qWaitFor([&] { return c->isConnectedToHost(); }, kWaitMs);
}

// The same over the hand-written server: the switch, then CONNACK in a frame.
bool establish(RawPeer& peer, Client* c)
{
    c->connectToHost();
    if (!peer.waitRequest())
        return false;
    peer.answer(kSwitching);
    if (!peer.waitFrames(1))
        return false;
    peer.write(hex("82 04") + kConnackOk);
    return QTest::qWaitFor([&] { return c->isConnectedToHost(); }, kWaitMs);
}

} // namespace

class TestMqttClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<kelm::mqtt::ClientError>();
        qRegisterMetaType<kelm::mqtt::Message>();
        QVERIFY(m_dir.isValid());
        QVERIFY(testtls::makeTls(m_dir.path(), &m_tls));
    }

    void handshakeAndJoinedPackets()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url(), 45);
        Spies s(c.get());
        c->connectToHost();
        QCOMPARE(c->state(), Client::Connecting);
        QVERIFY(peer.waitFrames(1));
        QCOMPARE(peer.socket->request().rawHeader("Sec-WebSocket-Protocol"), QByteArray("mqtt"));
        QVERIFY(!peer.socket->request().hasRawHeader("Origin"));
        QCOMPARE(peer.frames.first().toHex(' '),
                 hex("10 23 00 04 4d 51 54 54 04 c0 00 2d 00 09 6b 65 6c 6d 2d 74 65 73 74"
                     " 00 04 75 73 65 72 00 06 73 65 63 72 65 74")
                     .toHex(' '));
        QCOMPARE(c->state(), Client::AwaitingConnack);

        // CONNACK and a PUBLISH in one frame.
        peer.send(kConnackOk + hex("30 07 00 03 61 2f 62 68 69"));
        QTRY_COMPARE(s.received.count(), 1);
        QCOMPARE(s.connected.count(), 1);
        QVERIFY(c->isConnectedToHost());
        const auto m = s.received.first().at(0).value<Message>();
        QCOMPARE(m.topic(), QStringLiteral("a/b"));
        QCOMPARE(m.payload(), QByteArray("hi"));
        QCOMPARE(s.error.count(), 0);
    }

    void packetSplitAcrossFrames()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));

        const QByteArray publish = hex("32 0c 00 03 61 2f 62 00 09 7b 22 61 22 7d");
        peer.send(publish.left(1));
        peer.send(publish.mid(1, 4));
        QTest::qWait(50);
        QCOMPARE(s.received.count(), 0);
        peer.send(publish.mid(5));
        QTRY_COMPARE(s.received.count(), 1);
        const auto m = s.received.first().at(0).value<Message>();
        QCOMPARE(m.payload(), QByteArray("{\"a\"}"));
        QCOMPARE(m.qos(), quint8(1));
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames.at(1), hex("40 02 00 09")); // PUBACK with the same id
    }

    void subscribeAndUnsubscribe()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        QSignalSpy subscribed(c.get(), &Client::subscribed);
        QSignalSpy unsubscribed(c.get(), &Client::unsubscribed);
        QSignalSpy errors(c.get(), &Client::error);
        QCOMPARE(c->subscribe("a"), quint16(0)); // not connected yet
        QVERIFY(establish(peer, c.get()));
        const quint16 id = c->subscribe(QStringLiteral("kelm/cmd/x"), 2);
        QVERIFY(id != 0);
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(quint8(peer.frames.at(1).back()), quint8(1)); // QoS lowered to 1
        peer.send(QByteArray(hex("90 03")) + char(id >> 8) + char(id & 0xff) + char(1));
        QTRY_COMPARE(subscribed.count(), 1);
        QCOMPARE(subscribed.first().at(0).toString(), QStringLiteral("kelm/cmd/x"));

        const quint16 id2 = c->subscribe(QStringLiteral("denied"), 1);
        QVERIFY(peer.waitFrames(3));
        peer.send(QByteArray(hex("90 03")) + char(id2 >> 8) + char(id2 & 0xff) + char(0x80));
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).value<ClientError>(), MqttSubscriptionRefusedError);
        QVERIFY(c->isConnectedToHost());

        const quint16 id3 = c->unsubscribe(QStringLiteral("kelm/cmd/x"));
        QVERIFY(peer.waitFrames(4));
        peer.send(QByteArray(hex("b0 02")) + char(id3 >> 8) + char(id3 & 0xff));
        QTRY_COMPARE(unsubscribed.count(), 1);
        QCOMPARE(unsubscribed.first().at(0).toString(), QStringLiteral("kelm/cmd/x"));
    }

    void connackRefused_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<ClientError>("expected");
        QTest::newRow("protocol") << 1 << MqttUnacceptableProtocolVersionError;
        QTest::newRow("identifier") << 2 << MqttIdentifierRejectedError;
        QTest::newRow("unavailable") << 3 << MqttServerUnavailableError;
        QTest::newRow("bad login") << 4 << MqttBadUserNameOrPasswordError;
        QTest::newRow("not authorized") << 5 << MqttNotAuthorizedError;
        QTest::newRow("unknown code") << 9 << ProtocolViolationError;
    }
    void connackRefused()
    {
        QFETCH(int, code);
        QFETCH(ClientError, expected);
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        c->connectToHost();
        QVERIFY(peer.waitFrames(1));
        peer.send(hex("20 02 00") + char(code));
        QTRY_COMPARE(s.error.count(), 1);
        QCOMPARE(s.lastError(), expected);
        QCOMPARE(s.connected.count(), 0);
        QCOMPARE(s.disconnected.count(), 0); // never connected
        QCOMPARE(c->state(), Client::Disconnected);
    }

    // Whatever a broker sends wrongly ends the session cleanly.
    void badBytesFromBroker_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("five length bytes") << hex("30 80 80 80 80 01");
        QTest::newRow("over the size limit") << hex("90 ff ff ff 7f");
        QTest::newRow("unknown type") << hex("f0 00");
        QTest::newRow("publish qos 2") << hex("34 05 00 01 61 00 01");
        QTest::newRow("publish topic past end") << hex("30 03 00 09 61");
        QTest::newRow("second connack") << kConnackOk;
        QTest::newRow("subscribe from broker") << hex("82 06 00 01 00 01 61 00");
    }
    void badBytesFromBroker()
    {
        QFETCH(QByteArray, bytes);
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        c->setMaxPacketSize(4096);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        peer.send(bytes);
        QTRY_COMPARE(s.error.count(), 1);
        QCOMPARE(s.lastError(), ProtocolViolationError);
        QCOMPARE(s.disconnected.count(), 1);
        QCOMPARE(s.received.count(), 0);
        QCOMPARE(c->state(), Client::Disconnected);
    }

    // Bytes are read as they stream in: a message far over the packet limit
    // does not end the session, and a PUBLISH over the limit, carried in
    // several frames, is acknowledged and dropped without being held.
    void oversizedPublishIsReadPast()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        c->setMaxPacketSize(4096);
        Spies s(c.get());
        QSignalSpy dropped(c.get(), &Client::publishDropped);
        QVERIFY(establish(peer, c.get()));
        peer.send(hex("d0 00").repeated(32 * 1024)); // many small packets in one message
        const int payload = 2 * 1024 * 1024;
        const QByteArray head = hex("00 03 61 2f 62 00 07"); // topic "a/b", packet id 7
        const QByteArray big = hex("32") + encodeRemainingLength(quint32(head.size() + payload)) + head +
                               QByteArray(payload, 'x');
        peer.send(big + hex("30 07 00 03 61 2f 62 68 69"));
        QTRY_COMPARE(s.received.count(), 1);
        QCOMPARE(s.received.first().at(0).value<Message>().payload(), QByteArray("hi"));
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first().at(0).toString(), QStringLiteral("a/b"));
        QCOMPARE(dropped.first().at(1).toLongLong(), qint64(head.size() + payload));
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames.at(1), hex("40 02 00 07"));
        QCOMPARE(s.disconnected.count(), 0);
        QCOMPARE(s.error.count(), 0);
    }

    // An answer that is not a WebSocket switch for this request ends the attempt.
    void handshakeRefused_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("not switching") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("wrong proof")
            << QByteArray(kSwitching).replace("%ACCEPT%", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        QTest::newRow("other subprotocol") << QByteArray(kSwitching).replace("mqtt\r\n", "mqttv5\r\n");
        QTest::newRow("no upgrade") << QByteArray(kSwitching).replace("Upgrade: websocket\r\n", "");
        QTest::newRow("not switching, switch headers")
            << QByteArray(kSwitching).replace("101 Switching Protocols", "200 OK");
        QTest::newRow("connection without upgrade")
            << QByteArray(kSwitching).replace("Connection: Upgrade", "Connection: keep-alive");
        QTest::newRow("connection token holding upgrade")
            << QByteArray(kSwitching).replace("Connection: Upgrade", "Connection: x-upgrade");
        QTest::newRow("extension not asked for")
            << QByteArray(kSwitching)
                   .replace("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
        QTest::newRow("endless header")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nX: ") + QByteArray(20000, 'x');
    }
    void handshakeRefused()
    {
        QFETCH(QByteArray, answer);
        RawPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        c->connectToHost();
        QVERIFY(peer.waitRequest());
        QVERIFY(peer.input.startsWith("GET /mqtt HTTP/1.1\r\n"));
        peer.answer(answer);
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), WebSocketHandshakeError);
        QCOMPARE(s.error.count(), 1);
        QCOMPARE(s.connected.count(), 0);
        QCOMPARE(c->state(), Client::Disconnected);
    }

    // Frames the protocol forbids a server to send end the session.
    void badFramesFromServer_data()
    {
        QTest::addColumn<QByteArray>("frame");
        // Unmasked or not, the payload is a valid packet (PINGRESP).
        QTest::newRow("masked") << hex("82 82 00 00 00 00 d0 00");
        QTest::newRow("reserved bit") << hex("c2 02 d0 00");
        QTest::newRow("rsv2") << hex("a2 02 d0 00");
        QTest::newRow("rsv3") << hex("92 02 d0 00");
        QTest::newRow("length from 2^63") << hex("82 7f 80 00 00 00 00 00 00 02 d0 00");
        QTest::newRow("unknown opcode") << hex("83 02 d0 00");
        QTest::newRow("opcode 7") << hex("87 02 d0 00");
        for (const char* op : {"8b", "8c", "8d", "8e", "8f"})
            QTest::newRow(qPrintable(QStringLiteral("control opcode %1").arg(op))) << hex(op) + hex("00");
        QTest::newRow("binary inside fragmented") << hex("02 01 d0 82 01 00");
        QTest::newRow("continuation first") << hex("80 02 d0 00");
        QTest::newRow("fragmented ping") << hex("09 00");
        QTest::newRow("long ping") << hex("89 7e 00 7e") + QByteArray(126, 'p');
        QTest::newRow("text inside binary") << hex("02 01 d0 81 01 00");
    }
    void badFramesFromServer()
    {
        QFETCH(QByteArray, frame);
        RawPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        peer.write(frame);
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), ProtocolViolationError);
        QCOMPARE(s.disconnected.count(), 1);
    }

    // A message comes in fragments with a ping between them: the bytes join
    // up, the ping is answered with its payload, and every client frame is
    // masked (frames() leaves out any that is not).
    void fragmentsAndPing()
    {
        RawPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        c->connectToHost();
        QVERIFY(peer.waitRequest());
        QVERIFY(peer.input.contains("\r\nSec-WebSocket-Protocol: mqtt\r\n"));
        QVERIFY(peer.input.contains("\r\nSec-WebSocket-Version: 13\r\n"));
        // The answer and the first frames in one write.
        QByteArray answer = kSwitching;
        answer.replace("Upgrade: websocket", "upgrade: WebSocket")
            .replace("Connection: Upgrade", "Connection: keep-alive, Upgrade");
        peer.answer(answer);
        QVERIFY(peer.waitFrames(1));
        QCOMPARE(peer.frames().first().first, 2);
        QCOMPARE(peer.frames().first().second.left(2), hex("10 23"));
        peer.write(hex("02 02 20 02") + hex("89 04 70 69 6e 67") + hex("00 01 00") + hex("80 03 00 30 04") +
                   hex("82 04 00 01 61 7a"));
        QTRY_COMPARE(s.received.count(), 1);
        QCOMPARE(s.connected.count(), 1);
        QCOMPARE(s.received.first().at(0).value<Message>().topic(), QStringLiteral("a"));
        QCOMPARE(s.received.first().at(0).value<Message>().payload(), QByteArray("z"));
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames().at(1).first, 0xa);
        QCOMPARE(peer.frames().at(1).second, QByteArray("ping"));
        QCOMPARE(s.error.count(), 0);
    }

    // A close from the server is answered, and the session ends without an error.
    void closeFromServer()
    {
        RawPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        peer.write(hex("88 02 03 e9"));
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames().at(1).first, 8);
        QCOMPARE(peer.frames().at(1).second, hex("03 e9"));
        peer.socket->disconnectFromHost();
        QTRY_COMPARE(s.disconnected.count(), 1);
        QCOMPARE(c->state(), Client::Disconnected);
    }

    void textFrameIsRefused()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        c->connectToHost();
        QVERIFY(peer.waitFrames(1));
        peer.socket->sendTextMessage(QStringLiteral("hello"));
        QTRY_COMPARE(s.error.count(), 1);
        QCOMPARE(s.lastError(), ProtocolViolationError);
    }

    void silentDuringConnect()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QElapsedTimer t;
        t.start();
        c->connectToHost();
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), SocketTimeoutError);
        QVERIFY(t.elapsed() >= 900);
        QCOMPARE(c->state(), Client::Disconnected);
    }

    void pingsAndSilentBroker()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        // First ping answered: the session stays.
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames.at(1), hex("c0 00"));
        peer.send(hex("d0 00"));
        // The next ping goes unanswered.
        QVERIFY(peer.waitFrames(3));
        QCOMPARE(peer.frames.at(2), hex("c0 00"));
        QCOMPARE(s.error.count(), 0);
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), MqttNoPingResponseError);
        QCOMPARE(s.disconnected.count(), 1);
    }

    // Once a PINGREQ has left, only bytes from the broker show it is alive:
    // a broker that reads and keeps the client answering its WebSocket pings,
    // but never answers the PINGREQ, is found.
    void pingreqUnansweredWhileFramesLeave()
    {
        RawPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QTimer pings;
        QObject::connect(&pings, &QTimer::timeout, [&] { peer.write(hex("89 00")); });
        pings.start(100);
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), MqttNoPingResponseError);
        QVERIFY(peer.frames().contains(qMakePair(2, hex("c0 00"))));
        QVERIFY(peer.frames().contains(qMakePair(0xa, QByteArray())));
    }

    // Any bytes from the broker show it is alive, not only a PINGRESP: a
    // PUBLISH that comes a piece per ping, over several keep-alive periods,
    // keeps the session.
    void arrivingBytesCountAsAlive()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        const QByteArray body = hex("00 03 61 2f 62") + QByteArray(40, 'x');
        const QByteArray publish = hex("30") + encodeRemainingLength(quint32(body.size())) + body;
        const int pieces = 4;
        const int piece = publish.size() / pieces + 1;
        int sent = 0;
        QObject::connect(&peer, &ScriptedPeer::frameReceived, [&] {
            if (peer.frames.last() == hex("c0 00") && sent < pieces)
                peer.send(publish.mid(piece * sent++, piece));
        });
        QTRY_COMPARE_WITH_TIMEOUT(s.received.count() + s.error.count(), 1, kWaitMs);
        QCOMPARE(s.error.count(), 0);
        QCOMPARE(sent, pieces);
        QCOMPARE(s.received.first().at(0).value<Message>().payload(), QByteArray(40, 'x'));
        QVERIFY(c->isConnectedToHost());
    }

    void disconnectSendsDisconnect()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QSignalSpy closed(peer.socket, &QWebSocket::disconnected);
        c->disconnectFromHost();
        QCOMPARE(s.disconnected.count(), 1); // before it returns
        QVERIFY(!c->isConnectedToHost());
        QVERIFY(peer.waitFrames(2));
        QCOMPARE(peer.frames.at(1), hex("e0 00"));
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, kWaitMs);
        QCOMPARE(s.error.count(), 0);
    }

    void connectionRefused()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        auto c = makeClient(QStringLiteral("ws://127.0.0.1:%1/mqtt").arg(port));
        Spies s(c.get());
        c->connectToHost();
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), SocketConnectionRefusedError);
        QCOMPARE(s.error.count(), 1);
        QCOMPARE(s.disconnected.count(), 0);
    }

    // A server that reads everything is never cut off, however fast it sends
    // and however little the client's socket takes at a time: 150,000 QoS 1
    // messages in one frame are all received and acknowledged.
    void readingServerIsNeverCut_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("sendBuffer"); // the client socket's, fixed; 0: as the system grows it
        for (const bool tls : {false, true}) {
            for (const int size : {0, 64 * 1024, 4 * 1024})
                QTest::addRow("%s, send buffer %d", tls ? "wss" : "ws", size) << tls << size;
        }
    }
    void readingServerIsNeverCut()
    {
        QFETCH(bool, tls);
        QFETCH(int, sendBuffer);
        RawPeer peer(tls ? &m_tls : nullptr);
        auto c = makeClient(peer.url(), 30, tls ? &m_tls : nullptr);
        int received = 0;
        QObject::connect(c.get(), &Client::received, [&] { ++received; });
        QSignalSpy error(c.get(), &Client::error);
        QVERIFY(establish(peer, c.get()));
        if (sendBuffer > 0)
            QVERIFY(fixSendBuffer(c.get(), sendBuffer));
        constexpr int kMessages = 150000;
        const int acknowledged = peer.input.size() + kMessages * 10; // a masked frame of four bytes each
        peer.write(longBinaryFrame(qos1Publishes(kMessages)));
        QVERIFY(
            QTest::qWaitFor([&] { return peer.input.size() >= acknowledged || !error.isEmpty(); }, kWaitMs));
        QCOMPARE(error.count(), 0);
        QCOMPARE(received, kMessages);
        const auto frames = peer.frames();
        QCOMPARE(frames.size(), kMessages + 1);
        const quint16 last = quint16((kMessages - 1) % 0xffff + 1);
        QCOMPARE(frames.last(), qMakePair(2, hex("40 02") + char(last >> 8) + char(last & 0xff)));
        QVERIFY(c->isConnectedToHost());
    }

    // A server that floods without reading, so that the stream stops reading
    // with the tail of the flood unread, then ends its side (a FIN, or over
    // TLS a close_notify that leaves the connection up) and reads on: every
    // message is received and acknowledged, and then the session ends as for
    // the server's close.
    void serverEndAfterFlood_data() { addTlsRows(); }
    void serverEndAfterFlood()
    {
        QFETCH(bool, tls);
        RawPeer peer(tls ? &m_tls : nullptr);
        auto c = makeClient(peer.url(), 30, tls ? &m_tls : nullptr);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QVERIFY(fixSendBuffer(c.get(), 4 * 1024));
        const auto* stream = c->findChild<WebSocketStream*>();
        constexpr int kMessages = 150000;
        const QByteArray flood = longBinaryFrame(qos1Publishes(kMessages));
        // Over TLS the server reads on through a second descriptor, once its
        // socket has sent the close_notify after the flood and let go.
        int kept = -1;
        if (tls) {
            kept = ::dup(int(peer.socket->socketDescriptor()));
            QVERIFY(kept >= 0);
            peer.write(flood);
            peer.socket->disconnectFromHost();
        } else {
            peer.stopReading();
            peer.write(flood);
            peer.shutdownWhenWritten();
        }
        QVERIFY(QTest::qWaitFor(
            [&] { return stream->bytesToWrite() > WebSocketStream::kMaxBytesToWrite || !s.error.isEmpty(); },
            kWaitMs));
        QTcpSocket keptReader;
        qint64 keptBytes = 0;
        if (tls) {
            QObject::connect(&keptReader, &QTcpSocket::readyRead,
                             [&] { keptBytes += keptReader.readAll().size(); });
            QVERIFY(keptReader.setSocketDescriptor(kept));
        } else {
            peer.resumeReading();
        }
        QVERIFY(s.disconnected.wait(kWaitMs));
        QCOMPARE(s.received.count(), kMessages);
        QCOMPARE(s.error.count(), 1);
        QCOMPARE(s.lastError(), SocketRemoteHostClosedError);
        const quint16 last = quint16((kMessages - 1) % 0xffff + 1);
        if (tls) {
            // What the server reads is encrypted: at least as many bytes as
            // the acknowledgments (a masked frame of four bytes each), all
            // before the end.
            QTRY_COMPARE_WITH_TIMEOUT(keptReader.state(), QAbstractSocket::UnconnectedState, kWaitMs);
            QVERIFY2(keptBytes >= qint64(kMessages) * 10, QByteArray::number(keptBytes).constData());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(peer.socket->state(), QAbstractSocket::UnconnectedState, kWaitMs);
            const auto frames = peer.frames();
            QCOMPARE(frames.size(), kMessages + 1);
            QCOMPARE(frames.last(), qMakePair(2, hex("40 02") + char(last >> 8) + char(last & 0xff)));
        }
    }

    // A server that floods QoS 1 messages with pings between them, and reads
    // only once the client's acknowledgments have passed the limit of what
    // may wait: from then on they keep waiting to leave, yet the pings are
    // answered as they come, each pong after the acknowledgments written
    // before the first ping it answers (later pings only change its payload).
    void pingsAnsweredWhileAcknowledging_data() { addTlsRows(); }
    void pingsAnsweredWhileAcknowledging()
    {
        QFETCH(bool, tls);
        RawPeer peer(tls ? &m_tls : nullptr);
        auto c = makeClient(peer.url(), 30, tls ? &m_tls : nullptr);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QVERIFY(fixSendBuffer(c.get(), 4 * 1024));
        const auto* stream = c->findChild<WebSocketStream*>();
        constexpr int kFirst = 150000;
        constexpr int kPings = 20;
        constexpr int kBetween = 10000;
        QByteArray flood = longBinaryFrame(qos1Publishes(kFirst));
        for (int i = 0; i < kPings; ++i)
            flood += hex("89 01") + char(i) + longBinaryFrame(qos1Publishes(kBetween));
        const int acks = kFirst + kPings * kBetween;
        peer.stopReading();
        const int before = peer.input.size();
        peer.write(flood);
        QVERIFY(QTest::qWaitFor(
            [&] { return stream->bytesToWrite() > WebSocketStream::kMaxBytesToWrite || !s.error.isEmpty(); },
            kWaitMs));
        peer.resumeReading();
        // Every message acknowledged and the last ping answered. Neither
        // comes last for sure: acknowledgments written after the last ping
        // may follow its pong.
        const QByteArray puback = hex("40 02");
        const auto lastPong = qMakePair(0xa, QByteArray(1, char(kPings - 1)));
        const auto allTaken = [&] {
            if (peer.input.size() < before + acks * 10)
                return false;
            int acked = 0;
            bool answered = false;
            for (const auto& f : peer.frames().mid(1)) {
                acked += f.first == 2 && f.second.startsWith(puback);
                answered = answered || f == lastPong;
            }
            return acked >= acks && answered;
        };
        QVERIFY(QTest::qWaitFor([&] { return !s.error.isEmpty() || allTaken(); }, kWaitMs));
        QCOMPARE(s.error.count(), 0);
        QCOMPARE(s.received.count(), acks);
        int acked = 0;
        int answered = 0; // pings answered by the pongs so far
        QList<int> pongs;
        for (const auto& f : peer.frames().mid(1)) {
            if (f.first == 2 && f.second.startsWith(hex("40 02"))) {
                ++acked;
                continue;
            }
            QCOMPARE(f.first, 0xa);
            const int ping = quint8(f.second.at(0));
            QVERIFY(ping >= answered);
            QVERIFY2(acked >= kFirst + answered * kBetween,
                     qPrintable(QString("pong %1 after %2").arg(ping).arg(acked)));
            pongs << ping;
            answered = ping + 1;
        }
        QCOMPARE(acked, acks);
        QCOMPARE(pongs.last(), kPings - 1);
        QVERIFY2(pongs.size() > 1, qPrintable(QString::number(pongs.size())));
    }

    // A server that floods QoS 1 messages, then takes the client's frames
    // slowly, for longer than twice the keep-alive, and answers each PINGREQ
    // as it reads it: the wait for PINGRESP counts from the server taking
    // the PINGREQ, and the frames it takes before it show it is alive, so
    // the session stays. Whatever the client's buffers: with the system's
    // own, its kernel takes megabytes of acknowledgments at once and says
    // nothing of them for tens of seconds. Also for a PINGREQ after an
    // answered one.
    void slowReaderIsNotCut_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>(
            "pinned"); // both buffers fixed small; otherwise the client's as the system grows them
        QTest::addColumn<bool>("pingedBefore"); // a PINGREQ answered before the flood
        QTest::newRow("ws, buffers pinned") << false << true << false;
        QTest::newRow("wss, buffers pinned") << true << true << false;
        QTest::newRow("ws, client's default buffers") << false << false << false;
        QTest::newRow("wss, client's default buffers") << true << false << false;
        QTest::newRow("ws, client's default buffers, after an answered PINGREQ") << false << false << true;
    }
    void slowReaderIsNotCut()
    {
        QFETCH(bool, tls);
        QFETCH(bool, pinned);
        QFETCH(bool, pingedBefore);
        RawPeer peer(tls ? &m_tls : nullptr);
        // A small window, so that what the server reads leaves the client
        // soon. Nothing shows a client what the server reads of what its
        // kernel has taken: left to grow, the server's buffer takes
        // megabytes on loopback, so it stays bounded in every row.
        QVERIFY(fixReceiveBuffer(peer.server, pinned ? 8 * 1024 : 64 * 1024));
        auto c = makeClient(peer.url(), pinned ? 2 : 4, tls ? &m_tls : nullptr);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        if (pinned)
            QVERIFY(fixSendBuffer(c.get(), 4 * 1024));
        if (pingedBefore) {
            QVERIFY(
                QTest::qWaitFor([&] { return peer.frames().contains(qMakePair(2, hex("c0 00"))); }, kWaitMs));
            peer.write(hex("82 02 d0 00"));
        }
        // About 50 KB/s through small buffers: the acknowledgments take some
        // eight seconds to leave. With the client's system buffers, which
        // take megabytes at once, the server reads faster, and more, some
        // fifteen seconds of it.
        const int messages = pinned ? 40000 : 300000;
        const int piece = pinned ? 1024 : 4096;
        peer.stopReading();
        peer.socket->setReadBufferSize(piece);
        const int before = peer.input.size();
        peer.write(longBinaryFrame(qos1Publishes(messages)));
        QTimer pace;
        int acks = 0;
        int pingreqs = 0;    // each answered once read, as a broker does
        int parsed = before; // what of the input has been read as frames
        // A steady rate however late the timer comes on a busy machine: each
        // turn reads what is due by then, 50 pieces a second.
        QElapsedTimer clock;
        qint64 readSoFar = 0;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const qint64 due = qint64(piece) * 50 * clock.elapsed() / 1000;
            while (readSoFar < due &&
                   (peer.socket->bytesAvailable() > 0 || peer.socket->waitForReadyRead(0))) {
                const QByteArray got = peer.socket->read(due - readSoFar);
                readSoFar += got.size();
                peer.input += got;
            }
            // Whole frames only; each of the client's here is short: two
            // header bytes and the mask before the payload.
            for (const auto& f : wsserverside::clientFrames("\r\n\r\n" + peer.input.mid(parsed))) {
                parsed += 6 + f.second.size();
                acks += f.second.startsWith(hex("40 02"));
                if (f.second == hex("c0 00")) {
                    ++pingreqs;
                    peer.write(hex("82 02 d0 00"));
                }
            }
            if (acks < messages || pingreqs == 0)
                return;
            pace.stop();
            peer.resumeReading();
            peer.write(hex("82 05 30 03 00 01 61")); // a message to show the session is up
        });
        clock.start();
        pace.start(20);
        QVERIFY(
            QTest::qWaitFor([&] { return s.received.count() > messages || !s.error.isEmpty(); }, kWaitMs));
        QCOMPARE(s.error.count(), 0);
        QCOMPARE(acks, messages);
        QVERIFY(pingreqs > 0);
        QVERIFY(c->isConnectedToHost());
    }

    // A server that sends on and never reads is found by the keep-alive:
    // once the acknowledgments waiting to leave pass the stream's limit
    // nothing more is read, so no PINGRESP comes, and what waits stays
    // bounded meanwhile.
    void unreadingServerIsFoundByKeepAlive_data() { addTlsRows(); }
    void unreadingServerIsFoundByKeepAlive()
    {
        QFETCH(bool, tls);
        RawPeer peer(tls ? &m_tls : nullptr);
        auto c = makeClient(peer.url(), 1, tls ? &m_tls : nullptr);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QVERIFY(fixSendBuffer(c.get(), 4 * 1024));
        const auto* stream = c->findChild<WebSocketStream*>();
        qint64 most = 0;
        QObject::connect(c.get(), &Client::received, [&] { most = qMax(most, stream->bytesToWrite()); });
        peer.stopReading();
        peer.write(longBinaryFrame(qos1Publishes(600000)));
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), MqttNoPingResponseError);
        QCOMPARE(s.error.count(), 1);
        QCOMPARE(s.disconnected.count(), 1);
        QVERIFY(most > WebSocketStream::kMaxBytesToWrite);
        QVERIFY2(most <= 2 * WebSocketStream::kMaxBytesToWrite, QByteArray::number(most).constData());
        QVERIFY(s.received.count() < 600000);
    }

    // A receiver that runs an event loop in its handler (a dialog, a wait)
    // at message 1,000 of 20,000 small frames, while the server goes on,
    // ends its side or resets the connection: the stream never reads inside
    // itself, so what came is handed over in order after the handler
    // returns, each message acknowledged, and an end is reported after what
    // came before it. A receiver may also delete the client while what came
    // before the server's end is handed over.
    void handlerRunsEventLoop_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("end");  // what the server does while the handler's loop runs
        QTest::addColumn<int>("deleteAt"); // the message whose handler deletes the client; 0: none
        for (const bool tls : {false, true}) {
            const char* scheme = tls ? "wss" : "ws";
            for (const char* end : {"none", "end", "reset"})
                QTest::addRow("%s, %s", scheme, end) << tls << QString(end) << 0;
            QTest::addRow("%s, end, deleted at 19,990", scheme) << tls << QStringLiteral("end") << 19990;
        }
    }
    void handlerRunsEventLoop()
    {
        QFETCH(bool, tls);
        QFETCH(QString, end);
        QFETCH(int, deleteAt);
        RawPeer peer(tls ? &m_tls : nullptr);
        QPointer<Client> c = makeClient(peer.url(), 30, tls ? &m_tls : nullptr).release();
        const auto deleteClient = qScopeGuard([&] { delete c.data(); });
        Spies s(c);
        QVERIFY(establish(peer, c));
        constexpr int kMessages = 20000;
        constexpr int kLoopAt = 1000;
        // Each message in a frame of its own, so that the loop comes in the
        // middle of what was read.
        QByteArray frames;
        for (int i = 0; i < kMessages; ++i)
            frames += hex("82 07") + qos1Publish(i);
        const int before = peer.input.size();
        auto* socket = c->findChild<WebSocketStream*>()->findChild<QSslSocket*>();
        int readyReads = 0;
        QObject::connect(socket, &QSslSocket::readyRead, [&] { ++readyReads; });
        QList<quint16> ids;
        bool looped = false;
        QObject::connect(c, &Client::received, [&](const Message& m) {
            ids << m.id();
            if (ids.size() == deleteAt)
                delete c.data();
            if (ids.size() != kLoopAt)
                return;
            if (end == "end")
                peer.endOnceWritten();
            else if (end == "reset")
                peer.resetOnceWritten();
            // The loop runs until the client's socket has seen what the server did.
            const int seen = readyReads;
            looped = QTest::qWaitFor(
                [&] {
                    const bool written =
                        peer.socket->bytesToWrite() + peer.socket->encryptedBytesToWrite() == 0;
                    // A TLS socket reads what came meanwhile once it is
                    // asked to write, as by the acknowledgment of a message.
                    if (tls && written)
                        socket->flush();
                    if (end == "none")
                        return written && (!tls || readyReads > seen || socket->bytesAvailable() > 0);
                    // Over TLS the end of the server's side leaves the connection up.
                    if (end == "end" && tls)
                        return socket->error() == QAbstractSocket::RemoteHostClosedError;
                    return socket->state() == QAbstractSocket::UnconnectedState;
                },
                kWaitMs);
        });
        peer.write(frames);
        const QPointer<QSslSocket> socketLeft(socket);
        if (deleteAt) {
            QVERIFY(QTest::qWaitFor([&] { return c.isNull(); }, kWaitMs));
            // Let go under its own signal, the socket goes once that has returned.
            QTRY_VERIFY_WITH_TIMEOUT(socketLeft.isNull(), kWaitMs);
        } else if (end == "none") {
            QVERIFY(QTest::qWaitFor(
                [&] { return !s.error.isEmpty() || peer.input.size() >= before + kMessages * 10; }, kWaitMs));
        } else {
            QVERIFY(s.disconnected.wait(kWaitMs));
        }
        QVERIFY(looped);
        QList<quint16> inOrder;
        for (int i = 1; i <= ids.size(); ++i)
            inOrder << quint16(i);
        QCOMPARE(ids, inOrder);
        if (deleteAt) {
            QCOMPARE(ids.size(), deleteAt);
            return;
        }
        if (end == "none") {
            QCOMPARE(s.error.count(), 0);
            QCOMPARE(ids.size(), kMessages);
            QList<quint16> acked;
            for (const auto& f : peer.frames()) {
                if (f.second.startsWith(hex("40 02")))
                    acked << quint16((quint8(f.second.at(2)) << 8) | quint8(f.second.at(3)));
            }
            QCOMPARE(acked, inOrder);
            return;
        }
        QCOMPARE(s.error.count(), 1);
        QCOMPARE(s.lastError(), SocketRemoteHostClosedError);
        QCOMPARE(s.disconnected.count(), 1);
        QVERIFY(ids.size() >= kLoopAt);
        if (end == "reset")
            return; // a reset may drop what the kernel held
        QCOMPARE(ids.size(), kMessages);
        // A FIN that the socket reads itself drops what waits to be written;
        // over TLS the server's end leaves the connection up for them.
        if (tls)
            QTRY_VERIFY_WITH_TIMEOUT(peer.keptInput.size() >= kMessages * 10, kWaitMs);
    }

    // A PINGREQ that nothing waits ahead of is taken at once, and the wait
    // for its answer counts from then: a broker that reads it but never
    // answers is found within the keep-alive, before a message it sends half
    // a keep-alive later would count as an answer.
    void unansweredPingreqFoundWithinKeepAlive()
    {
        RawPeer peer;
        constexpr int kKeepAlive = 3;
        auto c = makeClient(peer.url(), kKeepAlive);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QVERIFY(QTest::qWaitFor([&] { return peer.frames().contains(qMakePair(2, hex("c0 00"))); }, kWaitMs));
        bool answered = false;
        bool answeredBeforeError = false;
        QObject::connect(c.get(), &Client::error, [&] { answeredBeforeError = answered; });
        QTimer::singleShot(kKeepAlive * 1500, &peer, [&] {
            answered = true;
            peer.write(hex("82 02 d0 00"));
        });
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), MqttNoPingResponseError);
        QVERIFY(!answeredBeforeError);
    }

    // A broker that reads in bursts (now and then all its small buffer
    // holds, so the client sees a window's worth taken at once) takes the
    // PINGREQ late in the keep-alive counted from the burst before, and
    // answers it later than a keep-alive after that burst: the wait for the
    // answer counts from the taking, so the session stays. The client's
    // buffers are the system's; the broker's stays small, as a large one
    // would take everything at once.
    void pingreqTakenInLateBurstIsAwaited()
    {
        RawPeer peer;
        QVERIFY(fixReceiveBuffer(peer.server, 8 * 1024));
        constexpr int kKeepAlive = 4;
        auto c = makeClient(peer.url(), kKeepAlive);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        // From here the server reads its descriptor itself, and only in bursts.
        peer.socket->disconnect(&peer);
        QByteArray input = peer.input + peer.socket->readAll();
        const int fd = ::dup(int(peer.socket->socketDescriptor()));
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        peer.socket->abort();
        // What the server's kernel has taken and the server not yet read.
        const auto held = [fd] {
            QByteArray bytes(256 * 1024, '\0');
            const ssize_t n = ::recv(fd, bytes.data(), size_t(bytes.size()), MSG_PEEK | MSG_DONTWAIT);
            bytes.resize(n > 0 ? int(n) : 0);
            return bytes;
        };
        // Reads what the kernel holds and no more: what comes in as the
        // window opens waits for the next burst.
        const auto burst = [&] {
            QByteArray bytes = held();
            QCOMPARE(::recv(fd, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT), ssize_t(bytes.size()));
            input += bytes;
        };
        // Some windows' worth ahead of the PINGREQ, sent a keep-alive later.
        const auto* stream = c->findChild<WebSocketStream*>();
        for (int i = 0; i < 2; ++i)
            QVERIFY(c->subscribe(QString(20000, QLatin1Char('t'))) != 0);
        const qint64 ahead = stream->bytesSent();
        QVERIFY(QTest::qWaitFor([&] { return stream->bytesSent() > ahead || !s.error.isEmpty(); }, kWaitMs));
        QCOMPARE(s.error.count(), 0);
        // The gaps stay clear of the keep-alive by more than its timer's
        // slack (it may fire 5% early) and the client's polling; together
        // they pass it well.
        constexpr qint64 kBurstGapMs = kKeepAlive * 625;
        constexpr qint64 kAnswerAfterMs = kKeepAlive * 625;
        QElapsedTimer clock;
        clock.start();
        qint64 lastBurst = 0;
        qint64 takenAt = -1;
        int bursts = 1;
        burst();
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (takenAt < 0 &&
                wsserverside::clientFrames(input + held()).contains(qMakePair(2, hex("c0 00")))) {
                takenAt = now;
            } else if (takenAt < 0 && now - lastBurst >= kBurstGapMs) {
                burst();
                lastBurst = now;
                ++bursts;
            } else if (takenAt >= 0 && now - takenAt >= kAnswerAfterMs) {
                pace.stop();
                const QByteArray answer = hex("82 07 d0 00 30 03 00 01 61"); // PINGRESP, then a message
                QCOMPARE(::send(fd, answer.constData(), size_t(answer.size()), 0), ssize_t(answer.size()));
            }
        });
        pace.start(20);
        QVERIFY(QTest::qWaitFor([&] { return !s.received.isEmpty() || !s.error.isEmpty(); }, kWaitMs));
        QCOMPARE(s.error.count(), 0);
        QCOMPARE(s.received.count(), 1); // after the PINGRESP
        QVERIFY(c->isConnectedToHost());
        // A burst after the PINGREQ was sent took only what waited ahead of it.
        QVERIFY2(bursts >= 2, QByteArray::number(bursts).constData());
    }

    // A session that ends while its PINGREQ waits leaves nothing of it to
    // the next: a broker that goes silent after the next CONNACK is found.
    void nextSessionFindsSilentBroker()
    {
        RawPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QVERIFY(QTest::qWaitFor([&] { return peer.frames().contains(qMakePair(2, hex("c0 00"))); }, kWaitMs));
        peer.socket->disconnectFromHost();
        QVERIFY(s.disconnected.wait(kWaitMs));
        QCOMPARE(s.lastError(), SocketRemoteHostClosedError);
        peer.input.clear(); // what comes next is the next connection's
        QVERIFY(establish(peer, c.get()));
        QVERIFY(s.error.wait(kWaitMs));
        QCOMPARE(s.lastError(), MqttNoPingResponseError);
        QCOMPARE(s.error.count(), 2);
    }

    // Keep-alive counts from the last packet sent: a client that sends more
    // often than the keep-alive never pings.
    void noPingWhileSending()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url(), 1);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        QObject::connect(&peer, &ScriptedPeer::frameReceived, [&] {
            if (peer.frames.last() == hex("c0 00"))
                peer.send(hex("d0 00"));
        });
        QTimer often;
        int sent = 0;
        QObject::connect(&often, &QTimer::timeout, [&] {
            c->subscribe(QStringLiteral("t"));
            if (++sent == 10)
                often.stop();
        });
        often.start(300);
        QVERIFY(peer.waitFrames(1 + 10));
        QVERIFY(!peer.frames.contains(hex("c0 00")));
        // Once it stops sending, the ping comes.
        QVERIFY(peer.waitFrames(1 + 10 + 1));
        QCOMPARE(peer.frames.last(), hex("c0 00"));
        QCOMPARE(s.error.count(), 0);
    }

    // Once disconnectFromHost() has closed the connection, no stream of it
    // is left behind.
    void noStreamLeftAfterDisconnect()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        QVERIFY(establish(peer, c.get()));
        QSignalSpy closed(peer.socket, &QWebSocket::disconnected);
        c->disconnectFromHost();
        QVERIFY(closed.count() > 0 || closed.wait(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(c->findChildren<WebSocketStream*>().isEmpty(), kWaitMs);
    }

    // A handler of error() may delete the client on a live session; nothing
    // of it is read afterwards, neither the packet at fault nor those after it.
    void errorHandlerDeletesClient_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::newRow("reserved type") << hex("f0 00");
        QTest::newRow("a client's packet") << hex("c0 00");
    }
    void errorHandlerDeletesClient()
    {
        QFETCH(QByteArray, packet);
        RawPeer peer;
        QPointer<Client> c = makeClient(peer.url()).release();
        QVERIFY(establish(peer, c));
        int errors = 0;
        QObject::connect(c, &Client::error, [&] {
            ++errors;
            delete c.data();
        });
        peer.write(hex("82 06") + packet + hex("d0 00 d0 00"));
        QVERIFY(QTest::qWaitFor([&] { return c.isNull(); }, kWaitMs));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QCOMPARE(errors, 1);
    }

    // A server's close, answered while the client's packets wait to leave
    // (the server does not read them), ends the session within the close
    // grace, without an error. Meanwhile nothing is sent or reported sent.
    void serverCloseWhilePacketsWait_data() { addTlsRows(); }
    void serverCloseWhilePacketsWait()
    {
        QFETCH(bool, tls);
        RawPeer peer(tls ? &m_tls : nullptr);
        const int small = 8 * 1024;
        QVERIFY(fixReceiveBuffer(peer.server, small));
        auto c = makeClient(peer.url(), 0, tls ? &m_tls : nullptr);
        Spies s(c.get());
        QVERIFY(establish(peer, c.get()));
        const auto* stream = c->findChild<WebSocketStream*>();
        const auto* socket = stream->findChild<QSslSocket*>();
        QCOMPARE(::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
                 0);
        peer.stopReading();
        for (int i = 0; i < 10; ++i)
            QVERIFY(c->subscribe(QString(60000, QLatin1Char('t'))) != 0);
        peer.write(hex("88 02 03 e8"));
        QVERIFY(QTest::qWaitFor([&] { return !stream->isOpen(); }, kWaitMs));
        QVERIFY(stream->bytesToWrite() > 0);
        QCOMPARE(c->state(), Client::Connected);
        const qint64 waiting = stream->bytesToWrite();
        QCOMPARE(c->subscribe(QStringLiteral("more")), quint16(0));
        QCOMPARE(c->unsubscribe(QStringLiteral("more")), quint16(0));
        QCOMPARE(stream->bytesToWrite(), waiting);
        QVERIFY(s.disconnected.wait(kWaitMs));
        QCOMPARE(s.disconnected.count(), 1);
        QCOMPARE(s.error.count(), 0);
        QCOMPARE(c->state(), Client::Disconnected);
    }

    // A handler that connects again gets nothing of the old session: its
    // error comes before its disconnected(), and nothing of it after.
    void reconnectInHandler_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QStringList>("expected");
        const auto row = [](const char* trigger, const char* handler, const QStringList& expected) {
            QTest::addRow("%s, on %s", trigger, handler) << QString(trigger) << QString(handler) << expected;
        };
        row("bad packet", "disconnected", {"connected", "error 7", "disconnected", "connected"});
        row("bad packet", "error", {"connected", "error 7", "connected"});
        row("server closes", "disconnected", {"connected", "error 2", "disconnected", "connected"});
        row("server closes", "error", {"connected", "error 2", "connected"});
    }
    void reconnectInHandler()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, handler);
        QFETCH(QStringList, expected);
        RawPeer peer;
        auto c = makeClient(peer.url());
        QStringList names;
        QObject::connect(c.get(), &Client::connected, [&] { names << "connected"; });
        QObject::connect(c.get(), &Client::disconnected, [&] { names << "disconnected"; });
        QObject::connect(c.get(), &Client::error,
                         [&](ClientError e) { names << QString("error %1").arg(e); });
        QVERIFY(establish(peer, c.get()));
        if (handler == "disconnected")
            QObject::connect(c.get(), &Client::disconnected, c.get(), &Client::connectToHost);
        else
            QObject::connect(c.get(), &Client::error, c.get(), &Client::connectToHost);
        if (trigger == "bad packet")
            peer.write(hex("82 02 f0 00"));
        else
            peer.socket->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return peer.connections == 2; }, kWaitMs));
        QVERIFY(peer.waitRequest());
        QCOMPARE(c->state(), Client::Connecting);
        peer.answer(kSwitching);
        QVERIFY(peer.waitFrames(1));
        peer.write(hex("82 04") + kConnackOk);
        QVERIFY(QTest::qWaitFor([&] { return names.count("connected") == 2; }, kWaitMs));
        QCoreApplication::processEvents();
        QCOMPARE(names, expected);
        QVERIFY(c->isConnectedToHost());
    }

    void deletedWhileConnecting()
    {
        ScriptedPeer peer;
        auto c = makeClient(peer.url());
        c->connectToHost();
        QVERIFY(peer.waitFrames(1));
        c.reset(); // no signal into a dead object, no hang
        QTest::qWait(20);
    }

private:
    QTemporaryDir m_dir;
    testtls::Tls m_tls;
};

QTEST_GUILESS_MAIN(TestMqttClient)
#include "test_mqttclient.moc"
