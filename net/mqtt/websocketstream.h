#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

class QSslSocket;
class QUrl;

namespace kelm::mqtt {

// A client WebSocket (RFC 6455) over one TCP or TLS socket that hands the
// bytes of binary messages over as they arrive. Frames and messages are not
// gathered: an MQTT stream does not care where they end, and a message of any
// size costs no more memory than one read. Text frames, masked or reserved
// bits from the server and unknown opcodes are protocol errors. Pings are
// answered; a close from the server is answered and ends the connection.
class WebSocketStream : public QObject
{
    Q_OBJECT
public:
    WebSocketStream(const QString& origin, int version, const QSslConfiguration& sslConfiguration,
                    QObject* parent = nullptr);
    ~WebSocketStream() override;

    // ws:// or wss:// with the one subprotocol asked for; connected() once the
    // server accepted the handshake.
    void open(const QUrl& url, const QByteArray& protocol);
    bool isOpen() const { return m_phase == Phase::Open; }
    // Ignored unless open.
    void sendBinary(const QByteArray& message);
    // Sends a close frame; the connection ends once it is out.
    void close();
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
    enum class Phase { Idle, Connecting, Handshake, Open, Closing };

    void onTransportReady();
    void onReadyRead();
    bool readHandshake(QByteArray* rest);
    bool handshakeAccepted(const QByteArray& head) const;
    void consume(const QByteArray& data);
    bool startFrame();
    bool endFrame();
    void sendFrame(quint8 opcode, const QByteArray& payload);
    void failProtocol();

    QString m_origin;
    int m_version;
    QSslConfiguration m_ssl;
    QSslSocket* m_socket = nullptr;
    Phase m_phase = Phase::Idle;
    QByteArray m_request;
    QByteArray m_key;
    QByteArray m_protocol;
    QByteArray m_in; // the handshake answer, then the header of the frame being read
    quint8 m_opcode = 0;
    quint64 m_remaining = 0; // payload bytes of the current frame still to come
    bool m_inFrame = false;
    bool m_inMessage = false; // continuation frames may follow
    QByteArray m_control;     // payload of a control frame
};

} // namespace kelm::mqtt
