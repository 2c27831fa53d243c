#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

class QXmlStreamWriter;

namespace kelm {

// A movie's call as the Flash control reports it: the function name and the
// text of every `string` element, in document order.
struct ExternalInterfaceCall
{
    QString name;
    QStringList args;
};

// Requests come from the movie; these bound what the reader accepts.
constexpr int kMaxInvokeXmlChars = 4 * 1024 * 1024;
constexpr int kMaxInvokeXmlDepth = 64;

// True for a well-formed invoke request with a non-empty function name.
bool parseInvokeXml(const QString& xml, ExternalInterfaceCall* out);

// An invoke request with one `string` element per argument.
QString buildInvokeXml(const QString& name, const QStringList& args);
// An invoke request with one typed value element per argument.
QString buildInvokeXml(const QString& name, const QList<QJsonValue>& args);

// One value element at the writer's position.
void writeXmlValue(QXmlStreamWriter& writer, const QJsonValue& value);

} // namespace kelm
