#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kelm {

// Compact JSON text safe to splice into script source: U+2028 and U+2029,
// valid inside JSON strings but line ends to older script engines, are written
// as their six-character escapes.
QString toJsSafeJson(const QJsonObject& object);

// The same text as UTF-8, for callers that gather many answers before one
// conversion.
QByteArray toJsSafeJsonUtf8(const QJsonObject& object);

} // namespace kelm
