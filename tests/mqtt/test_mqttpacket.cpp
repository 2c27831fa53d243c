/*
 * Table-driven Qt tests of the MQTT packet code. They cover the remaining-length variable integer,
 * PacketReader's framing of a byte stream into packets, the body parsers, and the encoders for
 * outgoing packets. Each test has a `_data` slot that adds rows of spaced hex bytes and the
 * expected outcome; the test slot fetches each row in turn. Two helpers do the setup: hex() turns
 * spaced text into bytes, and packetOf() runs bytes through a fresh reader to get a framed Packet.
 * Because of packetOf(), the parser tests only ever see packets that framing has already accepted.
 */
#include "net/mqtt/mqttpacket.h"

#include <QtTest>

using namespace kelm::mqtt;

// Registering these enums lets them be used as test-table columns, read back with QFETCH, and
// printed by QCOMPARE when a row fails.
Q_DECLARE_METATYPE(kelm::mqtt::DecodeStatus)
Q_DECLARE_METATYPE(kelm::mqtt::PacketType)

namespace {

QByteArray hex(const char* text)
{
    // Spaces are removed before decoding so rows can group bytes for reading; "80 01" becomes the
    // two bytes 0x80 and 0x01.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Takes the first packet of `bytes` from a reader with the default limit and ignores any bytes
// after it. Anything other than Complete calls qFatal, which ends the whole run rather than
// failing one row. A row that fails here has a broken fixture, not a failing parser.
Packet packetOf(const QByteArray& bytes)
{
    PacketReader reader;
    reader.append(bytes);
    Packet p;
    if (reader.next(&p) != DecodeStatus::Complete)
        qFatal("fixture packet does not decode");
    return p;
}

} // namespace

class TestMqttPacket : public QObject
{
    Q_OBJECT
private slots:
    // Rows sit on each boundary where the encoding grows by a byte. Each byte carries 7 bits, low
    // bits first, and a set top bit means another byte follows. For example, 128 is 0 + 1×128,
    // giving 80 01. 16383 is 127 + 127×128, giving ff 7f. The last row is 2^28−1, the largest four
    // bytes can hold.
    void remainingLength_data()
    {
        QTest::addColumn<quint32>("length");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("0") << 0u << hex("00");
        QTest::newRow("127") << 127u << hex("7f");
        QTest::newRow("128") << 128u << hex("80 01");
        QTest::newRow("16383") << 16383u << hex("ff 7f");
        QTest::newRow("16384") << 16384u << hex("80 80 01");
        QTest::newRow("2097151") << 2097151u << hex("ff ff 7f");
        QTest::newRow("2097152") << 2097152u << hex("80 80 80 01");
        QTest::newRow("limit") << 268435455u << hex("ff ff ff 7f");
    }
    void remainingLength()
    {
        QFETCH(quint32, length);
        QFETCH(QByteArray, bytes);
        QCOMPARE(encodeRemainingLength(length), bytes);
        quint32 decoded = 0;
        int used = 0;
        // The decoder reads from offset 0 and reports both the value and how many bytes it used.
        // `used` must equal the row's size, which shows decoding stops at the byte whose top bit
        // is clear.
        QCOMPARE(decodeRemainingLength(bytes, 0, &decoded, &used), DecodeStatus::Complete);
        QCOMPARE(decoded, length);
        QCOMPARE(used, bytes.size());
    }

    void remainingLengthBeyondLimit()
    {
        // Encoding a length above the limit returns an empty array rather than five bytes.
        QVERIFY(encodeRemainingLength(kMaxRemainingLength + 1).isEmpty());
        quint32 len = 0;
        int used = 0;
        // Five bytes are Malformed even when the value they carry would be small. The next line
        // shows the same for a fifth byte that would push the value over the limit.
        QCOMPARE(decodeRemainingLength(hex("80 80 80 80 01"), 0, &len, &used), DecodeStatus::Malformed);
        QCOMPARE(decodeRemainingLength(hex("ff ff ff ff 7f"), 0, &len, &used), DecodeStatus::Malformed);
        // The last byte still has its continuation bit set, so more may arrive: this is
        // Incomplete, not Malformed.
        QCOMPARE(decodeRemainingLength(hex("ff ff"), 0, &len, &used), DecodeStatus::Incomplete);
    }

