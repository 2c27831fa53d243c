/*
 * Encodes the MQTT 3.1.1 packets a client sends and cuts and checks the ones a broker sends. Each
 * encoder builds a body and hands it to frame(), which prefixes the type-and-flags byte and the
 * variable-length remaining length; a field too long for its encoding yields an empty array.
 * PacketReader gathers bytes through append(), and next() hands out whole packets from m_pos after
 * checking type, flags and length, staying malformed once it fails. An oversized PUBLISH goes
 * through cutOversized(), which keeps its head and sets m_skip so that skipBuffered() and later
 * append() calls drop the rest. The parse functions then check the body of a packet that next()
 * has handed out.
 */
#include "net/mqtt/mqttpacket.h"

#include "net/mqtt/utf8.h"

namespace kelm::mqtt {
namespace {

// Four digits of seven bits each give at most 2^28 - 1 = 268435455, the value of
// kMaxRemainingLength.
constexpr int kMaxLengthBytes = 4;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry fixed flags 0x2, and every other type except
// PUBLISH must carry 0. next() checks PUBLISH on its own because its flags carry DUP, QoS and
// RETAIN.
quint8 requiredFlags(PacketType type)
{
    switch (type) {
    case PacketType::Pubrel:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe:
        return 0x2;
    default:
        return 0;
    }
}

void appendU16(QByteArray& out, quint16 v)
{
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

// The two-byte prefix caps a string at 65535 bytes. On false, nothing has been appended to out.
bool appendString(QByteArray& out, const QByteArray& bytes)
{
    if (bytes.size() > 0xffff)
        return false;
    appendU16(out, quint16(bytes.size()));
    out.append(bytes);
    return true;
}

// Empty when the body is longer than the remaining length can carry. For example, a 200-byte body
// gets length bytes 0xC8 0x01, so out holds 1 + 2 + 200 bytes.
QByteArray frame(PacketType type, quint8 flags, const QByteArray& body)
{
    const QByteArray len = encodeRemainingLength(quint32(body.size()));
    if (len.isEmpty())
        return {};
    QByteArray out;
    out.reserve(1 + len.size() + body.size());
    out.append(char((quint8(type) << 4) | (flags & 0x0f)));
    out.append(len);
    out.append(body);
    return out;
}

// Reads a two-byte big-endian value at pos, moving pos on.
bool readU16(const QByteArray& b, int& pos, quint16* v)
{
    // Fails without touching pos or *v when fewer than two bytes are left.
    if (pos + 2 > b.size())
        return false;
    *v = quint16((quint8(b[pos]) << 8) | quint8(b[pos + 1]));
    pos += 2;
    return true;
}

// An MQTT string is well-formed UTF-8 without U+0000 (MQTT 3.1.1, 1.5.3); a
// leading U+FEFF is a character of it like any other, never skipped.
bool decodeMqttString(const QByteArray& bytes, QString* text = nullptr)
{
    return !bytes.contains('\0') && decodeUtf8(bytes, text);
}

bool isTopicFilterValid(const QByteArray& topic)
{
    return !topic.isEmpty() && decodeMqttString(topic);
}

} // namespace

// Seven bits go in each byte, least significant first, and the top bit says that more bytes
// follow. For example, 321 becomes 0xC1 0x02 (65, then 2). The do-while gives 0 a single 0x00
// byte.
QByteArray encodeRemainingLength(quint32 length)
{
    if (length > kMaxRemainingLength)
        return {};
    QByteArray out;
    do {
        quint8 digit = length % 128;
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        out.append(char(digit));
    } while (length > 0);
    return out;
}

// Incomplete means the data ran out before a byte without the continuation bit. Malformed means
// four bytes all had that bit set. For example, 0xC1 0x02 gives 65 + 2 * 128 = 321 with bytesUsed
// 2.
DecodeStatus decodeRemainingLength(const QByteArray& data, int offset, quint32* length, int* bytesUsed)
{
    quint32 value = 0;
    quint32 multiplier = 1;
    for (int i = 0; i < kMaxLengthBytes; ++i) {
        if (offset + i >= data.size())
            return DecodeStatus::Incomplete;
        const quint8 digit = quint8(data[offset + i]);
        value += (digit & 0x7f) * multiplier;
        if (!(digit & 0x80)) {
            *length = value;
            *bytesUsed = i + 1;
            return DecodeStatus::Complete;
        }
        multiplier *= 128;
    }
    return DecodeStatus::Malformed;
}

// The payload fields must follow the order client id, user name, password. Returns empty when any
// of them is longer than 65535 bytes.
QByteArray encodeConnect(const ConnectOptions& o)
{
    QByteArray body;
    appendString(body, QByteArrayLiteral("MQTT"));
    body.append(char(4)); // protocol level of 3.1.1
    quint8 flags = 0;
    const bool hasUser = !o.username.isEmpty();
    if (o.cleanSession)
        flags |= 0x02;
    if (hasUser)
        flags |= 0x80;
    // A null password sends none, but an empty non-null one sends a zero-length password, because
    // only isNull() is tested.
    if (hasUser && !o.password.isNull())
        flags |= 0x40;
    body.append(char(flags));
    appendU16(body, o.keepAliveSeconds);
    if (!appendString(body, o.clientId.toUtf8()))
        return {};
    if (hasUser && !appendString(body, o.username.toUtf8()))
        return {};
    if ((flags & 0x40) && !appendString(body, o.password))
        return {};
    return frame(PacketType::Connect, 0, body);
}

QByteArray encodeSubscribe(quint16 packetId, const QString& topic, quint8 qos)
{
    const QByteArray t = topic.toUtf8();
    // Packet id 0 is reserved and is refused here. So is a QoS above 2 or a topic that is empty,
    // not UTF-8, or holds U+0000.
    if (packetId == 0 || qos > 2 || !isTopicFilterValid(t))
        return {};
    QByteArray body;
    appendU16(body, packetId);
    if (!appendString(body, t))
        return {};
    body.append(char(qos));
    return frame(PacketType::Subscribe, 0x2, body);
}

QByteArray encodeUnsubscribe(quint16 packetId, const QString& topic)
{
    const QByteArray t = topic.toUtf8();
    if (packetId == 0 || !isTopicFilterValid(t))
        return {};
    QByteArray body;
    appendU16(body, packetId);
    if (!appendString(body, t))
        return {};
    return frame(PacketType::Unsubscribe, 0x2, body);
}

QByteArray encodePuback(quint16 packetId)
{
    QByteArray body;
    appendU16(body, packetId);
    return frame(PacketType::Puback, 0, body);
}

QByteArray encodePingreq()
{
    return frame(PacketType::Pingreq, 0, {});
}

QByteArray encodeDisconnect()
{
    return frame(PacketType::Disconnect, 0, {});
}

void PacketReader::append(const QByteArray& bytes)
{
    // Drops the front that earlier next() calls consumed, so m_pos is 0 again before new bytes
    // arrive.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    // Bytes still owed to an oversized packet are dropped here. For example, with m_skip 10 and 25
    // new bytes, 15 are kept.
    if (m_skip >= bytes.size()) {
        m_skip -= bytes.size();
        return;
    }
    const int skipped = int(m_skip);
    m_skip = 0;
    m_buffer.append(bytes.constData() + skipped, bytes.size() - skipped);
}

void PacketReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
    m_skip = 0;
    m_broken = false;
}

void PacketReader::skipBuffered()
{
    // Consumes whatever part of the skip is already buffered. Any remainder stays in m_skip for
    // append() to drop.
    const qint64 take = qMin<qint64>(m_skip, m_buffer.size() - m_pos);
    m_pos += int(take);
    m_skip -= take;
}

// The kept head is the two length bytes, the topic, and a two-byte packet id when QoS is above 0.
// For example, topic "a/b" at QoS 1 with length 2000000 gives a 7-byte head and 1999993 bytes to
// skip. Malformed when the topic claims to run past the announced length.
DecodeStatus PacketReader::cutOversized(Packet* out, quint8 flags, int headerBytes, quint32 length,
                                        QString* error)
{
    // Keep the topic and the packet id, so that the packet can be acknowledged.
    const int start = m_pos + headerBytes;
    const int available = m_buffer.size() - start;
    if (available < 2)
        return DecodeStatus::Incomplete;
    const quint32 topicLength = (quint32(quint8(m_buffer[start])) << 8) | quint8(m_buffer[start + 1]);
    const quint32 head = 2 + topicLength + (((flags >> 1) & 0x3) ? 2 : 0);
    if (head > length) {
        m_broken = true;
        setError(error, QStringLiteral("PUBLISH topic runs past the packet"));
        return DecodeStatus::Malformed;
    }
    if (quint32(available) < head)
        return DecodeStatus::Incomplete;
    out->type = PacketType::Publish;
    out->flags = flags;
    out->length = length;
    out->body = m_buffer.mid(start, int(head));
    m_pos = start + int(head);
    m_skip = qint64(length) - head;
    skipBuffered();
    return DecodeStatus::Oversized;
}

DecodeStatus PacketReader::next(Packet* out, QString* error)
{
    // After one failure every call fails, because the stream's packet boundaries are lost.
    if (m_broken) {
        setError(error, QStringLiteral("stream already malformed"));
        return DecodeStatus::Malformed;
    }
    if (m_pos >= m_buffer.size())
        return DecodeStatus::Incomplete;

    const quint8 first = quint8(m_buffer[m_pos]);
    const quint8 typeValue = first >> 4;
    const quint8 flags = first & 0x0f;
    auto fail = [&](const QString& text) {
        m_broken = true;
        setError(error, text);
        return DecodeStatus::Malformed;
    };
    // Types 0 and 15 are reserved and rejected.
    if (typeValue < quint8(PacketType::Connect) || typeValue > quint8(PacketType::Disconnect))
        return fail(QStringLiteral("unknown packet type %1").arg(typeValue));
    const auto type = PacketType(typeValue);
    if (type == PacketType::Publish) {
        if (((flags >> 1) & 0x3) == 3)
            return fail(QStringLiteral("PUBLISH with QoS 3"));
    } else if (flags != requiredFlags(type)) {
        return fail(QStringLiteral("bad flags %1 for packet type %2").arg(flags).arg(typeValue));
    }

    quint32 length = 0;
    int used = 0;
    switch (decodeRemainingLength(m_buffer, m_pos + 1, &length, &used)) {
    case DecodeStatus::Complete:
        break;
    case DecodeStatus::Malformed:
        return fail(QStringLiteral("malformed remaining length"));
    default:
        return DecodeStatus::Incomplete;
    }
    // The limit covers the whole packet, header included, and the sum is done in 64 bits. With the
    // default 1048576-byte limit, a 1048572-byte body needs three length bytes and totals exactly
    // 1048576, so it is accepted; one byte more and it is oversized.
    if (qint64(length) + 1 + used > m_maxPacketSize) {
        if (type == PacketType::Publish)
            return cutOversized(out, flags, 1 + used, length, error);
        return fail(
            QStringLiteral("packet of %1 bytes exceeds the limit of %2").arg(length).arg(m_maxPacketSize));
    }
    // total fits in an int because the limit check above bounds it by m_maxPacketSize.
    const int total = 1 + used + int(length);
    if (m_buffer.size() - m_pos < total)
        return DecodeStatus::Incomplete;

    out->type = type;
    out->flags = flags;
    out->length = length;
    out->body = m_buffer.mid(m_pos + 1 + used, int(length));
    // Only m_pos moves here; the buffer is compacted on the next append().
    m_pos += total;
    return DecodeStatus::Complete;
}

bool parseConnack(const Packet& p, Connack* out, QString* error)
{
    // The body must be exactly two bytes, and the seven upper bits of the first byte are reserved
    // and must be zero. The return code is passed on unchecked.
    if (p.type != PacketType::Connack || p.body.size() != 2 || (quint8(p.body[0]) & 0xfe)) {
        setError(error, QStringLiteral("malformed CONNACK"));
        return false;
    }
    out->sessionPresent = quint8(p.body[0]) & 0x01;
    out->returnCode = quint8(p.body[1]);
    return true;
}

bool parsePublish(const Packet& p, Publish* out, QString* error)
{
    if (p.type != PacketType::Publish) {
        setError(error, QStringLiteral("not a PUBLISH"));
        return false;
    }
    int pos = 0;
    quint16 topicLen = 0;
    // topicLen is at most 65535, so the int sum cannot overflow.
    if (!readU16(p.body, pos, &topicLen) || pos + topicLen > p.body.size()) {
        setError(error, QStringLiteral("PUBLISH topic runs past the packet"));
        return false;
    }
    const QByteArray topic = p.body.mid(pos, topicLen);
    pos += topicLen;
    // A received topic name must be non-empty and may not hold the wildcards + or #.
    if (topic.isEmpty() || !decodeMqttString(topic, &out->topic) || topic.contains('+') ||
        topic.contains('#')) {
        setError(error, QStringLiteral("PUBLISH with an invalid topic"));
        return false;
    }
    // Bit 3 is DUP, bits 2 and 1 are QoS, and bit 0 is RETAIN.
    out->qos = (p.flags >> 1) & 0x3;
    out->retain = p.flags & 0x1;
    out->dup = p.flags & 0x8;
    out->packetId = 0;
    // QoS 1 and 2 need a non-zero packet id after the topic. A cut oversized packet ends there, so
    // its payload is empty.
    if (out->qos > 0 && (!readU16(p.body, pos, &out->packetId) || out->packetId == 0)) {
        setError(error, QStringLiteral("PUBLISH without a packet id"));
        return false;
    }
    out->payload = p.body.mid(pos);
    return true;
}

bool parseSuback(const Packet& p, Suback* out, QString* error)
{
    int pos = 0;
    // Needs a packet id and at least one return code.
    if (p.type != PacketType::Suback || !readU16(p.body, pos, &out->packetId) || pos >= p.body.size()) {
        setError(error, QStringLiteral("malformed SUBACK"));
        return false;
    }
    out->returnCodes.clear();
    for (; pos < p.body.size(); ++pos) {
        const quint8 code = quint8(p.body[pos]);
        // 0, 1 and 2 are granted QoS levels and 0x80 is failure; any other code fails the parse.
        if (code > 2 && code != 0x80) {
            setError(error, QStringLiteral("SUBACK with return code %1").arg(code));
            return false;
        }
        out->returnCodes.append(code);
    }
    return true;
}

bool parseAck(const Packet& p, quint16* packetId, QString* error)
{
    int pos = 0;
    // The type is not checked, so callers must pick this parser by the packet's type.
    if (p.body.size() != 2 || !readU16(p.body, pos, packetId)) {
        setError(error, QStringLiteral("malformed acknowledgment"));
        return false;
    }
    return true;
}

bool parseEmpty(const Packet& p, QString* error)
{
    if (!p.body.isEmpty()) {
        setError(error, QStringLiteral("unexpected body"));
        return false;
    }
    return true;
}

} // namespace kelm::mqtt
