#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// MQTT 3.1.1 packet codec: the packets a client sends, and a reader that cuts
// the packets a broker sends out of a byte stream.
namespace kelm::mqtt {

enum class PacketType : quint8 {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// The largest value four length bytes can carry.
constexpr quint32 kMaxRemainingLength = 268435455;
constexpr int kDefaultMaxPacketSize = 1 << 20;

// Oversized: a PUBLISH over the size limit, handed out with its body cut to
// the topic and packet id (enough to acknowledge it); the rest of it is read
// past and dropped.
enum class DecodeStatus { Complete, Incomplete, Malformed, Oversized };

struct Packet
{
    PacketType type = PacketType::Connect;
    quint8 flags = 0;
    QByteArray body;
    quint32 length = 0; // the body's length as announced
};

// Empty when the length is above kMaxRemainingLength.
QByteArray encodeRemainingLength(quint32 length);
// Reads the length bytes at the start of data; bytesUsed counts them.
DecodeStatus decodeRemainingLength(const QByteArray& data, int offset, quint32* length, int* bytesUsed);

struct ConnectOptions
{
    QString clientId;
    QString username;    // empty: none
    QByteArray password; // sent only with a user name
    quint16 keepAliveSeconds = 0;
    bool cleanSession = true;
};

// Each returns an empty array when a field does not fit its encoding.
QByteArray encodeConnect(const ConnectOptions& options);
QByteArray encodeSubscribe(quint16 packetId, const QString& topic, quint8 qos);
QByteArray encodeUnsubscribe(quint16 packetId, const QString& topic);
QByteArray encodePuback(quint16 packetId);
QByteArray encodePingreq();
QByteArray encodeDisconnect();

// Collects bytes and hands out whole packets. A PUBLISH larger than the limit
// is handed out cut (Oversized) and the rest of it is dropped as it arrives.
// Any other packet over the limit, an unknown type, wrong fixed-header flags
// or a bad length are malformed, and the reader stays malformed: the stream
// cannot be resynchronised.
class PacketReader
{
public:
    explicit PacketReader(int maxPacketSize = kDefaultMaxPacketSize) : m_maxPacketSize(maxPacketSize) {}

    void append(const QByteArray& bytes);
    DecodeStatus next(Packet* out, QString* error = nullptr);
    int buffered() const { return m_buffer.size() - m_pos; }
    void clear();

private:
    DecodeStatus cutOversized(Packet* out, quint8 flags, int headerBytes, quint32 length, QString* error);
    void skipBuffered();

    // Packets are taken from m_pos on; the consumed front is dropped once per
    // append, so many small packets in one read cost no repeated moves.
    QByteArray m_buffer;
    int m_pos = 0;
    // Bytes of an oversized packet still to be dropped as they arrive.
    qint64 m_skip = 0;
    int m_maxPacketSize;
    bool m_broken = false;
};

struct Connack
{
    bool sessionPresent = false;
    quint8 returnCode = 0;
};

struct Publish
{
    QString topic;
    QByteArray payload;
    quint8 qos = 0;
    bool retain = false;
    bool dup = false;
    quint16 packetId = 0;
};

struct Suback
{
    quint16 packetId = 0;
    QVector<quint8> returnCodes;
};

// Body parsers for the packets a broker sends; false with an error text when
// the body does not match its type.
bool parseConnack(const Packet& packet, Connack* out, QString* error = nullptr);
bool parsePublish(const Packet& packet, Publish* out, QString* error = nullptr);
bool parseSuback(const Packet& packet, Suback* out, QString* error = nullptr);
// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet id only.
bool parseAck(const Packet& packet, quint16* packetId, QString* error = nullptr);
// PINGRESP: no body.
bool parseEmpty(const Packet& packet, QString* error = nullptr);

} // namespace kelm::mqtt
