/*
 * Reads and writes the XML of Flash ExternalInterface invoke requests. parseInvokeXml walks a
 * request with a streaming reader. It takes the function name from the invoke element and the
 * gathered text of each outermost string element as an argument, while bounding size and nesting
 * and refusing any DTD. Both buildInvokeXml overloads go through buildRequest, which wraps the
 * argument elements in invoke and arguments elements and asks for an XML return type.
 * writeXmlValue maps each JSON type to its value element and recurses through writeProperty for
 * arrays and objects.
 */
#include "core/externalinterface.h"

#include "platform/flashplayer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace kelm {

namespace fx = flashplayer::xml;

bool parseInvokeXml(const QString& xml, ExternalInterfaceCall* out)
{
    if (xml.isEmpty())
        return false;
    ExternalInterfaceCall local;
    // Parsing into a local when out is null lets one path serve both checking and parsing. Name
    // and args are cleared before the size check, so a rejected request never leaves earlier
    // results behind.
    ExternalInterfaceCall& call = out ? *out : local;
    call.name.clear();
    call.args.clear();
    if (xml.size() > kMaxInvokeXmlChars)
        return false;

    QXmlStreamReader reader(xml);
    bool sawInvoke = false;
    int depth = 0;
    // Depth of the `string` element whose text is being gathered (0: none). Its
    // text includes that of nested elements, and a nested `string` is not an
    // argument of its own.
    int stringDepth = 0;
    QString text;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // depth counts every open element, including those inside a string, so the limit
            // bounds nesting anywhere in the request.
            if (++depth > kMaxInvokeXmlDepth)
                return false;
            // Inside a string's text no element starts a new name or argument.
            if (stringDepth != 0)
                break;
            if (reader.name() == QLatin1String(fx::kInvoke)) {
                sawInvoke = true;
                call.name = reader.attributes().value(QLatin1String(fx::kName)).toString();
            } else if (reader.name() == QLatin1String(fx::kString)) {
                stringDepth = depth;
                text.clear();
            }
            break;
        case QXmlStreamReader::EndElement:
            // Only the end tag at the depth where the string began closes the argument. For a
            // string at depth 3 holding an element at depth 4, that element's end leaves
            // stringDepth alone, and the string's own end appends the text.
            if (depth == stringDepth) {
                call.args.append(text);
                stringDepth = 0;
            }
            --depth;
            break;
        case QXmlStreamReader::Characters:
            if (stringDepth != 0)
                text += reader.text();
            break;
        case QXmlStreamReader::DTD:
            // A request never has one; its entity declarations could expand
            // a small text into a huge one.
            return false;
        default:
            break;
        }
    }
    // A reader error, a missing invoke element or an empty name attribute rejects the request,
    // even if call already holds some arguments.
    return !reader.hasError() && sawInvoke && !call.name.isEmpty();
}

namespace {

template <typename WriteArgs> QString buildRequest(const QString& name, WriteArgs writeArgs)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(false);
    writer.writeStartElement(QLatin1String(fx::kInvoke));
    writer.writeAttribute(QLatin1String(fx::kName), name);
    writer.writeAttribute(QLatin1String(fx::kReturnType), QLatin1String(fx::kReturnTypeXml));
    writer.writeStartElement(QLatin1String(fx::kArguments));
    // writeArgs writes into the open arguments element; the two end calls then close arguments and
    // invoke, in that order.
    writeArgs(writer);
    writer.writeEndElement();
    writer.writeEndElement();
    return xml;
}

void writeProperty(QXmlStreamWriter& writer, const QString& id, const QJsonValue& value)
{
    writer.writeStartElement(QLatin1String(fx::kProperty));
    writer.writeAttribute(QLatin1String(fx::kId), id);
    writeXmlValue(writer, value);
    writer.writeEndElement();
}

// Closed at once, so a value written alone to a fresh writer is complete text.
void writeEmpty(QXmlStreamWriter& writer, const char* name)
{
    writer.writeStartElement(QLatin1String(name));
    writer.writeEndElement();
}

} // namespace

QString buildInvokeXml(const QString& name, const QStringList& args)
{
    return buildRequest(name, [&args](QXmlStreamWriter& writer) {
        for (const QString& arg : args)
            writer.writeTextElement(QLatin1String(fx::kString), arg);
    });
}

QString buildInvokeXml(const QString& name, const QList<QJsonValue>& args)
{
    return buildRequest(name, [&args](QXmlStreamWriter& writer) {
        for (const QJsonValue& arg : args)
            writeXmlValue(writer, arg);
    });
}

void writeXmlValue(QXmlStreamWriter& writer, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        writeEmpty(writer, fx::kNull);
        break;
    case QJsonValue::Bool:
        writeEmpty(writer, value.toBool() ? fx::kTrue : fx::kFalse);
        break;
    case QJsonValue::Double:
        // Seventeen significant digits make the text read back as the same double.
        writer.writeTextElement(QLatin1String(fx::kNumber), QString::number(value.toDouble(), 'g', 17));
        break;
    case QJsonValue::String:
        writer.writeTextElement(QLatin1String(fx::kString), value.toString());
        break;
    case QJsonValue::Array: {
        writer.writeStartElement(QLatin1String(fx::kArray));
        const QJsonArray array = value.toArray();
        // Array entries become property elements whose id is the index as text, so ["a", true]
        // gives ids "0" and "1".
        for (int i = 0; i < array.size(); ++i)
            writeProperty(writer, QString::number(i), array.at(i));
        writer.writeEndElement();
        break;
    }
    case QJsonValue::Object: {
        writer.writeStartElement(QLatin1String(fx::kObject));
        const QJsonObject object = value.toObject();
        // Members are written in the object's iteration order, which QJsonObject keeps sorted by
        // key.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            writeProperty(writer, it.key(), it.value());
        writer.writeEndElement();
        break;
    }
    }
}

} // namespace kelm
