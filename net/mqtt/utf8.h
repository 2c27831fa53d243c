#pragma once

#include <QByteArray>
#include <QString>

namespace kelm::mqtt {

// True when `bytes` are well-formed UTF-8: no overlong form, no surrogate,
// nothing past U+10FFFF, no character cut short. `text`, when given, gets
// every character, a leading U+FEFF included: a peer's string arrives as sent.
bool decodeUtf8(const QByteArray& bytes, QString* text = nullptr);

} // namespace kelm::mqtt
