#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

class QSslSocket;
class QTimer;
class QUrl;

namespace kelm::mqtt {

// A client WebSocket (RFC 6455) over one TCP or TLS socket that hands the
// bytes of binary messages over as they arrive. Frames and messages are not
// gathered: an MQTT stream does not care where they end, and a message of any
// size costs no more memory than one read. Text frames, masked or reserved
// bits from the server, unknown opcodes and invalid close frames are protocol
// errors. A ping is answered once the frames written before it have left;
// pings that come while an answer waits only change what it carries, so one
// answer waits at most. While more than kMaxBytesToWrite of its frames wait
// to be written the stream reads nothing more, and reads on once they have
// left: a slow link is not a dead peer, so no connection ends for its backlog
// (a peer that neither reads nor ends is for the carried protocol's
// keep-alive to find). Of what the server sends, the socket holds a read's
// worth (over TLS, a read's worth encrypted and one decrypted), also while
// closing.
//
// One routine, deliver(), hands data over, and never runs inside itself: a
// receiver may run an event loop (a dialog, a wait), and what arrives
// meanwhile is handed over after it returns, in order. One routine, end(),
// ends a connection, in one of three ways:
// - after our last frames: our close(), the server's close frame (answered),
//   or the server's end of its side (a FIN, a TLS close_notify) once
//   everything it sent before it has been handed over. The frames waiting get
//   the close grace to leave; the socket's disconnected() then ends it as gone;
// - at once: abort(), a protocol or handshake fault, the close grace running out;
// - gone: the socket has ended on its own (a reset, a network error, the
//   server's end read by the socket itself), once what it holds is handed over.
// Each reports the fault, or the server's end as socketError(), and then
// disconnected() if the connection was up. A FIN that the socket reads
// itself (one that comes after everything was read, or while a receiver runs
// an event loop) ends the socket at once: the frames still waiting are lost,
// as with a reset.
//
// A receiver may delete the stream in any handler, or open it again, and
// then gets nothing more of the old connection; the stream touches nothing
// of itself afterwards, and a socket is never deleted while one of its own
// signals is still running.
class StreamSocket;

class WebSocketStream : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytesToWrite = 1024 * 1024;
    static constexpr int kDefaultCloseGraceMs = 5000;

    WebSocketStream(const QString& origin, int version, const QSslConfiguration& sslConfiguration,
                    QObject* parent = nullptr);
    ~WebSocketStream() override;

    // ws:// or wss:// with the one subprotocol asked for; connected() once the
    // server accepted the handshake. An earlier connection is dropped first,
    // without a signal.
    void open(const QUrl& url, const QByteArray& protocol);
    // False as soon as the connection is closing or gone, whichever side ended it.
    bool isOpen() const;
    // Bytes of frames not yet handed to the network: the socket's buffers and
    // an answer to a ping held back.
    qint64 bytesToWrite() const;
    // Bytes of the frames handed to the socket since open(); of those, the
    // ones the network has taken from the socket; and of those, the ones the
    // server's side has taken (the kernel holds them no more). Over TLS the
    // last two never count more than was taken (they are exact once nothing
    // waits).
    qint64 bytesSent() const { return m_sent; }
    qint64 bytesLeft() const { return m_sent - socketBytesToWrite(); }
    qint64 bytesTaken() const;
    // Ignored unless open.
    void sendBinary(const QByteArray& message);
    // Sends a close frame; the connection ends once it is out, or at the
    // latest after the close grace.
    void close();
    // How long a closing connection waits for its last frames to leave.
    void setCloseGrace(int ms);
    // Ends the connection at once; disconnected() follows if it was up.
    void abort();

signals:
    void connected();
    void disconnected();
    void socketError(QAbstractSocket::SocketError error);
    void handshakeFailed();
    void protocolError();
    // The next bytes of the binary messages, in order.
    void binaryData(const QByteArray& bytes);

private:
    enum class Phase { Idle, Connecting, Handshake, Open };
    enum class Ending { AfterLastFrames, Now, Gone };
    using Fault = void (WebSocketStream::*)();

    // Connects a signal of the socket to a handler that runs only while the
    // socket is ours, and counts it as running.
    template <typename Signal, typename... Args>
    void watch(Signal signal, void (WebSocketStream::*handler)(Args...));
    void onTransportReady();
    void onBytesWritten();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onSocketGone();

    // The only routine that hands data over (see the class comment).
    void deliver();
    void deliverLater();
    // One pass: the handshake's answer, then what the socket holds. False
    // once the stream is gone or another connection was opened.
    bool handOver(const QPointer<WebSocketStream>& self, quint64 connection);
    bool openFromHandshake(const QPointer<WebSocketStream>& self, quint64 connection);
    // Whether more may be read now: not while too many of our frames wait.
    bool backlogAllowsReading();
    // After a delivery: ends a connection whose socket is gone, or whose
    // server has ended its side once everything it sent was handed over.
    void settle();
    bool serverHasEnded();

    // The only routine that ends a connection (see the class comment).
    void end(Ending how, Fault fault = nullptr);
    // Closes the connection in the next turn if the socket still holds it up.
    void endLater();
    // Aborts the socket without a signal; true if it had been connected.
    bool dropConnection();
    // The fault, or else the server's end, then disconnected() if the connection was up.
    void report(Fault fault, bool wasConnected);
    void becomeIdle();
    void releaseSocket();

    bool readHandshake(QByteArray* rest);
    bool handshakeAccepted(const QByteArray& head) const;
    // False once the stream is gone, another connection was opened, or this
    // one stopped reading.
    bool consume(const QByteArray& data, const QPointer<WebSocketStream>& self, quint64 connection);
    bool startFrame();
    bool endFrame();
    void answerPing();
    void sendHeldPong();
    void sendFrame(quint8 opcode, const QByteArray& payload);
    qint64 socketBytesToWrite() const;

    QString m_origin;
    int m_version;
    QSslConfiguration m_ssl;
    StreamSocket* m_socket = nullptr;
    quint64 m_connection = 0; // counts open() calls
    QTimer* m_closeGrace;
    Phase m_phase = Phase::Idle;
    QByteArray m_request;
    QByteArray m_key;
    QByteArray m_protocol;
    QByteArray m_in; // the handshake answer, then the header of the frame being read
    quint8 m_opcode = 0;
    quint64 m_remaining = 0; // payload bytes of the current frame still to come
    bool m_inFrame = false;
    bool m_inMessage = false;    // continuation frames may follow
    QByteArray m_control;        // payload of a control frame
    bool m_delivering = false;   // deliver() is running
    bool m_deliverAgain = false; // something came while it ran
    bool m_readPaused = false;   // too many of our frames waited; bytes written read on
    bool m_serverEnded = false;  // the server ended its side; reported with the end
    bool m_socketGone = false;   // the socket has reported its end; ours follows the delivery
    qint64 m_sent = 0;
    bool m_pongHeld = false;
    qint64 m_pongDue = 0; // bytesLeft() once the frames written before the ping have left
    QByteArray m_pong;    // payload of the latest ping not yet answered
};

} // namespace kelm::mqtt
