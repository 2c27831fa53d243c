#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The one reader of JSON that comes from outside the program: pages, the
// movie, the backend, the broker and files other processes can write. Qt's
// own reader keeps one value of a repeated key (the last in a small object,
// often the first in a larger one) and holds the other alive for good when
// it is an object or an array, so a page could grow the program without
// bound. This one keeps the last value of a repeated key and never builds
// the earlier ones. Otherwise it reads what Qt's reader reads, integers past
// 64 bits and escaped lone surrogates included, and refuses what JSON
// forbids even where Qt's reader takes it (bad escapes, raw control
// characters in strings, "1." or ".5"). Each value is the one Qt's reader
// makes of the same member text, so a number is the same on every path: an
// integer that fits in 64 bits stays whole (toVariant() gives a qlonglong).
// A string keeps the byte order marks it starts with, which Qt's reader
// drops. Keys are told apart by their UTF-16 units: an escaped lone
// surrogate and U+FFFD are two keys, which Qt's reader takes for one. An
// earlier value of a repeated key is held to JSON's grammar and the depth
// bound alone, whatever the size of its numbers.
namespace kelm {
namespace outsidejson {

// A text nested this deep is read whatever its innermost value; the next
// level of any kind is refused, as Qt's own reader refuses it.
constexpr int kMaxDepth = 1024;

// The document held by the text: an object or an array, as Qt's reader
// accepts (a lone value is refused). A null document when the text is not
// JSON, with the reason in `error`. Size bounds are the callers': every
// caller caps what it reads before it gets here.
QJsonDocument read(const QByteArray& json, QString* error = nullptr);

// The object held by the text; empty, with *ok false, for anything else.
QJsonObject readObject(const QByteArray& json, bool* ok = nullptr);

// The value as a copy that shares nothing with a larger parsed text: a
// string taken from an object keeps the whole object's storage alive, which
// a value kept for long (the store) must not do.
QJsonValue ownedCopy(const QJsonValue& value);

} // namespace outsidejson
} // namespace kelm
