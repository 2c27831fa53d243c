// libFuzzer run of the outside-JSON reader against Qt's own reader. A strict
// reader of the JSON grammar, written here, says whether the input is JSON
// and writes it again without the earlier members of each repeated key,
// with each byte order mark inside a string as an escape, which Qt's reader
// keeps where it drops a raw one, and with each key as escapes of its UTF-16
// units, which Qt's reader orders and tells apart by those units alone: our
// reader refuses what is not JSON, and reads what Qt reads from that second
// text, numbers held as the same type with the same value, refusing what Qt
// refuses. Leaks are looked for around our reader only; Qt's reader runs
// with leak detection off.
#include "core/outsidejson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <sanitizer/lsan_interface.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

QJsonDocument qtRead(const QByteArray& text, QJsonParseError* error = nullptr)
{
    __lsan::ScopedDisabler qtMayLeak;
    return QJsonDocument::fromJson(text, error);
}

// The grammar of RFC 8259, with the depth bound Qt's reader has and a byte
// order mark allowed before the text.
class StrictJson
{
public:
    explicit StrictJson(const QByteArray& text) : m_text(text) {}

    // Whether the text is JSON with an object or array at the top; if so,
    // *unrepeated holds it without the earlier members of repeated keys.
    bool rewrite(QByteArray* unrepeated)
    {
        if (m_text.startsWith("\xEF\xBB\xBF"))
            m_at = 3;
        space();
        if (peek() != '{' && peek() != '[')
            return false;
        QByteArray out = m_text.left(m_at);
        if (!value(&out, 0))
            return false;
        space();
        if (m_at != m_text.size())
            return false;
        *unrepeated = out + m_text.mid(m_at);
        return true;
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    void space()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
            ++m_at;
    }

    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_at;
        return true;
    }

    // Writes the value as read, without the space around it.
    bool value(QByteArray* out, int depth)
    {
        if (peek() == '{')
            return object(out, depth + 1);
        if (peek() == '[')
            return array(out, depth + 1);
        if (peek() == '"')
            return quoted(out);
        const int start = m_at;
        bool ok = false;
        if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
            ok = number();
        else
            ok = literal("true") || literal("false") || literal("null");
        out->append(m_text.mid(start, m_at - start));
        return ok;
    }

    bool literal(const char* word)
    {
        if (!m_text.mid(m_at).startsWith(word))
            return false;
        m_at += int(qstrlen(word));
        return true;
    }

    bool digits()
    {
        const int start = m_at;
        while (peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number()
    {
        take('-');
        if (!take('0') && !digits())
            return false;
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    bool hex4()
    {
        for (int i = 0; i < 4; ++i) {
            if (!isxdigit(static_cast<unsigned char>(peek())))
                return false;
            ++m_at;
        }
        return true;
    }

    // One character of UTF-8 as RFC 3629 has it: shortest form, no
    // surrogates, nothing past U+10FFFF.
    bool utf8()
    {
        const auto byte = [this](int i) {
            return m_at + i < m_text.size() ? static_cast<unsigned char>(m_text[m_at + i]) : 0u;
        };
        const unsigned b0 = byte(0);
        int length = 0;
        unsigned low = 0x80, high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            low = b0 == 0xE0 ? 0xA0 : 0x80;
            high = b0 == 0xED ? 0x9F : 0xBF;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            low = b0 == 0xF0 ? 0x90 : 0x80;
            high = b0 == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (byte(1) < low || byte(1) > high)
            return false;
        for (int i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF)
                return false;
        }
        m_at += length;
        return true;
    }

    // Writes the string as read, each byte order mark in it as an escape.
    bool quoted(QByteArray* out)
    {
        const int start = m_at;
        const bool ok = string();
        out->append(m_text.mid(start, m_at - start).replace("\xEF\xBB\xBF", "\\ufeff"));
        return ok;
    }

    bool string()
    {
        if (!take('"'))
            return false;
        while (!take('"')) {
            const auto c = static_cast<unsigned char>(peek());
            if (m_at >= m_text.size() || c < 0x20)
                return false;
            if (take('\\')) {
                if (take('u')) {
                    if (!hex4())
                        return false;
                } else if (!QByteArray("\"\\/bfnrt").contains(peek()) || !take(peek())) {
                    return false;
                }
            } else if (c < 0x80) {
                ++m_at;
            } else if (!utf8()) {
                return false;
            }
        }
        return true;
    }

    // A key as Qt reads it, without dropping a leading byte order mark.
    static QString keyOf(const QByteArray& quoted)
    {
        return qtRead("[\"_" + quoted.mid(1) + "]").array().at(0).toString().mid(1);
    }

    // The string quoted, each UTF-16 unit as an escape.
    static QByteArray escaped(const QString& s)
    {
        QByteArray out = "\"";
        for (const QChar c : s)
            out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
        return out + '"';
    }

    bool array(QByteArray* out, int depth)
    {
        if (depth > kelm::outsidejson::kMaxDepth)
            return false;
        ++m_at;
        out->append('[');
        space();
        if (take(']'))
            return out->append(']'), true;
        for (;;) {
            space();
            if (!value(out, depth))
                return false;
            space();
            if (take(']'))
                return out->append(']'), true;
            if (!take(','))
                return false;
            out->append(',');
        }
    }

    bool object(QByteArray* out, int depth)
    {
        if (depth > kelm::outsidejson::kMaxDepth)
            return false;
        ++m_at;
        struct Member
        {
            QString key;
            QByteArray text;
        };
        std::vector<Member> members;
        space();
        if (!take('}')) {
            for (;;) {
                space();
                Member m;
                QByteArray quotedKey;
                if (!quoted(&quotedKey))
                    return false;
                m.key = keyOf(quotedKey);
                m.text = escaped(m.key) + ':';
                space();
                if (!take(':'))
                    return false;
                space();
                if (!value(&m.text, depth))
                    return false;
                members.push_back(m);
                space();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        QByteArray written;
        for (size_t i = 0; i < members.size(); ++i) {
            bool repeated = false;
            for (size_t j = i + 1; j < members.size() && !repeated; ++j)
                repeated = members[j].key == members[i].key;
            if (!repeated)
                written += (written.isEmpty() ? "" : ",") + members[i].text;
        }
        out->append('{').append(written).append('}');
        return true;
    }

    const QByteArray m_text;
    int m_at = 0;
};

// Whether our number is held as Qt's is, a whole 64-bit integer or a double,
// with the same value.
bool sameNumber(const QJsonValue& ours, const QJsonValue& qt)
{
    const QVariant a = ours.toVariant();
    const QVariant b = qt.toVariant();
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::LongLong)
        return a.toLongLong() == b.toLongLong();
    return a.toDouble() == b.toDouble() && std::signbit(a.toDouble()) == std::signbit(b.toDouble());
}

// Whether our value is the one Qt's reader gives, with the keys of each
// object in the same order.
bool same(const QJsonValue& ours, const QJsonValue& qt)
{
    if (ours.type() != qt.type())
        return false;
    if (ours.isDouble())
        return sameNumber(ours, qt) && ours == qt;
    if (ours.isArray()) {
        const QJsonArray a = ours.toArray();
        const QJsonArray b = qt.toArray();
        if (a.size() != b.size())
            return false;
        for (int i = 0; i < a.size(); ++i) {
            if (!same(a.at(i), b.at(i)))
                return false;
        }
        return true;
    }
    if (ours.isObject()) {
        const QJsonObject a = ours.toObject();
        const QJsonObject b = qt.toObject();
        if (a.keys() != b.keys())
            return false;
        for (auto it = b.begin(); it != b.end(); ++it) {
            if (!a.contains(it.key()) || !same(a.value(it.key()), it.value()))
                return false;
        }
        return true;
    }
    return ours == qt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    QString error;
    const QJsonDocument ours = kelm::outsidejson::read(text, &error);
    check(ours.isNull() != error.isEmpty());
    bool isObject = !ours.isObject();
    check(kelm::outsidejson::readObject(text, &isObject) == ours.object() && isObject == ours.isObject());
    QByteArray unrepeated;
    if (!StrictJson(text).rewrite(&unrepeated)) {
        check(ours.isNull());
        return 0;
    }
    QJsonParseError qtError{};
    const QJsonDocument qt = qtRead(unrepeated, &qtError);
    // An earlier value of a repeated key is never built: whatever its
    // numbers, ours refuses the text just where Qt's reader refuses the rest.
    check(ours.isNull() == (qtError.error != QJsonParseError::NoError));
    if (ours.isNull())
        return 0;
    check(same(ours.isObject() ? QJsonValue(ours.object()) : QJsonValue(ours.array()),
               qt.isObject() ? QJsonValue(qt.object()) : QJsonValue(qt.array())));
    return 0;
}
