#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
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
// answer waits at most. A valid close from the server is answered and ends
// the connection. While more than kMaxBytesToWrite of its frames wait to be
// written the stream reads nothing more, and reads on once they have left: a
// slow link is not a dead peer, so no connection ends for its backlog (a
// peer that neither reads nor ends is for the carried protocol's keep-alive
// to find). What the network has taken never counts. Of what the server
// sends, the socket holds a read's worth (over TLS, a read's worth encrypted
// and one decrypted), also while closing. The server's end of its side (a
// FIN, a TLS close_notify) takes effect once everything it sent before has
// been read and handed over; the connection then ends as for the server's
// close, with socketError() just before disconnected(). A connection that is
// closing, whichever side closed it, ends within the close grace if its last
// frames cannot leave. A FIN that comes only after everything was read, while
// frames still wait, ends the socket at once: they are lost, as with a reset.
//
// An error signal comes before disconnected(). A receiver may delete the
// stream in any handler, or open it again, and then gets nothing more of the
// old connection; the stream touches nothing of itself afterwards.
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
    bool isOpen() const { return m_phase == Phase::Open; }
    // Bytes of frames not yet handed to the network: the socket's buffers and
    // an answer to a ping held back.
    qint64 bytesToWrite() const;
    // Bytes of the frames handed to the socket since open(), and of those the
    // ones the network has taken (over TLS, never more than it has taken).
    qint64 bytesSent() const { return m_sent; }
    qint64 bytesLeft() const { return m_sent - socketBytesToWrite(); }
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
    // Some bytes of our frames have left for the network.
    void framesLeft();

private:
    enum class Phase { Idle, Connecting, Handshake, Open };

    void onTransportReady();
    void onReadyRead();
    void onBytesWritten();
    // Reads what the socket holds unless too many of our frames wait.
    void readOn();
    void readOnLater();
    // Reads all the socket still holds, whatever waits to be written.
    void readRest();
    // Once everything the server sent has been read: ends the connection if
    // the server has ended its side.
    void endIfServerEnded();
    bool openFromHandshake();
    void readChunk();
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    // Closes the connection in the next turn if the socket still holds it up.
    void endLater();
    bool readHandshake(QByteArray* rest);
    bool handshakeAccepted(const QByteArray& head) const;
    void consume(const QByteArray& data);
    bool startFrame();
    bool endFrame();
    void answerPing();
    void sendHeldPong();
    void sendFrame(quint8 opcode, const QByteArray& payload);
    // Lets the last frames go out, then ends the connection.
    void closeAfterLastFrames();
    qint64 socketBytesToWrite() const;
    void becomeIdle();
    void releaseSocket();
    // Aborts the socket without a signal; true if it had been connected.
    bool dropConnection();
    // Ends the connection, emits `error`, then disconnected() if it was up.
    void fail(void (WebSocketStream::*error)());
    // The server's end if it is due, then disconnected() if the connection was up.
    void reportEnd(bool wasConnected);

    QString m_origin;
    int m_version;
    QSslConfiguration m_ssl;
    QSslSocket* m_socket = nullptr;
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
    bool m_inMessage = false;  // continuation frames may follow
    QByteArray m_control;      // payload of a control frame
    bool m_readPaused = false; // too many of our frames waited; bytes written read on
    bool m_serverEnded = false; // the server ended its side; reported with the end
    qint64 m_sent = 0;
    bool m_pongHeld = false;
    qint64 m_pongDue = 0; // bytesLeft() once the frames written before the ping have left
    QByteArray m_pong;    // payload of the latest ping not yet answered
};

} // namespace kelm::mqtt
