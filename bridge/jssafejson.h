#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kelm {

// Compact JSON text safe to splice into script source: U+2028 and U+2029,
// valid inside JSON strings but line ends to older script engines, are written
// as their six-character escapes. Otherwise the text is Qt's compact JSON.
QString toJsSafeJson(const QJsonObject& object);

// The same text, appended to `out`, for any value.
void appendJsSafeJson(QString& out, const QJsonValue& value);

// The object as a script literal, for native code to hand a page or the
// movie: the same text, except that a "__proto__" key, nested ones too, is
// written computed (["__proto__"]). Plainly written it would set the new
// object's prototype; computed it is an own key, as JSON.parse reads it.
QString toJsObjectLiteral(const QJsonObject& object);

} // namespace kelm
