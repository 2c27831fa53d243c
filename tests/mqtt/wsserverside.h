// The server's side of a WebSocket, written out by hand for tests whose
// servers answer and read what Qt's own server never would.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>

namespace wsserverside {

// `answer` with "%ACCEPT%" replaced by the proof of the key in `input`, the
// client's request as read so far.
inline QByteArray answerTo(const QByteArray& input, QByteArray answer)
{
    const QByteArray request = input.left(input.indexOf("\r\n\r\n"));
    QByteArray key;
    for (const QByteArray& line : request.split('\n')) {
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(18).trimmed();
    }
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    return answer.replace("%ACCEPT%", accept);
}

// The client's whole frames after its request in `input`: opcode and
// unmasked payload; a frame sent without a mask is left out.
inline QList<QPair<int, QByteArray>> clientFrames(const QByteArray& input)
{
    QList<QPair<int, QByteArray>> out;
    const QByteArray data = input.mid(input.indexOf("\r\n\r\n") + 4);
    int pos = 0;
    while (pos + 2 <= data.size()) {
        const int opcode = quint8(data[pos]) & 0x0f;
        const bool masked = quint8(data[pos + 1]) & 0x80;
        qint64 length = quint8(data[pos + 1]) & 0x7f;
        pos += 2;
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (pos + extra > data.size())
            break;
        if (extra) {
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = (length << 8) | quint8(data[pos + i]);
            pos += extra;
        }
        const QByteArray key = masked ? data.mid(pos, 4) : QByteArray();
        pos += masked ? 4 : 0;
        if (pos + length > data.size())
            break;
        QByteArray payload = data.mid(pos, int(length));
        pos += int(length);
        if (!masked)
            continue;
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ key[i % 4]);
        out.append({opcode, payload});
    }
    return out;
}

} // namespace wsserverside
