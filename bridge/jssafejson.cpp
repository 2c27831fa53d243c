/*
 * Serializes Qt JSON values as compact text written straight into a QString, in one of two forms:
 * plain JSON, or a script object literal that writes any "__proto__" key computed. appendValue
 * dispatches on the value's type and recurses through appendObject and arrays, while appendString
 * and appendNumber write the leaves. The three public functions only pick the form and whether a
 * fresh string is started.
 */
#include "bridge/jssafejson.h"

#include <QJsonArray>
#include <QLocale>

#include <cmath>

namespace kelm {

namespace {

// JSON text, or a script literal that keeps every key its own.
enum class Form { Json, Literal };

// Written straight into UTF-16, as the page takes it: Qt's writer goes through
// a document and UTF-8 and costs several times as much per answer.

void appendHex4(QString& out, ushort u)
{
    static const char digits[] = "0123456789abcdef";
    out += QLatin1String("\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QLatin1Char(digits[(u >> shift) & 0xf]);
}

// Escapes as Qt's writer does (a lone surrogate as \uXXXX), and the two line
// separators besides.
void appendString(QString& out, const QString& s)
{
    out += QLatin1Char('"');
    const int n = s.size();
    const QChar* c = s.constData();
    for (int i = 0; i < n; ++i) {
        const ushort u = c[i].unicode();
        if (u >= 0x20 && u != '"' && u != '\\' && u != 0x2028 && u != 0x2029 && !QChar::isSurrogate(u)) {
            out += c[i];
            continue;
        }
        switch (u) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case 0x8:
            out += QLatin1String("\\b");
            break;
        case 0xc:
            out += QLatin1String("\\f");
            break;
        case 0xa:
            out += QLatin1String("\\n");
            break;
        case 0xd:
            out += QLatin1String("\\r");
            break;
        case 0x9:
            out += QLatin1String("\\t");
            break;
        default:
            if (QChar::isHighSurrogate(u) && i + 1 < n && c[i + 1].isLowSurrogate()) {
                out += c[i];
                out += c[++i];
            } else {
                appendHex4(out, u);
            }
        }
    }
    out += QLatin1Char('"');
}

void appendValue(QString& out, const QJsonValue& value, Form form);

void appendObject(QString& out, const QJsonObject& object, Form form)
{
    out += QLatin1Char('{');
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it != object.constBegin())
            out += QLatin1Char(',');
        // Only the literal form rewrites this key. JSON text keeps "__proto__" plain because
        // JSON.parse already reads it as an own key.
        if (form == Form::Literal && it.key() == QLatin1String("__proto__"))
            out += QLatin1String("[\"__proto__\"]");
        else
            appendString(out, it.key());
        out += QLatin1Char(':');
        appendValue(out, it.value(), form);
    }
    out += QLatin1Char('}');
}

void appendNumber(QString& out, double d)
{
    // JSON has no NaN or Infinity, so they are written as null.
    if (!qIsFinite(d)) {
        out += QLatin1String("null");
        return;
    }
    // Whole numbers that fit 64 bits in full digits, others in the shortest form.
    const bool whole = std::trunc(d) == d && std::abs(d) < 18446744073709551616.0;
    // For example, 3.0 is whole and written "3", and 1e15 is written "1000000000000000". 0.5 takes
    // 'g' and gives "0.5", and 1e20, past 2^64, also takes 'g' and is written with an exponent.
    out += QString::number(d, whole ? 'f' : 'g', QLocale::FloatingPointShortest);
}

void appendValue(QString& out, const QJsonValue& value, Form form)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out += QLatin1Char('[');
        for (int i = 0; i < array.size(); ++i) {
            if (i)
                out += QLatin1Char(',');
            appendValue(out, array.at(i), form);
        }
        out += QLatin1Char(']');
        break;
    }
    case QJsonValue::Object:
        appendObject(out, value.toObject(), form);
        break;
    // Undefined is written as null as well, so no member or array element is dropped from the
    // text.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += QLatin1String("null");
        break;
    }
}

QString objectText(const QJsonObject& object, Form form)
{
    QString text;
    text.reserve(64);
    appendObject(text, object, form);
    return text;
}

} // namespace

QString toJsSafeJson(const QJsonObject& object)
{
    return objectText(object, Form::Json);
}

void appendJsSafeJson(QString& out, const QJsonValue& value)
{
    appendValue(out, value, Form::Json);
}

QString toJsObjectLiteral(const QJsonObject& object)
{
    return objectText(object, Form::Literal);
}

} // namespace kelm
