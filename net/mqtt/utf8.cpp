#include "net/mqtt/utf8.h"

#include <QTextCodec>

namespace kelm::mqtt {

bool decodeUtf8(const QByteArray& bytes, QString* text)
{
    // Without IgnoreHeader the codec would take a leading U+FEFF for a byte
    // order mark and drop it, as QString::fromUtf8 does.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString decoded = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return false;
    if (text)
        *text = decoded;
    return true;
}

} // namespace kelm::mqtt
