// The WebSocket stream against servers written out by hand on loopback, plain
// and TLS: what it asks and writes, how it ends, and servers that break the
// rules or never read what they make it answer.
#include "net/mqtt/websocketstream.h"
#include "testtls.h"
#include "wsserverside.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

using kelm::mqtt::WebSocketStream;

namespace {

// Limits for events that do come: far above what a busy machine needs, and
// passed at once when the event arrives.
constexpr int kWaitMs = 60000;
// Past what the kernel buffers of a loopback connection hold with the
// server's receive buffer kept small (the client's send buffer grows to 4 MiB).
constexpr int kFloodBytes = 24 * 1024 * 1024;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A frame as a server sends it: unmasked.
QByteArray serverFrame(quint8 opcode, const QByteArray& payload, bool fin = true)
{
    QByteArray f;
    f += char((fin ? 0x80 : 0) | opcode);
    const quint64 n = quint64(payload.size());
    if (n < 126) {
        f += char(n);
    } else if (n <= 0xffff) {
        f += char(126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(127);
        for (int i = 7; i >= 0; --i)
            f += char(n >> (8 * i));
    }
    return f + payload;
}

const QByteArray kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";

using testtls::Tls;

// One connection, plain or TLS. Reads the client's request, answers it when
// told, and reads the client's frames back unmasked.
class Server : public QTcpServer
{
public:
    explicit Server(const Tls* tls = nullptr) : m_tls(tls) {}

    // Keeps the kernel from taking much of what the client writes once we
    // stop reading: connections accepted later inherit the listener's size.
    bool start(const QHostAddress& address = QHostAddress::LocalHost)
    {
        if (!listen(address, 0))
            return false;
        const int size = 64 * 1024;
        return ::setsockopt(int(socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
    }
    QString url(const QString& path = QStringLiteral("/mqtt")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "wss" : "ws").arg(serverPort()).arg(path);
    }
    bool waitRequest()
    {
        return QTest::qWaitFor([&] { return input.contains("\r\n\r\n"); }, kWaitMs);
    }
    // The handshake answer with "%ACCEPT%" replaced by the key's proof.
    QByteArray answerTo(const QByteArray& text) const { return wsserverside::answerTo(input, text); }
    void write(const QByteArray& bytes) { socket->write(bytes); }
    // Writes `bytes` a piece at a time, each once the last has left, so the
    // client reads them over many turns of its event loop.
    void trickle(const QByteArray& bytes)
    {
        m_trickle = bytes;
        m_trickled = 0;
        const auto next = [this] {
            if (socket->bytesToWrite() + socket->encryptedBytesToWrite() > 0 ||
                m_trickled >= m_trickle.size())
                return;
            socket->write(m_trickle.mid(m_trickled, kTricklePiece));
            m_trickled += kTricklePiece;
        };
        connect(socket, &QSslSocket::bytesWritten, this, next);
        connect(socket, &QSslSocket::encryptedBytesWritten, this, next);
        next();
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
        connect(socket, &QSslSocket::readyRead, this, [this] { input += socket->readAll(); });
        input += socket->readAll();
    }
    QList<QPair<int, QByteArray>> frames() const { return wsserverside::clientFrames(input); }
    bool waitFrames(int n) const
    {
        return QTest::qWaitFor([&] { return frames().size() >= n; }, kWaitMs);
    }
    // Ends the connection with a reset instead of a FIN.
    void reset()
    {
        const linger now{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        socket->abort();
    }

    QSslSocket* socket = nullptr;
    QByteArray input;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        socket = testtls::serverSocket(descriptor, m_tls, this);
        connect(socket, &QSslSocket::readyRead, this, [this] { input += socket->readAll(); });
        addPendingConnection(socket);
    }

private:
    static constexpr int kTricklePiece = 64 * 1024;
    const Tls* m_tls;
    QByteArray m_trickle;
    int m_trickled = 0;
};

// The signals of a stream by name, in order.
struct Recorder
{
    explicit Recorder(WebSocketStream* s)
    {
        QObject::connect(s, &WebSocketStream::connected, [this] { names << "connected"; });
        QObject::connect(s, &WebSocketStream::disconnected, [this] { names << "disconnected"; });
        QObject::connect(s, &WebSocketStream::socketError, [this] { names << "socketError"; });
        QObject::connect(s, &WebSocketStream::handshakeFailed, [this] { names << "handshakeFailed"; });
        QObject::connect(s, &WebSocketStream::protocolError, [this] { names << "protocolError"; });
        QObject::connect(s, &WebSocketStream::binaryData, [this](const QByteArray& b) {
            if (names.isEmpty() || names.last() != "binaryData")
                names << "binaryData"; // once for a run of data
            data += b;
        });
    }
    bool wait(const QString& name)
    {
        return QTest::qWaitFor([&] { return names.contains(name); }, kWaitMs);
    }
    QStringList names;
    QByteArray data;
};

// What the stream's socket holds to write, read from the socket itself.
qint64 socketBacklog(const WebSocketStream* s)
{
    const auto* socket = s->findChild<QSslSocket*>();
    return socket ? socket->bytesToWrite() + socket->encryptedBytesToWrite() : 0;
}

// Keeps the kernel from taking much of what the stream writes, so that a
// few hundred kilobytes stay in its socket while the server does not read.
// Whether the kernel takes nothing more of what the stream's socket holds.
bool networkTakesNoMore(const WebSocketStream* s)
{
    return !s->findChild<QSslSocket*>()->flush();
}

bool smallSendBuffer(const WebSocketStream* s)
{
    const auto* socket = s->findChild<QSslSocket*>();
    const int size = 8 * 1024;
    return socket &&
           ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

std::unique_ptr<WebSocketStream> makeStream(const Tls* tls = nullptr)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (tls)
        ssl.setCaCertificates({tls->certificate});
    return std::make_unique<WebSocketStream>(QString(), 13, ssl);
}

// Opens the stream and lets the server switch it to WebSocket; `after` goes
// out in the same write as the answer.
bool establish(Server& server, WebSocketStream* s, const QByteArray& after = {})
{
    QSignalSpy connected(s, &WebSocketStream::connected);
    s->open(QUrl(server.url()), "mqtt");
    if (!server.waitRequest())
        return false;
    server.write(server.answerTo(kSwitching) + after);
    return connected.count() > 0 || connected.wait(kWaitMs);
}

// Past what the kernel takes with the buffers above, under the limit of
// what may wait unwritten.
constexpr int kBacklogBytes = 512 * 1024;

// Leaves the stream's frames unsent: the server stops reading, and more
// than the kernel takes waits in the stream's socket.
bool leaveFramesUnsent(Server& server, WebSocketStream* s)
{
    if (!smallSendBuffer(s))
        return false;
    server.stopReading();
    s->sendBinary(QByteArray(kBacklogBytes, 'x'));
    return true;
}

// Leaves the answer to a ping held back: the server stops reading, the
// stream's frames stay in its socket, and the server pings.
bool holdPong(Server& server, WebSocketStream* s, Recorder& r, const QByteArray& ping)
{
    if (!leaveFramesUnsent(server, s))
        return false;
    server.write(serverFrame(9, ping) + serverFrame(2, "mark"));
    return QTest::qWaitFor([&] { return r.data.endsWith("mark"); }, kWaitMs) && socketBacklog(s) > 0;
}

// The rows of a test run once over ws:// and once over wss://.
void addTlsRows()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

} // namespace

class TestWebSocketStream : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<QAbstractSocket::SocketError>();
        QVERIFY(m_dir.isValid());
        QVERIFY(testtls::makeTls(m_dir.path(), &m_tls));
    }