    // Bytes arriving from a broker, and what the reader makes of them.
    void reader_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("packets");
        QTest::addColumn<DecodeStatus>("last");
        QTest::addColumn<int>("maxPacket");
        // Most rows use the reader's default packet limit; the "own limit" rows pass 8.
        const int big = kDefaultMaxPacketSize;
        QTest::newRow("empty") << QByteArray() << 0 << DecodeStatus::Incomplete << big;
        QTest::newRow("connack") << hex("20 02 00 00") << 1 << DecodeStatus::Incomplete << big;
        QTest::newRow("header only") << hex("20") << 0 << DecodeStatus::Incomplete << big;
        QTest::newRow("truncated body") << hex("20 02 00") << 0 << DecodeStatus::Incomplete << big;
        QTest::newRow("truncated length") << hex("30 ff ff") << 0 << DecodeStatus::Incomplete << big;
        QTest::newRow("two joined") << hex("d0 00 d0 00") << 2 << DecodeStatus::Incomplete << big;
        // A whole PINGRESP followed by a PUBLISH whose 5-byte body has only 3 bytes so far: one
        // packet comes out, then Incomplete.
        QTest::newRow("one and a half")
            << hex("d0 00 30 05 00 01 61") << 1 << DecodeStatus::Incomplete << big;
        QTest::newRow("five length bytes") << hex("30 80 80 80 80 01") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("over the limit") << hex("90 ff ff ff 7f") << 0 << DecodeStatus::Malformed << big;
        // Here the header, the length byte and 6 body bytes make 8 bytes, exactly the limit of 8,
        // so the packet is taken. The next row is one byte longer and is refused.
        QTest::newRow("at own limit") << hex("90 06 00 01 00 00 00 00") << 1 << DecodeStatus::Incomplete << 8;
        QTest::newRow("one over own limit")
            << hex("90 07 00 01 00 00 00 00 00") << 0 << DecodeStatus::Malformed << 8;
        QTest::newRow("over own limit")
            << hex("90 0b 00 01 00 00 00 00 00 00 00 00 00") << 0 << DecodeStatus::Malformed << 8;
        // This PUBLISH is over the limit, but its topic length of 0x20 runs past its 11-byte body.
        // It is Malformed rather than handed out cut short.
        QTest::newRow("publish over the limit, topic past its end")
            << hex("30 0b 00 20 61 00 00 00 00 00 00 00 00") << 0 << DecodeStatus::Malformed << 8;
        QTest::newRow("type 0") << hex("00 00") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("type 15") << hex("f0 00") << 0 << DecodeStatus::Malformed << big;
        // The low nibble of the first byte holds flags. CONNACK and PUBACK rows must have them at
        // 0; PUBREL, SUBSCRIBE and UNSUBSCRIBE rows must have them at 0010.
        QTest::newRow("connack with flags") << hex("21 02 00 00") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("pubrel without flags") << hex("60 02 00 01") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("pubrel, subscribe, unsubscribe with their flags")
            << hex("62 02 00 01 82 06 00 01 00 01 61 00 a2 05 00 01 00 01 61") << 3
            << DecodeStatus::Incomplete << big;
        QTest::newRow("subscribe without flags")
            << hex("80 06 00 01 00 01 61 00") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("unsubscribe without flags")
            << hex("a0 05 00 01 00 01 61") << 0 << DecodeStatus::Malformed << big;
        QTest::newRow("puback with flags") << hex("42 02 00 01") << 0 << DecodeStatus::Malformed << big;
        // 0x3b sets DUP, QoS 1 and RETAIN together and is accepted. 0x36 below puts 3 in the two
        // QoS bits and is refused.
        QTest::newRow("publish all flags")
            << hex("3b 05 00 01 61 00 01") << 1 << DecodeStatus::Incomplete << big;
        QTest::newRow("publish qos 3") << hex("36 05 00 01 61 00 01") << 0 << DecodeStatus::Malformed << big;
        // The good PINGRESP is counted before the bad type stops the reader.
        QTest::newRow("good then bad") << hex("d0 00 f0 00 d0 00") << 1 << DecodeStatus::Malformed << big;
    }
    void reader()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, packets);
        QFETCH(DecodeStatus, last);
        QFETCH(int, maxPacket);
        // The reader is built with the row's limit.
        PacketReader r(maxPacket);
        r.append(input);
        Packet p;
        int n = 0;
        DecodeStatus s;
        QString error;
        // Counts Complete results; the loop stops at the first other status, and that status is
        // compared with `last`.
        while ((s = r.next(&p, &error)) == DecodeStatus::Complete)
            ++n;
        QCOMPARE(n, packets);
        QCOMPARE(s, last);
        // The error text is filled in exactly when the status is Malformed.
        QCOMPARE(error.isEmpty(), last != DecodeStatus::Malformed);
        if (last == DecodeStatus::Malformed) {
            // Once broken, more bytes do not bring it back.
            r.append(hex("d0 00"));
            QCOMPARE(r.next(&p), DecodeStatus::Malformed);
        }
    }

    void readerByteByByte()
    {
        // 0x32 is a QoS 1 PUBLISH with a body of 10 bytes: topic length 3, "a/b", packet id 7,
        // then the payload "{}!".
        const QByteArray publish = hex("32 0a 00 03 61 2f 62 00 07 7b 7d 21");
        PacketReader r;
        Packet p;
        // Every strict prefix must be Incomplete, including prefixes that stop inside the length
        // or the body.
        for (int i = 0; i < publish.size() - 1; ++i) {
            r.append(publish.mid(i, 1));
            QCOMPARE(r.next(&p), DecodeStatus::Incomplete);
        }
        r.append(publish.right(1));
        QCOMPARE(r.next(&p), DecodeStatus::Complete);
        QCOMPARE(p.type, PacketType::Publish);
        // Once a packet has been handed out, none of its bytes stay buffered.
        QCOMPARE(r.buffered(), 0);
        Publish pub;
        QVERIFY(parsePublish(p, &pub));
        QCOMPARE(pub.topic, QStringLiteral("a/b"));
        QCOMPARE(pub.qos, quint8(1));
        QCOMPARE(pub.packetId, quint16(7));
        QCOMPARE(pub.payload, QByteArray("{}!"));
    }

    void readerLargePacket()
    {
        // A packet whose length takes three bytes, split unevenly.
        const QByteArray payload(20000, 'x');
        QByteArray body = hex("00 01 74") + payload;
        // The body is 3 + 20000 = 20003 bytes, above 16383, so its length takes three bytes. The
        // first append of 3 bytes therefore stops inside the length itself.
        QByteArray bytes = QByteArray(1, char(0x30)) + encodeRemainingLength(quint32(body.size())) + body;
        PacketReader r;
        Packet p;
        r.append(bytes.left(3));
        QCOMPARE(r.next(&p), DecodeStatus::Incomplete);
        r.append(bytes.mid(3));
        QCOMPARE(r.next(&p), DecodeStatus::Complete);
        Publish pub;
        QVERIFY(parsePublish(p, &pub));
        QCOMPARE(pub.payload.size(), payload.size());
    }

    // A PUBLISH over the limit is handed out cut to what acknowledging it
    // needs; the rest is read past as it arrives, and the stream goes on.
    void readerReadsPastOversizedPublish_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("qos");
        QTest::newRow("all at once") << 4096 << 1;
        QTest::newRow("byte by byte") << 1 << 1;
        QTest::newRow("uneven pieces") << 7 << 1;
        QTest::newRow("qos 0, all at once") << 4096 << 0;
        QTest::newRow("qos 0, byte by byte") << 1 << 0;
    }
    void readerReadsPastOversizedPublish()
    {
        QFETCH(int, chunk);
        QFETCH(int, qos);
        const QByteArray body =
            hex("00 03 61 2f 62") + (qos ? hex("00 09") : QByteArray()) + QByteArray(1000, 'x');
        // The QoS goes into flag bits 1–2, giving 0x30 or 0x32. A small QoS 1 PUBLISH carrying
        // "ok" and a PINGRESP follow, to show the stream goes on afterwards.
        const QByteArray bytes = QByteArray(1, char(0x30 | qos << 1)) +
                                 encodeRemainingLength(quint32(body.size())) + body +
                                 hex("32 07 00 01 63 00 0a 6f 6b") + hex("d0 00");
        // The limit of 64 is far below the 1000-byte payload.
        PacketReader r(64);
        Packet p;
        QList<Packet> got;
        QList<DecodeStatus> kinds;
        for (int i = 0; i < bytes.size(); i += chunk) {
            r.append(bytes.mid(i, chunk));
            DecodeStatus s;
            // Drains every status except Incomplete after each chunk. Oversized counts as a packet
            // handed out, and Malformed must never appear.
            while ((s = r.next(&p)) != DecodeStatus::Incomplete) {
                QVERIFY(s != DecodeStatus::Malformed);
                got << p;
                kinds << s;
            }
            // After every chunk, less than the limit stays buffered: the oversized payload is
            // skipped as it arrives, not held.
            QVERIFY(r.buffered() < 64);
        }
        QCOMPARE(kinds, (QList<DecodeStatus>{DecodeStatus::Oversized, DecodeStatus::Complete,
                                             DecodeStatus::Complete}));
        // The length field keeps the full body size even though the payload was cut away.
        QCOMPARE(got[0].length, quint32(body.size()));
        Publish pub;
        QVERIFY(parsePublish(got[0], &pub));
        QCOMPARE(pub.topic, QStringLiteral("a/b"));
        QCOMPARE(pub.qos, quint8(qos));
        QCOMPARE(pub.packetId, quint16(qos ? 9 : 0));
        QCOMPARE(pub.payload, QByteArray());
        QVERIFY(parsePublish(got[1], &pub));
        QCOMPARE(pub.payload, QByteArray("ok"));
        QCOMPARE(got[2].type, PacketType::Pingresp);
    }

    void parseBodies_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("ok");
        QTest::newRow("connack accepted") << hex("20 02 01 00") << true;
        QTest::newRow("connack short") << hex("20 01 00") << false;
        QTest::newRow("connack long") << hex("20 03 00 00 00") << false;
        QTest::newRow("connack reserved bits") << hex("20 02 02 00") << false;
        QTest::newRow("publish qos0") << hex("30 05 00 01 61 68 69") << true;
        QTest::newRow("publish empty payload") << hex("30 03 00 01 61") << true;
        QTest::newRow("publish topic past end") << hex("30 03 00 05 61") << false;
        QTest::newRow("publish no topic length") << hex("30 01 00") << false;
        QTest::newRow("publish empty topic") << hex("30 02 00 00") << false;
        QTest::newRow("publish wildcard topic") << hex("30 03 00 01 23") << false;
        QTest::newRow("publish single-level wildcard") << hex("30 05 00 03 61 2f 2b") << false;
        QTest::newRow("publish bad utf8") << hex("30 03 00 01 ff") << false;
        QTest::newRow("publish overlong") << hex("30 04 00 02 c0 af") << false;
        QTest::newRow("publish surrogate") << hex("30 05 00 03 ed a0 80") << false;
        QTest::newRow("publish past U+10FFFF") << hex("30 06 00 04 f4 90 80 80") << false;
        QTest::newRow("publish cut in a character") << hex("30 04 00 02 e2 82") << false;
        QTest::newRow("publish nul in topic") << hex("30 04 00 02 61 00") << false;
        QTest::newRow("publish leading byte order mark") << hex("30 06 00 04 ef bb bf 61") << true;
        QTest::newRow("publish qos1 no id") << hex("32 04 00 01 61 00") << false;
        QTest::newRow("publish qos1 id 0") << hex("32 05 00 01 61 00 00") << false;
        QTest::newRow("suback granted") << hex("90 03 00 01 01") << true;
        QTest::newRow("suback failure") << hex("90 03 00 01 80") << true;
        QTest::newRow("suback no codes") << hex("90 02 00 01") << false;
        QTest::newRow("suback bad code") << hex("90 03 00 01 05") << false;
        QTest::newRow("suback code 2") << hex("90 03 00 01 02") << true;
        QTest::newRow("suback code 3") << hex("90 03 00 01 03") << false;
        QTest::newRow("suback code 81") << hex("90 03 00 01 81") << false;
        QTest::newRow("unsuback") << hex("b0 02 00 01") << true;
        QTest::newRow("unsuback short") << hex("b0 01 00") << false;
        QTest::newRow("unsuback long") << hex("b0 03 00 01 00") << false;
        QTest::newRow("pingresp") << hex("d0 00") << true;
        QTest::newRow("pingresp with body") << hex("d0 01 00") << false;
    }
    void parseBodies()
    {
        QFETCH(QByteArray, packet);
        QFETCH(bool, ok);
        // Framing has already succeeded here, so `result` reflects only the body parser.
        const Packet p = packetOf(packet);
        QString error;
        bool result = false;
        // Dispatches on the framed type. An UNSUBACK body is just a packet id, read by parseAck;
        // the only other type in the rows, PINGRESP, goes to parseEmpty.
        switch (p.type) {
        case PacketType::Connack: {
            Connack c;
            result = parseConnack(p, &c, &error);
            break;
        }
        case PacketType::Publish: {
            Publish pub;
            result = parsePublish(p, &pub, &error);
            break;
        }
        case PacketType::Suback: {
            Suback s;
            result = parseSuback(p, &s, &error);
            break;
        }
        case PacketType::Unsuback: {
            quint16 id = 0;
            result = parseAck(p, &id, &error);
            break;
        }
        default:
            result = parseEmpty(p, &error);
        }
        QCOMPARE(result, ok);
        // Error text must be set exactly when parsing fails.
        QCOMPARE(error.isEmpty(), ok);
    }

    // A topic arrives with every character it was sent with: a leading U+FEFF
    // is a character like any other, never skipped.
    void publishTopicAsSent_data()
    {
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QString>("expected");
        QTest::newRow("leading mark") << hex("ef bb bf 61 2f 62") << QStringLiteral("\uFEFFa/b");
        QTest::newRow("two leading marks") << hex("ef bb bf ef bb bf 61") << QStringLiteral("\uFEFF\uFEFFa");
        QTest::newRow("only a mark") << hex("ef bb bf") << QStringLiteral("\uFEFF");
        QTest::newRow("mark inside") << hex("61 ef bb bf") << QStringLiteral("a\uFEFF");
        QTest::newRow("noncharacter") << hex("ef bf bf") << QStringLiteral("\uFFFF");
        QTest::newRow("four bytes") << hex("f4 8f bf bf") << QStringLiteral("\U0010FFFF");
    }
    void publishTopicAsSent()
    {
        QFETCH(QByteArray, topic);
        QFETCH(QString, expected);
        const QByteArray body =
            QByteArray(1, char(topic.size() >> 8)) + char(topic.size()) + topic + hex("00 05") + "hi";
        const Packet p = packetOf(hex("32") + encodeRemainingLength(quint32(body.size())) + body);
        Publish pub;
        QString error;
        QVERIFY2(parsePublish(p, &pub, &error), qPrintable(error));
        QCOMPARE(pub.topic, expected);
        // Encoding the parsed topic back to UTF-8 gives the original bytes, so no character was
        // dropped or replaced.
        QCOMPARE(pub.topic.toUtf8(), topic);
        QCOMPARE(pub.packetId, quint16(5));
        QCOMPARE(pub.payload, QByteArray("hi"));
    }

    // Each body parser takes only its own packet type.
    void parsersCheckTheType()
    {
        // Other packets whose bodies the parser would read.
        Connack connack;
        // 0xb0 is an UNSUBACK whose two bytes would also fit a CONNACK body. The parser must
        // refuse it because of the type alone.
        QVERIFY(!parseConnack(packetOf(hex("b0 02 00 00")), &connack));
        Suback suback;
        QVERIFY(!parseSuback(packetOf(hex("b0 03 00 01 01")), &suback));
        Publish publish;
        // These SUBACK bytes would read as a PUBLISH with topic "a" and id 1.
        QVERIFY(!parsePublish(packetOf(hex("90 05 00 01 61 00 01")), &publish));
    }

    void encoders_data()
    {
        QTest::addColumn<QByteArray>("actual");
        QTest::addColumn<QByteArray>("expected");
        ConnectOptions o;
        o.clientId = "c";
        o.username = "u";
        o.password = "p";
        o.keepAliveSeconds = 45;
        o.cleanSession = false;
        QTest::newRow("connect with login")
            << encodeConnect(o) << hex("10 13 00 04 4d 51 54 54 04 c0 00 2d 00 01 63 00 01 75 00 01 70");
        ConnectOptions anon;
        anon.clientId = "c";
        anon.password = "ignored without a user";
        QTest::newRow("connect anonymous clean")
            << encodeConnect(anon) << hex("10 0d 00 04 4d 51 54 54 04 02 00 00 00 01 63");
        QTest::newRow("subscribe") << encodeSubscribe(1, "a/b", 1) << hex("82 08 00 01 00 03 61 2f 62 01");
        // Packet id 258 is written big-endian as 01 02.
        QTest::newRow("unsubscribe") << encodeUnsubscribe(258, "a") << hex("a2 05 01 02 00 01 61");
        QTest::newRow("puback") << encodePuback(7) << hex("40 02 00 07");
        QTest::newRow("pingreq") << encodePingreq() << hex("c0 00");
        QTest::newRow("disconnect") << encodeDisconnect() << hex("e0 00");
        const QString marked = QStringLiteral("\uFEFFa");
        QTest::newRow("subscribe leading mark")
            << encodeSubscribe(1, marked, 1) << hex("82 09 00 01 00 04 ef bb bf 61 01");
        QTest::newRow("unsubscribe leading mark")
            << encodeUnsubscribe(1, marked) << hex("a2 08 00 01 00 04 ef bb bf 61");
        // Each of these invalid inputs makes the encoder return an empty array instead of a
        // packet: an empty topic, U+0000 in a topic, packet id 0, QoS 3, or a 70000-character
        // client id longer than a two-byte length can carry.
        QTest::newRow("subscribe empty topic") << encodeSubscribe(1, "", 1) << QByteArray();
        QTest::newRow("unsubscribe empty topic") << encodeUnsubscribe(1, "") << QByteArray();
        QTest::newRow("unsubscribe id 0") << encodeUnsubscribe(0, "a") << QByteArray();
        QTest::newRow("subscribe U+0000")
            << encodeSubscribe(1, QString::fromUtf16(u"a\u0000b", 3), 1) << QByteArray();
        QTest::newRow("unsubscribe U+0000")
            << encodeUnsubscribe(1, QString::fromUtf16(u"a\u0000b", 3)) << QByteArray();
        QTest::newRow("subscribe id 0") << encodeSubscribe(0, "a", 1) << QByteArray();
        QTest::newRow("subscribe qos 3") << encodeSubscribe(1, "a", 3) << QByteArray();
        ConnectOptions huge;
        huge.clientId = QString(70000, 'x');
        QTest::newRow("connect id too long") << encodeConnect(huge) << QByteArray();
    }
    void encoders()
    {
        QFETCH(QByteArray, actual);
        QFETCH(QByteArray, expected);
        // Comparing spaced hex text makes a failing row print readable bytes.
        QCOMPARE(actual.toHex(' '), expected.toHex(' '));
    }
};

// Runs the tests without a GUI application; the .moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestMqttPacket)
#include "test_mqttpacket.moc"
