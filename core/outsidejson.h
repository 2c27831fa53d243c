#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The one reader of JSON that comes from outside the program: pages, the
// movie, the backend, the broker and files other processes can write. Qt's
// own reader keeps the first value of a repeated key alive for good when that
// value is an object or an array, so a page could grow the program without
// bound; this one keeps only the last value of a repeated key, as Qt's
// objects do, and holds nothing it replaced.
namespace kelm {
namespace outsidejson {

// Qt's own reader refuses the 1025th level; so does this one.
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