    // The request names the host with the port the URL gives, and the path
    // with its query as written.
    void requestHead_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<QByteArray>("host");
        const auto row = [](const char* name, const char* address, const char* url, const char* line,
                            const char* host) {
            QTest::newRow(name) << QString(address) << QString(url) << QByteArray(line) << QByteArray(host);
        };
        row("port", "127.0.0.1", "ws://127.0.0.1:%1/mqtt", "GET /mqtt HTTP/1.1", "127.0.0.1:%1");
        row("no path", "127.0.0.1", "ws://127.0.0.1:%1", "GET / HTTP/1.1", "127.0.0.1:%1");
        row("query", "127.0.0.1", "ws://127.0.0.1:%1/a%20b?x=1&y", "GET /a%20b?x=1&y HTTP/1.1",
            "127.0.0.1:%1");
        row("ipv6", "::1", "ws://[::1]:%1/mqtt", "GET /mqtt HTTP/1.1", "[::1]:%1");
    }
    void requestHead()
    {
        QFETCH(QString, address);
        QFETCH(QString, url);
        QFETCH(QByteArray, requestLine);
        QFETCH(QByteArray, host);
        Server server;
        if (!server.start(QHostAddress(address)))
            QSKIP("no loopback address of this family");
        const QByteArray port = QByteArray::number(server.serverPort());
        auto s = makeStream();
        s->open(QUrl(url.replace(QLatin1String("%1"), QString::fromLatin1(port))), "mqtt");
        QVERIFY(server.waitRequest());
        const QList<QByteArray> lines = server.input.left(server.input.indexOf("\r\n\r\n")).split('\n');
        QCOMPARE(lines.first().trimmed(), requestLine);
        QVERIFY2(lines.contains("Host: " + host.replace("%1", port) + "\r"), server.input.constData());
    }

    // Frames that come in the same read as the handshake answer are read.
    void framesWithTheAnswer()
    {
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(server, s.get(), serverFrame(2, "first") + serverFrame(9, "ping")));
        QVERIFY(r.wait("binaryData"));
        QCOMPARE(r.data, QByteArray("first"));
        QVERIFY(server.waitFrames(1));
        QCOMPARE(server.frames().first(), qMakePair(0xa, QByteArray("ping")));
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
    }

    // Each length takes the shortest of its three forms.
    void clientFrameLength_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("header"); // mask bit set
        QTest::newRow("0") << 0 << hex("82 80");
        QTest::newRow("125") << 125 << hex("82 fd");
        QTest::newRow("126") << 126 << hex("82 fe 00 7e");
        QTest::newRow("65535") << 65535 << hex("82 fe ff ff");
        QTest::newRow("65536") << 65536 << hex("82 ff 00 00 00 00 00 01 00 00");
    }
    void clientFrameLength()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, header);
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        QVERIFY(establish(server, s.get()));
        QByteArray message(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            message[i] = char(i * 7);
        s->sendBinary(message);
        QVERIFY(server.waitFrames(1));
        const QByteArray written = server.input.mid(server.input.indexOf("\r\n\r\n") + 4);
        QCOMPARE(written.left(header.size()).toHex(' '), header.toHex(' '));
        QCOMPARE(server.frames().first(), qMakePair(2, message));
    }

    // A valid close is answered with its code and ends the connection;
    // anything after it is not read. An invalid one fails the connection
    // without an answer.
    void closeFromServer_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("valid");
        QTest::newRow("no code") << QByteArray() << true;
        QTest::newRow("1000") << hex("03e8") << true;
        QTest::newRow("1000 and a reason") << hex("03e8") + "bye" << true;
        QTest::newRow("1003") << hex("03eb") << true;
        QTest::newRow("1007") << hex("03ef") << true;
        QTest::newRow("1014") << hex("03f6") << true;
        QTest::newRow("3000") << hex("0bb8") << true;
        QTest::newRow("4999") << hex("1387") << true;
        QTest::newRow("reason of four-byte characters") << hex("03e8 f09f9880 f48fbfbf") << true;
        QTest::newRow("reason with a noncharacter") << hex("03e8 efbfbf") << true;
        // One byte is never a code, whatever code it would start.
        QTest::newRow("one byte") << hex("03") << false;
        QTest::newRow("one byte 00") << hex("00") << false;
        QTest::newRow("one byte 0c") << hex("0c") << false;
        QTest::newRow("one byte 13") << hex("13") << false;
        QTest::newRow("one byte ff") << hex("ff") << false;
        QTest::newRow("0") << hex("0000") << false;
        QTest::newRow("999") << hex("03e7") << false;
        QTest::newRow("1004") << hex("03ec") << false;
        QTest::newRow("1005") << hex("03ed") << false;
        QTest::newRow("1006") << hex("03ee") << false;
        QTest::newRow("1015") << hex("03f7") << false;
        QTest::newRow("1016") << hex("03f8") << false;
        QTest::newRow("2999") << hex("0bb7") << false;
        QTest::newRow("5000") << hex("1388") << false;
        QTest::newRow("65535") << hex("ffff") << false;
        QTest::newRow("reason overlong") << hex("03e8 c0af") << false;
        QTest::newRow("reason with a surrogate") << hex("03e8 eda080") << false;
        QTest::newRow("reason past U+10FFFF") << hex("03e8 f4908080") << false;
        QTest::newRow("reason cut in a character") << hex("03e8 e282") << false;
    }
    void closeFromServer()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QSignalSpy serverDone(server.socket, &QSslSocket::disconnected);
        // More after the close than one read takes.
        server.write(serverFrame(8, payload) + serverFrame(2, "after") +
                     serverFrame(2, QByteArray(300000, 'x')));
        if (valid) {
            QVERIFY(server.waitFrames(1));
            QCOMPARE(server.frames().first(), qMakePair(8, payload.left(2)));
            QVERIFY(!s->isOpen());
            QVERIFY(r.wait("disconnected"));
            QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
        } else {
            QVERIFY(r.wait("disconnected"));
            QCOMPARE(r.names, QStringList({"connected", "protocolError", "disconnected"}));
            QVERIFY(serverDone.count() > 0 || serverDone.wait(kWaitMs));
            QCOMPARE(server.frames().size(), 0);
        }
        QVERIFY(!s->isOpen());
    }

    // The stream is no longer open once the server has gone, whether it
    // closed or reset the connection in the middle of a frame: not in the
    // error's handler either, which comes first.
    void serverDropsConnection_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("reset");
        QTest::newRow("ws fin") << false << false;
        QTest::newRow("ws rst") << false << true;
        QTest::newRow("wss fin") << true << false;
        QTest::newRow("wss rst") << true << true;
    }
    void serverDropsConnection()
    {
        QFETCH(bool, tls);
        QFETCH(bool, reset);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QList<bool> openInError;
        QObject::connect(s.get(), &WebSocketStream::socketError, [&] { openInError << s->isOpen(); });
        QVERIFY(establish(server, s.get()));
        server.write(hex("82 0a") + "half");
        QTRY_COMPARE_WITH_TIMEOUT(r.data, QByteArray("half"), kWaitMs);
        if (reset)
            server.reset();
        else
            server.socket->disconnectFromHost();
        QVERIFY(r.wait("disconnected"));
        QVERIFY(!s->isOpen());
        // Over TLS the server's close comes as two errors: its TLS close, then its FIN.
        r.names.removeDuplicates();
        QCOMPARE(r.names, QStringList({"connected", "binaryData", "socketError", "disconnected"}));
        QVERIFY(!openInError.isEmpty());
        QVERIFY(!openInError.contains(true));
    }

    // A TLS error that leaves the connection up leaves the stream open: the
    // socket, or the receiver, ends it.
    void tlsErrorKeepsConnection()
    {
        Server server(&m_tls);
        QVERIFY(server.start());
        auto s = makeStream(&m_tls);
        Recorder r(s.get());
        QList<bool> openInError;
        QObject::connect(s.get(), &WebSocketStream::socketError, [&] { openInError << s->isOpen(); });
        QVERIFY(establish(server, s.get()));
        // Bytes that are no TLS record, written past the server's TLS layer.
        const QByteArray junk(64, 'j');
        QCOMPARE(::write(int(server.socket->socketDescriptor()), junk.constData(), size_t(junk.size())),
                 ssize_t(junk.size()));
        QVERIFY(r.wait("socketError"));
        QCOMPARE(openInError.first(), true);
        QCOMPARE(s->findChild<QSslSocket*>()->state(), QAbstractSocket::ConnectedState);
        QVERIFY(s->isOpen());
        s->abort();
        QCOMPARE(r.names.last(), QString("disconnected"));
        QCOMPARE(r.names.count("disconnected"), 1);
    }

    // An error comes before disconnected(), and a receiver may delete the
    // stream in either handler or in the middle of its data.
    void receiverDeletesStream_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("deleteOn");
        QTest::addColumn<QStringList>("expected");
        const auto row = [](const char* trigger, const char* deleteOn, const QStringList& expected) {
            QTest::addRow("%s, on %s", trigger, deleteOn)
                << QString(trigger) << QString(deleteOn) << expected;
        };
        const QStringList protocol{"connected", "protocolError", "disconnected"};
        row("bad frame", "disconnected", protocol);
        row("bad frame", "protocolError", protocol.mid(0, 2));
        row("bad close", "disconnected", protocol);
        // The server's reset ends the connection while the stream flushes its
        // frames before it reads the server's last bytes.
        row("reset while frames wait", "disconnected", {"connected", "socketError", "disconnected"});
        row("bad answer", "disconnected", {"handshakeFailed", "disconnected"});
        row("bad answer", "handshakeFailed", {"handshakeFailed"});
        row("abort", "disconnected", {"connected", "disconnected"});
        row("server closes", "disconnected", {"connected", "socketError", "disconnected"});
        row("close answered", "disconnected", {"connected", "disconnected"});
        row("data", "binaryData", {"connected", "binaryData"});
        row("data with the answer", "binaryData", {"connected", "binaryData"});
    }
    void receiverDeletesStream()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, deleteOn);
        QFETCH(QStringList, expected);
        Server server;
        QVERIFY(server.start());
        QPointer<WebSocketStream> s = makeStream().release();
        Recorder r(s);
        const auto deleteStream = [&] { delete s.data(); };
        if (deleteOn == "disconnected")
            QObject::connect(s, &WebSocketStream::disconnected, deleteStream);
        else if (deleteOn == "protocolError")
            QObject::connect(s, &WebSocketStream::protocolError, deleteStream);
        else if (deleteOn == "handshakeFailed")
            QObject::connect(s, &WebSocketStream::handshakeFailed, deleteStream);
        else
            QObject::connect(s, &WebSocketStream::binaryData, deleteStream);

        if (trigger == "bad answer") {
            s->open(QUrl(server.url()), "mqtt");
            QVERIFY(server.waitRequest());
            server.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else {
            const QByteArray withAnswer =
                serverFrame(2, "one") + serverFrame(9, "ping") + serverFrame(2, "two");
            QVERIFY(establish(server, s, trigger == "data with the answer" ? withAnswer : QByteArray()));
        }
        if (trigger == "bad frame")
            server.write(hex("83 00"));
        else if (trigger == "bad close")
            server.write(hex("88 01 03"));
        else if (trigger == "reset while frames wait") {
            QVERIFY(leaveFramesUnsent(server, s));
            server.write(serverFrame(2, "last"));
            server.socket->flush();
            server.reset();
        } else if (trigger == "abort")
            s->abort();
        else if (trigger == "server closes")
            server.socket->disconnectFromHost();
        else if (trigger == "close answered")
            server.write(hex("88 02 03 e8"));
        else if (trigger == "data")
            server.write(serverFrame(2, "one") + serverFrame(9, "ping") + serverFrame(2, "two"));
        QVERIFY(QTest::qWaitFor([&] { return s.isNull(); }, kWaitMs));
        // What the socket still has to do runs now, on its own.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QCOMPARE(r.names, expected);
    }

    // A receiver that runs an event loop in a handler of the data, during
    // which the stream is deleted or opened again: the socket whose readyRead
    // is still running is deleted once it has returned, not by that loop,
    // which deletes what was let go inside it.
    void socketOutlivesItsSignal_data()
    {
        QTest::addColumn<bool>("reopen");
        QTest::newRow("stream deleted") << false;
        QTest::newRow("stream opened again") << true;
    }
    void socketOutlivesItsSignal()
    {
        QFETCH(bool, reopen);
        Server first;
        Server second;
        QVERIFY(first.start());
        QVERIFY(second.start());
        QPointer<WebSocketStream> s = makeStream().release();
        const auto deleteStream = qScopeGuard([&] { delete s.data(); });
        Recorder r(s);
        QVERIFY(establish(first, s));
        const QPointer<QSslSocket> socket = s->findChild<QSslSocket*>();
        // The data comes from the socket's readyRead.
        bool inHandler = false;
        bool deletedInHandler = false;
        QObject::connect(socket, &QObject::destroyed, [&] { deletedInHandler = inHandler; });
        QObject::connect(s, &WebSocketStream::binaryData, [&](const QByteArray& b) {
            if (b != "go")
                return;
            const QScopedValueRollback<bool> running(inHandler, true);
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&] {
                if (reopen)
                    s->open(QUrl(second.url()), "mqtt");
                else
                    delete s.data();
                // Queued after what the stream let go, so this loop runs both.
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
            loop.exec();
        });
        first.write(serverFrame(2, "go") + serverFrame(2, "more"));
        QVERIFY(QTest::qWaitFor([&] { return socket.isNull(); }, kWaitMs));
        QVERIFY(!deletedInHandler);
        if (reopen) {
            QVERIFY(second.waitRequest());
            second.write(second.answerTo(kSwitching) + serverFrame(2, "new"));
            QVERIFY(QTest::qWaitFor([&] { return r.data.endsWith("new"); }, kWaitMs));
            QCOMPARE(r.names, QStringList({"connected", "binaryData", "connected", "binaryData"}));
            QCOMPARE(r.data, QByteArray("gonew"));
            QVERIFY(s->isOpen());
        } else {
            QVERIFY(s.isNull());
            QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
            QCOMPARE(r.data, QByteArray("go"));
        }
    }

    // A server that pings and never reads leaves at most a few answers
    // waiting: the ones in the socket and the latest ping's. The session goes on.
    void pingFlood_data() { addTlsRows(); }
    void pingFlood()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        server.stopReading();
        const QByteArray ping = serverFrame(9, QByteArray(125, 'p'));
        server.trickle(ping.repeated(kFloodBytes / ping.size()) + serverFrame(2, "end"));
        QVERIFY(
            QTest::qWaitFor([&] { return r.data == "end" || r.names.contains("disconnected"); }, kWaitMs));
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
        QCOMPARE(r.data, QByteArray("end"));
        QVERIFY2(socketBacklog(s.get()) < 4096, QByteArray::number(socketBacklog(s.get())).constData());
        QVERIFY2(s->bytesToWrite() < 4096, QByteArray::number(s->bytesToWrite()).constData());
        QVERIFY(s->isOpen());
    }

    // While more than the limit of its frames waits to leave, the stream
    // reads nothing more, and reads on once they have left: a server that
    // reads everything through a link that takes little at a time, or stops
    // reading for a while, is never cut off. What waits stays under the limit
    // plus the answers to one read.
    void backlogHoldsReading_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("pauses"); // the server stops reading until the limit is passed
        QTest::newRow("ws, server reads") << false << false;
        QTest::newRow("wss, server reads") << true << false;
        QTest::newRow("ws, server pauses") << false << true;
        QTest::newRow("wss, server pauses") << true << true;
    }
    void backlogHoldsReading()
    {
        QFETCH(bool, tls);
        QFETCH(bool, pauses);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        qint64 most = 0;
        QObject::connect(s.get(), &WebSocketStream::binaryData, s.get(), [&](const QByteArray& b) {
            // More out than in, as the acknowledgments of small messages are.
            s->sendBinary(b);
            s->sendBinary(b);
            most = qMax(most, qMax(s->bytesToWrite(), socketBacklog(s.get())));
        });
        QVERIFY(establish(server, s.get()));
        QVERIFY(smallSendBuffer(s.get()));
        if (pauses)
            server.stopReading();
        const int sent = 4 * 1024 * 1024;
        server.trickle(serverFrame(2, QByteArray(sent, 'x')) + serverFrame(2, "end"));
        if (pauses) {
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return s->bytesToWrite() > WebSocketStream::kMaxBytesToWrite ||
                           r.names.contains("disconnected");
                },
                kWaitMs));
            server.resumeReading();
        }
        QVERIFY(QTest::qWaitFor([&] { return r.names.contains("disconnected") || r.data.endsWith("end"); },
                                kWaitMs));
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
        QCOMPARE(r.data.size(), sent + 3);
        QVERIFY2(most <= 2 * WebSocketStream::kMaxBytesToWrite, QByteArray::number(most).constData());
        QTRY_COMPARE_WITH_TIMEOUT(s->bytesToWrite(), qint64(0), kWaitMs);
        QVERIFY(s->isOpen());
    }

    // Pings answered while an answer still waits to go out collapse into the
    // latest one; answers keep the order of the pings.
    void latestPingAnswered()
    {
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        QVERIFY(establish(server, s.get()));
        server.write(serverFrame(9, "p1") + serverFrame(9, "p2") + serverFrame(9, "p3"));
        QVERIFY(QTest::qWaitFor(
            [&] { return !server.frames().isEmpty() && server.frames().last().second == "p3"; }, kWaitMs));
        QByteArray answered;
        for (const auto& f : server.frames()) {
            QCOMPARE(f.first, 0xa);
            answered += f.second.mid(1);
        }
        QVERIFY2(answered == "13" || answered == "123", answered.constData());
        QVERIFY(s->isOpen());
        QCOMPARE(s->bytesToWrite(), qint64(0));
    }

    // The answer is refused when a later, empty extensions header follows one
    // that names an extension, and when its head, blank line included, is
    // over 16 KiB.
    void handshakeAnswer_data()
    {
        QTest::addColumn<QByteArray>("headers"); // put before the blank line
        QTest::addColumn<int>("headBytes");      // padded to this size; 0: as it is
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("split"); // in two writes, the second once the first has been read
        QTest::newRow("plain") << QByteArray() << 0 << true << false;
        QTest::newRow("no subprotocol named")
            << QByteArray("drop Sec-WebSocket-Protocol") << 0 << true << false;
        QTest::newRow("HTTP/1.0") << QByteArray("status HTTP/1.0 101 Switching Protocols") << 0 << false
                                  << false;
        QTest::newRow("status without a code") << QByteArray("status HTTP/1.1") << 0 << false << false;
        QTest::newRow("empty extensions")
            << QByteArray("Sec-WebSocket-Extensions: \r\n") << 0 << true << false;
        QTest::newRow("extension, then empty")
            << QByteArray("Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Extensions: \r\n")
            << 0 << false << false;
        QTest::newRow("empty, then extension")
            << QByteArray("Sec-WebSocket-Extensions: \r\nSec-WebSocket-Extensions: x-any\r\n") << 0 << false
            << false;
        QTest::newRow("head of 16384 bytes") << QByteArray() << 16384 << true << false;
        QTest::newRow("head of 16385 bytes") << QByteArray() << 16385 << false << false;
        QTest::newRow("in two pieces") << QByteArray() << 0 << true << true;
    }
    void handshakeAnswer()
    {
        QFETCH(QByteArray, headers);
        QFETCH(int, headBytes);
        QFETCH(bool, accepted);
        QFETCH(bool, split);
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        s->open(QUrl(server.url()), "mqtt");
        QVERIFY(server.waitRequest());
        QByteArray answer = server.answerTo(kSwitching);
        if (headers.startsWith("drop ")) {
            const QByteArray name = headers.mid(5);
            const int at = answer.indexOf(name);
            answer.remove(at, answer.indexOf("\r\n", at) + 2 - at);
        } else if (headers.startsWith("status ")) {
            answer.replace(0, answer.indexOf("\r\n"), headers.mid(7));
        } else {
            answer.insert(answer.size() - 2, headers);
        }
        if (headBytes > 0) {
            const QByteArray pad = "X-Pad: \r\n";
            QVERIFY(headBytes >= answer.size() + pad.size());
            answer.insert(answer.size() - 2,
                          QByteArray(pad).insert(7, QByteArray(headBytes - answer.size() - pad.size(), 'p')));
            QCOMPARE(answer.size(), headBytes);
        }
        if (split) {
            const auto* socket = s->findChild<QSslSocket*>();
            bool read = false;
            QObject context;
            QObject::connect(socket, &QSslSocket::readyRead, &context, [&] { read = true; });
            server.write(answer.left(answer.size() / 2));
            QVERIFY(QTest::qWaitFor([&] { return read && socket->bytesAvailable() == 0; }, kWaitMs));
            answer = answer.mid(answer.size() / 2);
        }
        server.write(answer + serverFrame(2, "after"));
        QVERIFY(
            QTest::qWaitFor([&] { return r.data == "after" || r.names.contains("disconnected"); }, kWaitMs));
        if (accepted) {
            QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
            QVERIFY(s->isOpen());
        } else {
            QCOMPARE(r.names, QStringList({"handshakeFailed", "disconnected"}));
            QVERIFY(!s->isOpen());
        }
    }

    // An answer held back counts as bytes to write, and goes out once the
    // socket's own bytes have: over TLS, once the encrypted bytes have.
    void heldPongSentOnceDrained_data() { addTlsRows(); }
    void heldPongSentOnceDrained()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(holdPong(server, s.get(), r, "late"));
        QCOMPARE(s->bytesToWrite(), socketBacklog(s.get()) + 6 + 4); // a masked frame of four bytes
        server.resumeReading();
        QVERIFY(server.waitFrames(2));
        QCOMPARE(server.frames().size(), 2);
        QCOMPARE(server.frames().at(0), qMakePair(2, QByteArray(kBacklogBytes, 'x')));
        QCOMPARE(server.frames().at(1), qMakePair(0xa, QByteArray("late")));
        QTRY_COMPARE_WITH_TIMEOUT(s->bytesToWrite(), qint64(0), kWaitMs);
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
    }

    // A held answer goes out once the frames written before its ping have
    // left, and before the answers to what is read after that: also when the
    // same bytes leaving end a pause of the reading.
    void heldPongBeforeLaterAnswers()
    {
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(smallSendBuffer(s.get()));
        server.stopReading();
        const QByteArray first(kBacklogBytes, 'x');
        // A frame that with the held answer to "p" (seven bytes) is the limit:
        // 14 bytes of header and mask.
        const QByteArray fill(int(WebSocketStream::kMaxBytesToWrite) - 7 - 14, 'y');
        QObject::connect(s.get(), &WebSocketStream::binaryData, s.get(), [&](const QByteArray& b) {
            if (b == "go")
                s->sendBinary(first);
            else if (b == "fill")
                s->sendBinary(fill);
            else if (b == "after")
                s->sendBinary("ack");
        });
        server.write(serverFrame(2, "go") + serverFrame(9, "p") + serverFrame(2, "fill"));
        QVERIFY(QTest::qWaitFor([&] { return r.data.endsWith("fill"); }, kWaitMs));
        QCOMPARE(s->bytesToWrite(), socketBacklog(s.get()) + 7);
        QVERIFY(s->bytesToWrite() > WebSocketStream::kMaxBytesToWrite);
        server.write(serverFrame(2, "after"));
        server.resumeReading();
        QVERIFY(server.waitFrames(4));
        QCOMPARE(server.frames(),
                 (QList<QPair<int, QByteArray>>{{2, first}, {2, fill}, {0xa, "p"}, {2, "ack"}}));
        QCOMPARE(r.data, QByteArray("gofillafter"));
    }

    // An answer held when the stream goes idle, or opens again while open,
    // is owed to nobody: dropped, and never sent on a later connection.
    void heldPongDropped_data()
    {
        QTest::addColumn<bool>("abortFirst");
        QTest::newRow("abort, then open") << true;
        QTest::newRow("open while open") << false;
    }
    void heldPongDropped()
    {
        QFETCH(bool, abortFirst);
        Server first;
        QVERIFY(first.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(first, s.get()));
        QVERIFY(holdPong(first, s.get(), r, "stale"));
        if (abortFirst) {
            s->abort();
            QCOMPARE(s->bytesToWrite(), qint64(0));
        }

        Server second;
        QVERIFY(second.start());
        QSignalSpy connected(s.get(), &WebSocketStream::connected);
        s->open(QUrl(second.url()), "mqtt");
        QCOMPARE(s->bytesToWrite(), qint64(0));
        QVERIFY(second.waitRequest());
        second.write(second.answerTo(kSwitching));
        QVERIFY(connected.wait(kWaitMs));
        s->sendBinary("one");
        s->sendBinary("two");
        QVERIFY(second.waitFrames(2));
        QCOMPARE(second.frames(), (QList<QPair<int, QByteArray>>{{2, "one"}, {2, "two"}}));
    }

    // A stream opened again after an abort in the middle of a frame reads the
    // new connection from its first byte: no part of a header, no payload
    // still owed, no message still open carries over.
    void reopenedAfterAbortMidFrame_data()
    {
        QTest::addColumn<QByteArray>("before"); // what the first server sends
        QTest::addColumn<QByteArray>("seen");   // of it, what is read before the abort
        QTest::newRow("in a frame header") << serverFrame(2, "one") + hex("82") << QByteArray("one");
        QTest::newRow("in a frame's payload") << hex("82 0a") + "half" << QByteArray("half");
        QTest::newRow("between a message's fragments") << serverFrame(2, "one", false) << QByteArray("one");
        QTest::newRow("in a fragment's payload")
            << serverFrame(2, "one", false) + hex("00 0a") + "half" << QByteArray("onehalf");
    }
    void reopenedAfterAbortMidFrame()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, seen);
        Server first;
        QVERIFY(first.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(first, s.get(), before));
        QTRY_COMPARE_WITH_TIMEOUT(r.data, seen, kWaitMs);
        s->abort();

        Server second;
        QVERIFY(second.start());
        QVERIFY(establish(second, s.get(), serverFrame(2, "new")));
        QTRY_COMPARE_WITH_TIMEOUT(r.data, seen + "new", kWaitMs);
        QCOMPARE(s->findChildren<QSslSocket*>().size(), 1);
        QVERIFY(s->isOpen());
        QCOMPARE(r.names,
                 QStringList({"connected", "binaryData", "disconnected", "connected", "binaryData"}));
    }

    // A stream that is not open writes nothing, and its close() is an
    // abort(): disconnected() follows only where a connection was up.
    void notOpen_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("viaClose");
        QTest::addColumn<QStringList>("expected");
        for (const bool viaClose : {false, true}) {
            const char* how = viaClose ? "close" : "abort";
            QTest::addRow("never opened, %s", how) << "never opened" << viaClose << QStringList();
            QTest::addRow("connecting, %s", how) << "connecting" << viaClose << QStringList();
            QTest::addRow("awaiting the answer, %s", how)
                << "awaiting the answer" << viaClose << QStringList({"disconnected"});
        }
    }
    void notOpen()
    {
        QFETCH(QString, phase);
        QFETCH(bool, viaClose);
        QFETCH(QStringList, expected);
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        if (phase != "never opened")
            s->open(QUrl(server.url()), "mqtt");
        if (phase == "connecting") {
            const auto* socket = s->findChild<QSslSocket*>();
            QVERIFY(socket);
            QVERIFY2(socket->state() == QAbstractSocket::ConnectingState ||
                         socket->state() == QAbstractSocket::HostLookupState,
                     QByteArray::number(socket->state()).constData());
        } else if (phase == "awaiting the answer") {
            QVERIFY(server.waitRequest());
        }
        s->sendBinary("early");
        QCOMPARE(s->bytesToWrite(), qint64(0));
        if (viaClose)
            s->close();
        else
            s->abort();
        QCOMPARE(r.names, expected);
        QVERIFY(!s->isOpen());
        QCOMPARE(s->bytesToWrite(), qint64(0));
        QCoreApplication::processEvents();
        QCOMPARE(r.names, expected);
        if (phase == "awaiting the answer") {
            QTRY_COMPARE_WITH_TIMEOUT(server.socket->state(), QAbstractSocket::UnconnectedState, kWaitMs);
            QCOMPARE(server.input.mid(server.input.indexOf("\r\n\r\n") + 4), QByteArray());
        }
    }

    // close() with frames still unsent leaves the socket closing; an abort()
    // then ends it with one disconnected().
    void abortWhileClosing_data() { addTlsRows(); }
    void abortWhileClosing()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        s->close();
        QVERIFY(!s->isOpen());
        const auto* socket = s->findChild<QSslSocket*>();
        QCOMPARE(socket->state(), QAbstractSocket::ClosingState);
        s->abort();
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
        QCOMPARE(s->bytesToWrite(), qint64(0));
        QCoreApplication::processEvents();
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
    }

    // A close, the server's (answered) or our own, while the stream's frames
    // cannot leave (the server does not read them) ends the connection within
    // the grace set: before a timer of half the default grace, started with
    // it, fires.
    void closeEndsWithinGrace_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("ours");
        for (const bool tls : {false, true}) {
            QTest::addRow("%s, server's close", tls ? "wss" : "ws") << tls << false;
            QTest::addRow("%s, our close", tls ? "wss" : "ws") << tls << true;
        }
    }
    void closeEndsWithinGrace()
    {
        QFETCH(bool, tls);
        QFETCH(bool, ours);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        s->setCloseGrace(200);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        QTimer halfDefault;
        halfDefault.setSingleShot(true);
        QSignalSpy halfDefaultOver(&halfDefault, &QTimer::timeout);
        bool early = false;
        QObject::connect(s.get(), &WebSocketStream::disconnected, [&] { early = halfDefaultOver.isEmpty(); });
        if (ours) {
            s->close();
        } else {
            server.write(hex("88 02 03 e8"));
            QVERIFY(QTest::qWaitFor([&] { return !s->isOpen(); }, kWaitMs));
        }
        halfDefault.start(WebSocketStream::kDefaultCloseGraceMs / 2);
        QVERIFY(r.wait("disconnected"));
        QVERIFY(early);
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
        QVERIFY(!s->isOpen());
        QCOMPARE(s->bytesToWrite(), qint64(0));
        QCOMPARE(s->findChild<QSslSocket*>()->state(), QAbstractSocket::UnconnectedState);
    }

    // After close(), a server that reads gets the last message, however
    // large, and then the close frame.
    void closeToReadingServer_data() { addTlsRows(); }
    void closeToReadingServer()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(smallSendBuffer(s.get()));
        const QByteArray last(2 * 1024 * 1024, 'z');
        s->sendBinary(last);
        s->close();
        QVERIFY(r.wait("disconnected"));
        QVERIFY(server.waitFrames(2));
        QCOMPARE(server.frames(), (QList<QPair<int, QByteArray>>{{2, last}, {8, hex("03e8")}}));
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
    }

    // With the default grace, a close() to a server that never reads is
    // still closing a second later, and ends before twice the grace.
    void defaultCloseGrace()
    {
        Server server;
        QVERIFY(server.start());
        auto s = makeStream();
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        s->close();
        QTimer second;
        QTimer twice;
        for (QTimer* t : {&second, &twice})
            t->setSingleShot(true);
        second.start(1000);
        twice.start(2 * WebSocketStream::kDefaultCloseGraceMs);
        const auto* socket = s->findChild<QSslSocket*>();
        QAbstractSocket::SocketState atSecond = QAbstractSocket::UnconnectedState;
        QStringList namesAtSecond;
        QObject::connect(&second, &QTimer::timeout, [&] {
            atSecond = socket->state();
            namesAtSecond = r.names;
        });
        bool beforeTwice = false;
        QObject::connect(s.get(), &WebSocketStream::disconnected, [&] { beforeTwice = twice.isActive(); });
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(atSecond, QAbstractSocket::ClosingState);
        QCOMPARE(namesAtSecond, QStringList({"connected"}));
        QVERIFY(beforeTwice);
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
    }

    // A stream opened at once after a close() that has not ended keeps the
    // new connection past the old one's grace.
    void openedAgainWhileClosing()
    {
        Server first;
        QVERIFY(first.start());
        auto s = makeStream();
        s->setCloseGrace(200);
        Recorder r(s.get());
        QVERIFY(establish(first, s.get()));
        QVERIFY(leaveFramesUnsent(first, s.get()));
        s->close();
        QTimer pastGrace;
        pastGrace.setSingleShot(true);
        QSignalSpy past(&pastGrace, &QTimer::timeout);
        pastGrace.start(1000);

        Server second;
        QVERIFY(second.start());
        QVERIFY(establish(second, s.get()));
        QVERIFY(past.count() > 0 || past.wait(kWaitMs));
        QVERIFY(s->isOpen());
        QCOMPARE(r.names, QStringList({"connected", "connected"}));
        s->sendBinary("new");
        QVERIFY(second.waitFrames(1));
        QCOMPARE(second.frames().first(), qMakePair(2, QByteArray("new")));
    }

    // A TLS peer that closes its TLS session and leaves the TCP connection up
    // while the stream's frames cannot leave: the stream ends the connection
    // within the grace.
    void tlsPeerCloseEndsWithinGrace()
    {
        Server server(&m_tls);
        QVERIFY(server.start());
        auto s = makeStream(&m_tls);
        s->setCloseGrace(200);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        // A second descriptor keeps the connection up once the server's
        // socket has closed its own.
        const int kept = ::dup(int(server.socket->socketDescriptor()));
        QVERIFY(kept >= 0);
        const auto closeKept = qScopeGuard([kept] { ::close(kept); });
        server.socket->disconnectFromHost();
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(r.names, QStringList({"connected", "socketError", "disconnected"}));
        QVERIFY(!s->isOpen());
        QCOMPARE(s->bytesToWrite(), qint64(0));
        QCOMPARE(s->findChild<QSslSocket*>()->state(), QAbstractSocket::UnconnectedState);
    }

    // A server that sends its last message and ends its side (a FIN, or over
    // TLS a close_notify that leaves the connection up) while the stream's
    // frames wait: the message is handed over, and the frames leave before
    // the connection ends, to a server that reads on.
    void lastFramesLeaveAfterServerEnd_data() { addTlsRows(); }
    void lastFramesLeaveAfterServerEnd()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        s->setCloseGrace(kWaitMs);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        // Over TLS the server reads on through a second descriptor, which
        // keeps the connection up once its socket has closed its own.
        QTcpSocket kept;
        QByteArray keptInput;
        server.write(serverFrame(2, "last"));
        if (tls) {
            QObject::connect(&kept, &QTcpSocket::readyRead, [&] { keptInput += kept.readAll(); });
            kept.setReadBufferSize(1);
            QVERIFY(kept.setSocketDescriptor(::dup(int(server.socket->socketDescriptor()))));
            server.socket->disconnectFromHost();
        } else {
            QVERIFY(server.socket->flush());
            QCOMPARE(::shutdown(int(server.socket->socketDescriptor()), SHUT_WR), 0);
        }
        QVERIFY(QTest::qWaitFor([&] { return !s->isOpen(); }, kWaitMs));
        QVERIFY(s->bytesToWrite() > 0);
        if (tls)
            kept.setReadBufferSize(0);
        else
            server.resumeReading();
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(r.data, QByteArray("last"));
        QCOMPARE(r.names, QStringList({"connected", "binaryData", "socketError", "disconnected"}));
        if (tls) {
            // Encrypted, what the server reads is no less than the frames.
            QTRY_COMPARE_WITH_TIMEOUT(kept.state(), QAbstractSocket::UnconnectedState, kWaitMs);
            QVERIFY2(keptInput.size() > kBacklogBytes, QByteArray::number(keptInput.size()).constData());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(server.socket->state(), QAbstractSocket::UnconnectedState, kWaitMs);
            QCOMPARE(server.frames(), (QList<QPair<int, QByteArray>>{{2, QByteArray(kBacklogBytes, 'x')}}));
        }
    }

    // A TLS server's close and then its FIN, while the stream reads nothing
    // for its backlog: what the server sent before its close is still handed
    // over when the socket ends the connection.
    void tlsServerEndWhilePaused()
    {
        Server server(&m_tls);
        QVERIFY(server.start());
        auto s = makeStream(&m_tls);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(smallSendBuffer(s.get()));
        QObject::connect(s.get(), &WebSocketStream::binaryData, s.get(), [&](const QByteArray& b) {
            if (b == "big")
                s->sendBinary(QByteArray(2 * WebSocketStream::kMaxBytesToWrite, 'a'));
        });
        const int kept = ::dup(int(server.socket->socketDescriptor()));
        QVERIFY(kept >= 0);
        const auto closeKept = qScopeGuard([kept] { ::close(kept); });
        // Two records: the answer to the first stops the reading of the second.
        server.write(serverFrame(2, "big"));
        QVERIFY(server.socket->flush());
        server.write(serverFrame(2, "after"));
        server.socket->disconnectFromHost();
        // Once the answer is encrypted and waits to leave, over the limit, the
        // stream has read nothing more.
        const auto* socket = s->findChild<QSslSocket*>();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return server.socket->state() == QAbstractSocket::UnconnectedState &&
                       socket->encryptedBytesToWrite() > WebSocketStream::kMaxBytesToWrite;
            },
            kWaitMs));
        QCOMPARE(r.data, QByteArray("big"));
        QCOMPARE(::shutdown(kept, SHUT_WR), 0);
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(r.data, QByteArray("bigafter"));
        QCOMPARE(r.names, QStringList({"connected", "binaryData", "socketError", "disconnected"}));
    }

    // A server that sends many small messages and ends its side (over TLS a
    // close_notify, then its FIN) while the receiver of the first runs an
    // event loop: every message is handed over, in order. A TLS socket
    // decrypts all it holds once the connection ends, more than one read.
    void everythingHandedOverAfterServerEnd_data() { addTlsRows(); }
    void everythingHandedOverAfterServerEnd()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QSignalSpy serverDone(server.socket, &QSslSocket::disconnected);
        bool first = true;
        QObject::connect(s.get(), &WebSocketStream::binaryData, s.get(), [&] {
            if (!std::exchange(first, false))
                return;
            // A dialog, say, open for 400 ms and until the rest and the end
            // have been sent.
            QEventLoop loop;
            bool timeUp = false;
            QTimer::singleShot(400, &loop, [&] {
                timeUp = true;
                if (!serverDone.isEmpty())
                    loop.quit();
            });
            QObject::connect(server.socket, &QSslSocket::disconnected, &loop, [&] {
                if (timeUp)
                    loop.quit();
            });
            loop.exec();
        });
        // More than the stream reads at a time, and little enough that what
        // follows the socket's first read fits in its own buffer: the end then
        // comes while the dialog is open, with all of it decrypted at once.
        constexpr int kBytes = 300 * 1024;
        QByteArray frames;
        QByteArray expected;
        for (int i = 0; expected.size() < kBytes; ++i) {
            const QByteArray message = QByteArray::number(i).rightJustified(100, '.');
            frames += serverFrame(2, message);
            expected += message;
        }
        // In the kernel before the stream reads: its first read takes all
        // the kernel holds.
        server.write(frames);
        QVERIFY(server.socket->flush());
        server.socket->disconnectFromHost();
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(r.data.size(), expected.size());
        QCOMPARE(r.data, expected);
        // Over TLS the server's end comes as two errors: its close_notify, then its FIN.
        r.names.removeDuplicates();
        QCOMPARE(r.names, QStringList({"connected", "binaryData", "socketError", "disconnected"}));
    }

    // A server that ends its side (a close frame or a FIN) while more than
    // the limit of our frames waits, and reads on slowly, gets every frame:
    // the stream reads nothing, so sees no end, until under the limit waits,
    // and the close grace starts only then. The server reads the limit in
    // half the default grace; what waits when it ends, three times the
    // limit, would take half as long again as the grace.
    void slowReaderGetsEveryFrameAfterItsEnd_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("fin"); // the server's end: a last message and its FIN, or else a close frame
        QTest::addColumn<bool>("pinned"); // the client's send buffer fixed small; else as the system grows it
        QTest::newRow("ws, close frame, send buffer pinned") << false << false << true;
        QTest::newRow("ws, a message and FIN, send buffer pinned") << false << true << true;
        QTest::newRow("wss, close frame, send buffer pinned") << true << false << true;
        QTest::newRow("ws, close frame, default send buffer") << false << false << false;
    }
    void slowReaderGetsEveryFrameAfterItsEnd()
    {
        QFETCH(bool, tls);
        QFETCH(bool, fin);
        QFETCH(bool, pinned);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        if (pinned)
            QVERIFY(smallSendBuffer(s.get()));
        server.stopReading();
        constexpr int kMessageBytes = 64 * 1024;
        QList<QPair<int, QByteArray>> sent;
        const auto send = [&] {
            const QByteArray message(kMessageBytes, char('a' + sent.size() % 26));
            s->sendBinary(message);
            sent.append({2, message});
        };
        // What the kernel takes, then three times the limit.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (s->bytesToWrite() == 0)
                    send();
                return s->bytesToWrite() > 0 && networkTakesNoMore(s.get());
            },
            kWaitMs));
        for (int i = 0; i < 3 * WebSocketStream::kMaxBytesToWrite / kMessageBytes; ++i)
            send();
        if (fin) {
            // A bare FIN after everything was read is read by the socket
            // itself, which drops what waits (see the class comment).
            server.write(serverFrame(2, "last"));
            QVERIFY(server.socket->flush());
            QCOMPARE(::shutdown(int(server.socket->socketDescriptor()), SHUT_WR), 0);
        } else {
            server.write(serverFrame(8, hex("03e8")));
            QVERIFY(server.socket->flush());
        }
        // A steady rate however late the timer comes on a busy machine: each
        // turn reads what is due by then.
        const qint64 perSecond =
            2 * WebSocketStream::kMaxBytesToWrite * 1000 / WebSocketStream::kDefaultCloseGraceMs;
        const int piece = 16 * 1024;
        server.socket->setReadBufferSize(piece);
        QElapsedTimer clock;
        qint64 readSoFar = 0;
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const qint64 due = perSecond * clock.elapsed() / 1000;
            while (readSoFar < due &&
                   (server.socket->bytesAvailable() > 0 || server.socket->waitForReadyRead(0))) {
                const QByteArray got = server.socket->read(qMin<qint64>(piece, due - readSoFar));
                readSoFar += got.size();
                server.input += got;
            }
        });
        clock.start();
        pace.start(20);
        QVERIFY(r.wait("disconnected"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return server.socket->state() == QAbstractSocket::UnconnectedState &&
                       server.socket->bytesAvailable() == 0;
            },
            kWaitMs));
        if (!fin)
            sent.append({8, hex("03e8")});
        const QList<QPair<int, QByteArray>> got = server.frames();
        QCOMPARE(got.size(), sent.size());
        QCOMPARE(got, sent);
        QCOMPARE(r.data, fin ? QByteArray("last") : QByteArray());
        QCOMPARE(r.names, fin ? QStringList({"connected", "binaryData", "socketError", "disconnected"})
                              : QStringList({"connected", "disconnected"}));
    }
    // A stream opened again after a TLS server's close that it has seen but
    // not yet reported, as what came before it waits to be read: the new
    // connection starts clean and stays open.
    void reopenedAfterUnreportedTlsEnd()
    {
        Server first(&m_tls);
        QVERIFY(first.start());
        auto s = makeStream(&m_tls);
        QByteArray data;
        QObject::connect(s.get(), &WebSocketStream::binaryData, s.get(), [&](const QByteArray& b) {
            data += b;
            if (b == "big")
                s->sendBinary(QByteArray(2 * WebSocketStream::kMaxBytesToWrite, 'a'));
        });
        QVERIFY(establish(first, s.get()));
        QVERIFY(smallSendBuffer(s.get()));
        const int kept = ::dup(int(first.socket->socketDescriptor()));
        QVERIFY(kept >= 0);
        const auto closeKept = qScopeGuard([kept] { ::close(kept); });
        // Two records: the answer to the first stops the reading of the second.
        first.write(serverFrame(2, "big"));
        QVERIFY(first.socket->flush());
        first.write(serverFrame(2, "after"));
        first.socket->disconnectFromHost();
        const auto* socket = s->findChild<QSslSocket*>();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return socket->error() == QAbstractSocket::RemoteHostClosedError &&
                       socket->encryptedBytesToWrite() > WebSocketStream::kMaxBytesToWrite;
            },
            kWaitMs));
        QCOMPARE(data, QByteArray("big"));
        QVERIFY(s->isOpen());

        Server second(&m_tls);
        QVERIFY(second.start());
        Recorder r(s.get());
        QVERIFY(establish(second, s.get(), serverFrame(2, "hello")));
        QVERIFY(QTest::qWaitFor([&] { return data.endsWith("hello"); }, kWaitMs));
        QVERIFY(s->isOpen());
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
    }

    // A TLS server that ends its side during the handshake and keeps the
    // connection up: the stream ends it as the server's end, without
    // waiting for anything more.
    void tlsServerEndDuringHandshake()
    {
        Server server(&m_tls);
        QVERIFY(server.start());
        auto s = makeStream(&m_tls);
        Recorder r(s.get());
        s->open(QUrl(server.url()), "mqtt");
        QVERIFY(server.waitRequest());
        const int kept = ::dup(int(server.socket->socketDescriptor()));
        QVERIFY(kept >= 0);
        const auto closeKept = qScopeGuard([kept] { ::close(kept); });
        server.socket->disconnectFromHost();
        QVERIFY(r.wait("disconnected"));
        QCOMPARE(r.names, QStringList({"socketError", "disconnected"}));
        QVERIFY(!s->isOpen());
    }

    // While the answer to a server's close waits to leave, of what the
    // server sends after its close no more than a read's worth is held over
    // TLS, and the connection ends within the grace.
    void nothingKeptAfterServerClose()
    {
        Server server(&m_tls);
        QVERIFY(server.start());
        auto s = makeStream(&m_tls);
        s->setCloseGrace(1000);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        QVERIFY(leaveFramesUnsent(server, s.get()));
        QVERIFY(QTest::qWaitFor([&] { return networkTakesNoMore(s.get()); }, kWaitMs));
        const auto* socket = s->findChild<QSslSocket*>();
        qint64 most = 0;
        QObject::connect(socket, &QSslSocket::readyRead,
                         [&] { most = qMax(most, socket->bytesAvailable()); });
        const QByteArray frame = serverFrame(2, QByteArray(65000, 'x'));
        server.trickle(serverFrame(8, hex("03e8")) + frame.repeated(kFloodBytes / frame.size()));
        QVERIFY(r.wait("disconnected"));
        QVERIFY2(most <= 1024 * 1024, QByteArray::number(most).constData());
        QCOMPARE(r.names, QStringList({"connected", "disconnected"}));
        QCOMPARE(r.data, QByteArray());
    }

    // A server that sends faster than the receiver takes its bytes leaves
    // them in the network: the stream's socket holds one read's worth.
    void fastServerWaitsInTheNetwork_data() { addTlsRows(); }
    void fastServerWaitsInTheNetwork()
    {
        QFETCH(bool, tls);
        Server server(tls ? &m_tls : nullptr);
        QVERIFY(server.start());
        auto s = makeStream(tls ? &m_tls : nullptr);
        Recorder r(s.get());
        QVERIFY(establish(server, s.get()));
        const auto* socket = s->findChild<QSslSocket*>();
        qint64 most = 0;
        qint64 received = 0;
        QObject::connect(s.get(), &WebSocketStream::binaryData, [&](const QByteArray& b) {
            most = qMax(most, socket->bytesAvailable());
            received += b.size();
        });
        server.write(serverFrame(2, QByteArray(kFloodBytes, 'x')));
        QVERIFY(QTest::qWaitFor([&] { return received == kFloodBytes; }, kWaitMs));
        QVERIFY2(most <= 512 * 1024, QByteArray::number(most).constData());
        QCOMPARE(r.names, QStringList({"connected", "binaryData"}));
    }

    // A receiver that opens the stream again from the handler of an error
    // gets nothing more of the old connection.
    void reopenedInErrorHandler_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("answer not a switch") << "bad answer" << QStringList({"handshakeFailed", "connected"});
        QTest::newRow("text frame") << "text frame"
                                    << QStringList({"connected", "protocolError", "connected"});
        QTest::newRow("bad close") << "bad close" << QStringList({"connected", "protocolError", "connected"});
        QTest::newRow("server closes")
            << "server closes" << QStringList({"connected", "socketError", "connected"});
    }
    void reopenedInErrorHandler()
    {
        QFETCH(QString, trigger);
        QFETCH(QStringList, expected);
        Server first;
        Server second;
        QVERIFY(first.start());
        QVERIFY(second.start());
        auto s = makeStream();
        Recorder r(s.get());
        const auto reopen = [&] { s->open(QUrl(second.url()), "mqtt"); };
        QObject::connect(s.get(), &WebSocketStream::handshakeFailed, reopen);
        QObject::connect(s.get(), &WebSocketStream::protocolError, reopen);
        QObject::connect(s.get(), &WebSocketStream::socketError, reopen);
        if (trigger == "bad answer") {
            s->open(QUrl(first.url()), "mqtt");
            QVERIFY(first.waitRequest());
            first.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else {
            QVERIFY(establish(first, s.get()));
            if (trigger == "text frame")
                first.write(hex("81 01 74"));
            else if (trigger == "bad close")
                first.write(hex("88 01 03"));
            else
                first.socket->disconnectFromHost();
        }
        QVERIFY(second.waitRequest());
        second.write(second.answerTo(kSwitching));
        QTRY_COMPARE_WITH_TIMEOUT(r.names.count("connected"), expected.count("connected"), kWaitMs);
        QCoreApplication::processEvents();
        QCOMPARE(r.names, expected);
        QVERIFY(s->isOpen());
    }

private:
    QTemporaryDir m_dir;
    Tls m_tls;
};

QTEST_GUILESS_MAIN(TestWebSocketStream)
#include "test_websocketstream.moc"
