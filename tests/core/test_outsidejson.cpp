#include "../support/heapuse.h"
#include "core/outsidejson.h"

#include <QtTest>

#include <algorithm>

namespace {

QByteArray nested(int depth)
{
    return QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
}

// `levels` openings around the innermost text, each closed after it.
QByteArray nestedAround(int levels, const QByteArray& open, const QByteArray& close,
                        const QByteArray& innermost)
{
    return open.repeated(levels) + innermost + close.repeated(levels);
}

// An earlier value of a repeated key, in each of the places it can sit,
// nested so that its innermost level is `levels` from the root; with what
// is read of the text when that depth is allowed.
struct EarlierValueNesting
{
    const char* shape;
    QByteArray text;
    const char* read;
};

QList<EarlierValueNesting> nestedInAnEarlierValue(int levels)
{
    const int inside = levels - 1;
    const int pairs = (kelm::outsidejson::kMaxDepth - 2) / 2;
    return {
        {"arrays", "{\"a\":" + nested(inside) + ",\"a\":1}", R"({"a":1})"},
        {"arrays around 1", "{\"a\":" + nestedAround(inside, "[", "]", "1") + ",\"a\":1}", R"({"a":1})"},
        {"objects", "{\"a\":" + nestedAround(inside - 1, "{\"b\":", "}", "{}") + ",\"a\":1}", R"({"a":1})"},
        {"mixed", "{\"a\":" + nestedAround(pairs, "[{\"b\":", "}]", nested(inside - 2 * pairs)) + ",\"a\":1}",
         R"({"a":1})"},
        {"members after it", "{\"a\":" + nested(inside) + ",\"b\":[],\"a\":1,\"c\":2}",
         R"({"a":1,"b":[],"c":2})"},
        {"in an array", "[{\"a\":" + nested(inside - 1) + ",\"a\":1}]", R"([{"a":1}])"},
        {"in an object", "{\"o\":{\"a\":" + nested(inside - 1) + ",\"a\":1}}", R"({"o":{"a":1}})"},
    };
}

// An object of `members` members: "k0", "k1"... and, at `first` and at
// `second`, `key` with 1e-400 and then 1. Qt's reader refuses the text
// where it would read both values.
QByteArray repeatingAt(int members, int first, int second, const QByteArray& key)
{
    QByteArray text = "{";
    for (int i = 0; i < members; ++i) {
        text += i ? "," : "";
        if (i == first || i == second)
            text += '"' + key + "\":" + (i == first ? "1e-400" : "1");
        else
            text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
    }
    return text + '}';
}

// `keys` keys besides "dup", which comes first with 1 and again last with 2.
QByteArray largeObjectRepeating(int keys)
{
    QByteArray text = "{\"dup\":1";
    for (int i = 0; i < keys; ++i)
        text += ",\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return text + ",\"dup\":2}";
}

QString largeObjectRead(int keys)
{
    QJsonObject o{{"dup", 2}};
    for (int i = 0; i < keys; ++i)
        o.insert("k" + QString::number(i), i);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonDocument& doc)
{
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// Whether a lookup of each key listed in the value's objects, at any depth,
// finds the value listed beside it; if not, *unfound names the key.
bool everyKeyFound(const QJsonValue& value, QString* unfound)
{
    if (value.isArray()) {
        const QJsonArray items = value.toArray();
        return std::all_of(items.begin(), items.end(),
                           [unfound](const QJsonValue& v) { return everyKeyFound(v, unfound); });
    }
    const QJsonObject o = value.toObject();
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (!o.contains(it.key()) || o.value(it.key()) != it.value()) {
            *unfound = it.key();
            return false;
        }
        if (!everyKeyFound(it.value(), unfound))
            return false;
    }
    return true;
}

// The value written out with each object's members in sorted order, found
// by iterating rather than by lookup, and each number as what it is held as:
// a whole 64-bit integer or a double.
QString canonical(const QJsonValue& value)
{
    QStringList parts;
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            parts << canonical(it.key()) + ':' + canonical(it.value());
        parts.sort();
        return '{' + parts.join(',') + '}';
    }
    case QJsonValue::Array:
        for (const QJsonValue& v : value.toArray())
            parts << canonical(v);
        return '[' + parts.join(',') + ']';
    case QJsonValue::Double: {
        const QVariant number = value.toVariant();
        if (number.userType() == QMetaType::LongLong)
            return "i" + QString::number(number.toLongLong());
        return QString::number(value.toDouble(), 'g', 17);
    }
    case QJsonValue::String: {
        QString quoted = "\"";
        for (const QChar c : value.toString()) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == '"' || c == '\\')
                quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
            else
                quoted += c;
        }
        return quoted + '"';
    }
    default:
        return compact(QJsonDocument(QJsonArray{value}));
    }
}

QJsonValue top(const QJsonDocument& doc)
{
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

} // namespace

class TestOutsideJson : public QObject
{
    Q_OBJECT

private slots:
    // What is read, as written back compactly; empty when it is refused.
    // Qt's own reader reads the same values and refuses the same texts,
    // except where it misreads.
    void reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("read");
        QTest::addColumn<bool>("asQt");
        QTest::newRow("object") << QByteArray(R"({"b":[1,"x",null,true],"a":{}})")
                                << R"({"a":{},"b":[1,"x",null,true]})" << true;
        QTest::newRow("array") << QByteArray(" [1, 2] \n") << "[1,2]" << true;
        QTest::newRow("repeated key, last wins")
            << QByteArray(R"({"a":1,"b":2,"a":3})") << R"({"a":3,"b":2})" << true;
        QTest::newRow("repeated key over containers")
            << QByteArray(R"({"a":{"x":[1]},"a":[{"y":2}],"a":"s"})") << R"({"a":"s"})" << true;
        QTest::newRow("repeated key, nested")
            << QByteArray(R"([{"k":{"k":1,"k":2},"k":{"k":3}}])") << R"([{"k":{"k":3}}])" << true;
        QTest::newRow("escapes and UTF-8")
            << QByteArray("[\"\\u00e1\\n\\\"\", \"\\ud83d\\ude00\", \"M\xc3\xa1y\"]")
            << QString::fromUtf8("[\"\xc3\xa1\\n\\\"\",\"\xf0\x9f\x98\x80\",\"M\xc3\xa1y\"]") << true;
        QTest::newRow("numbers as Qt keeps them")
            << QByteArray("[1e3,-0,9007199254740991,18446744073709551615,0.5,-12]")
            << "[1000,0,9007199254740991,18446744073709552000,0.5,-12]" << true;
        QTest::newRow("whole numbers however written")
            << QByteArray("[2.0,-0.0,1e18,9007199254740993,-9223372036854775808,9223372036854775808,1e300]")
            << "[2,0,1000000000000000000,9007199254740992,-9223372036854776000,9223372036854776000,1e+300]"
            << true;
        QTest::newRow("empty containers inside") << QByteArray(R"({"o":{},"a":[],"n":[[],{},[{}]]})")
                                                 << R"({"a":[],"n":[[],{},[{}]],"o":{}})" << true;
        QTest::newRow("keys in order, escaped or not")
            << QByteArray("{\"b\":1,\"ab\":2,\"a\":3,\"\\u0041\":4,\"\":5,\"a\\u0000\":6,\"\xc3\xa9\":7,"
                          "\"\\u00e9\":8}")
            << QString::fromUtf8("{\"\":5,\"A\":4,\"a\":3,\"a\\u0000\":6,\"ab\":2,\"b\":1,\"\xc3\xa9\":8}")
            << true;
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"a\":1}") << R"({"a":1})" << true;
        QTest::newRow("deepest allowed") << nested(kelm::outsidejson::kMaxDepth)
                                         << QString::fromLatin1(nested(kelm::outsidejson::kMaxDepth)) << true;
        QTest::newRow("one level too deep") << nested(kelm::outsidejson::kMaxDepth + 1) << "" << true;
        // Qt's reader reads 1,024 levels of any kind and refuses the 1,025th,
        // whatever the innermost value; so do both our paths.
        const int deepest = kelm::outsidejson::kMaxDepth;
        const QByteArray objectOpen = "{\"a\":";
        const QByteArray mixedOpen = "[{\"a\":";
        const auto readAsWritten = [](const QByteArray& text) { return QString::fromLatin1(text); };
        for (const QByteArray& innermost : {QByteArray("1"), QByteArray("\"x\""), QByteArray("{}")}) {
            const QByteArray arrays = nestedAround(deepest - (innermost == "{}"), "[", "]", innermost);
            QTest::addRow("1,024 arrays around %s", innermost.constData())
                << arrays << readAsWritten(arrays) << true;
            QTest::addRow("1,025 arrays around %s", innermost.constData())
                << '[' + arrays + ']' << "" << true;
        }
        for (const QByteArray& innermost : {QByteArray("1"), QByteArray("null")}) {
            const QByteArray objects = nestedAround(deepest, objectOpen, "}", innermost);
            QTest::addRow("1,024 objects around %s", innermost.constData())
                << objects << readAsWritten(objects) << true;
            QTest::addRow("1,025 objects around %s", innermost.constData())
                << objectOpen + objects + '}' << "" << true;
        }
        const QByteArray emptyInside = nestedAround(deepest - 1, objectOpen, "}", "{}");
        QTest::newRow("1,024 objects, the innermost empty")
            << emptyInside << readAsWritten(emptyInside) << true;
        QTest::newRow("1,025 objects, the innermost empty") << objectOpen + emptyInside + '}' << "" << true;
        const QByteArray mixed = nestedAround(deepest / 2, mixedOpen, "}]", "1");
        QTest::newRow("1,024 levels, mixed") << mixed << readAsWritten(mixed) << true;
        QTest::newRow("1,025 levels, mixed") << '[' + mixed + ']' << "" << true;
        // The same, on the path where the text is written again for Qt's reader.
        const QByteArray surrogate = nestedAround(deepest, "[", "]", "\"\\ud800\"");
        QTest::newRow("1,024 arrays around a lone surrogate")
            << surrogate << readAsWritten(surrogate) << true;
        QTest::newRow("1,025 arrays around a lone surrogate") << '[' + surrogate + ']' << "" << true;
        QTest::newRow("1,024 levels around a repeated key")
            << nestedAround(deepest - 1, "[", "]", "{\"b\":0,\"b\":1}")
            << readAsWritten(nestedAround(deepest - 1, "[", "]", "{\"b\":1}")) << true;
        QTest::newRow("1,025 levels around a repeated key")
            << nestedAround(deepest, "[", "]", "{\"b\":0,\"b\":1}") << "" << true;
        // Refused before anything walks it level by level.
        QTest::newRow("a million levels") << nestedAround(1000000, "[", "]", "1") << "" << true;
        QTest::newRow("1,025 levels, the innermost empty, in a repeated key")
            << "{\"b\":0,\"b\":" + nested(deepest) + '}' << "" << true;
        // An earlier value of a repeated key is never built, so Qt's reader
        // never sees its levels; they count from the root all the same.
        for (const int levels : {deepest, deepest + 1}) {
            const bool readable = levels == deepest;
            for (const EarlierValueNesting& n : nestedInAnEarlierValue(levels))
                QTest::addRow("%s in an earlier value, %s", readable ? "1,024 levels" : "1,025 levels",
                              n.shape)
                    << n.text << (readable ? QString(n.read) : QString()) << true;
        }
        QTest::newRow("a lone value") << QByteArray("\"x\"") << "" << true;
        QTest::newRow("empty") << QByteArray() << "" << true;
        QTest::newRow("garbage after") << QByteArray("{} x") << "" << true;
        QTest::newRow("trailing comma") << QByteArray("[1,]") << "" << true;
        QTest::newRow("unclosed") << QByteArray(R"({"a":[1)") << "" << true;
        QTest::newRow("bad UTF-8") << QByteArray("[\"\xff\"]") << "" << true;
        QTest::newRow("number out of range") << QByteArray("[1e400]") << "" << true;
        QTest::newRow("number below a double's range") << QByteArray("[1e-400]") << "" << true;
        // What a page's JSON.stringify writes for 1e20: plain digits up to 1e21.
        QTest::newRow("integers past 64 bits")
            << QByteArray(R"({"n":100000000000000000000,"m":[-9223372036854775809,18446744073709551616]})")
            << R"({"m":[-9223372036854776000,18446744073709552000],"n":1e+20})" << true;
        QTest::newRow("integer past 64 bits, written otherwise")
            << QByteArray(R"([100000000000000000000e5,100000000000000000000.5,"100000000000000000000"])")
            << R"([1e+25,1e+20,"100000000000000000000"])" << true;
        QTest::newRow("escaped quote before an integer past 64 bits")
            << QByteArray("[\"\\\"\",100000000000000000000]") << "[\"\\\"\",1e+20]" << true;
        QTest::newRow("escaped quote before a lone surrogate")
            << QByteArray("[\"\\\"\",\"\\ud800\"]") << "[\"\\\"\",\"\\ud800\"]" << true;
        QTest::newRow("integer past a double's range") << "[1" + QByteArray(400, '0') + "]"
                                                       << "" << true;
        QTest::newRow("integer past 64 bits with a leading zero")
            << QByteArray("[0100000000000000000000]") << "" << true;
        QTest::newRow("lone surrogates")
            << QByteArray(R"(["\ud800","\uDC00","\ud800\u0041","\udc00\ud800","\ud83d\ude00\udbff"])")
            << QString::fromUtf8(
                   "[\"\\ud800\",\"\\udc00\",\"\\ud800A\",\"\\udc00\\ud800\",\"\xf0\x9f\x98\x80\\udbff\"]")
            << true;
        // Qt's reader orders a key holding a lone surrogate as if it held
        // U+FFFD, which its lookups then miss keys by.
        QTest::newRow("lone surrogate beside a key from U+E000")
            << QByteArray("{\"\xef\xbc\xa1\xef\xbc\xa2\":1,\"\\ud83d\":2}")
            << QString::fromUtf8("{\"\\ud83d\":2,\"\xef\xbc\xa1\xef\xbc\xa2\":1}") << false;
        QTest::newRow("lone surrogate beside a key from U+E000, in an array")
            << QByteArray("[0,{\"\xee\x80\x80\":1,\"\\udfff\":2}]")
            << QString::fromUtf8("[0,{\"\\udfff\":2,\"\xee\x80\x80\":1}]") << false;
        QTest::newRow("lone surrogate beside a key from U+E000, in an object")
            << QByteArray("{\"o\":{\"\\udc00x\":1,\"\xef\xbf\xbc\":2}}")
            << QString::fromUtf8("{\"o\":{\"\\udc00x\":1,\"\xef\xbf\xbc\":2}}") << false;
        // Qt's reader orders keys by code point, its lookups by UTF-16 unit.
        QTest::newRow("keys past U+FFFF and from U+F000")
            << QByteArray("{\"\xef\xbc\xa1\":1,\"\xf0\x9f\x98\x80\":2}")
            << QString::fromUtf8("{\"\xf0\x9f\x98\x80\":2,\"\xef\xbc\xa1\":1}") << false;
        QTest::newRow("keys past U+FFFF and from U+E000, in an array")
            << QByteArray("[{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}]")
            << QString::fromUtf8("[{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}]") << false;
        QTest::newRow("keys past U+FFFF and from U+E000, in an object")
            << QByteArray("{\"o\":{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}}")
            << QString::fromUtf8("{\"o\":{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}}") << false;
        QTest::newRow("lone surrogates in keys") << QByteArray(R"({"\ud800":1,"\udc00":2,"\udbff":3})")
                                                 << R"({"\ud800":1,"\udbff":3,"\udc00":2})" << true;
        // A key holding an escaped lone surrogate is not a key written as
        // U+FFFD, as two different strings are not; Qt's reader takes them
        // for one key.
        QTest::newRow("lone surrogate key beside a key U+FFFD")
            << QByteArray("{\"\\ud800\":1,\"\xEF\xBF\xBD\":2}")
            << QString::fromUtf8("{\"\\ud800\":1,\"\xEF\xBF\xBD\":2}") << false;
        QTest::newRow("key U+FFFD beside a lone surrogate key, in an array")
            << QByteArray("[{\"\xEF\xBF\xBD\":2,\"\\udfff\":1}]")
            << QString::fromUtf8("[{\"\\udfff\":1,\"\xEF\xBF\xBD\":2}]") << false;
        QTest::newRow("lone surrogate key repeated beside a key U+FFFD")
            << QByteArray("{\"\\ud800\":0,\"\xEF\xBF\xBD\":2,\"\\uD800\":1}")
            << QString::fromUtf8("{\"\\ud800\":1,\"\xEF\xBF\xBD\":2}") << false;
        QTest::newRow("lone surrogate key beside a key U+FFFD written as an escape")
            << QByteArray(R"({"\ud800":1,"\ufffd":2})")
            << QString::fromUtf8("{\"\\ud800\":1,\"\xEF\xBF\xBD\":2}") << true;
        QTest::newRow("bad escape") << QByteArray(R"(["\q"])") << "" << false;
        QTest::newRow("escape with a capital U") << QByteArray(R"(["\U0041"])") << "" << false;
        QTest::newRow("escape cut short") << QByteArray(R"(["\ud80"])") << "" << true;
        QTest::newRow("control character in a string") << QByteArray("[\"a\tb\"]") << "" << false;
        QTest::newRow("fraction without digits") << QByteArray("[1.]") << "" << false;
        QTest::newRow("fraction without a whole part") << QByteArray("[.5]") << "" << false;
        QTest::newRow("leading zero") << QByteArray("[01]") << "" << true;
        // Texts that repeat a key and hold what only Qt's reader takes.
        QTest::newRow("repeated key, integer past 64 bits")
            << QByteArray(R"({"a":{"x":1},"b":[1],"a":100000000000000000000})") << R"({"a":1e+20,"b":[1]})"
            << true;
        QTest::newRow("repeated key, lone surrogates told apart")
            << QByteArray(R"({"\ud800":[1],"\udc00":2,"k":{},"k":"\udc00x","\ud800":"\ud800"})")
            << R"({"k":"\udc00x","\ud800":"\ud800","\udc00":2})" << true;
        QTest::newRow("repeated key, an earlier number below a double's range")
            << QByteArray(R"({"a":1e-400,"a":1})") << R"({"a":1})" << false;
        QTest::newRow("repeated empty key, an earlier number below a double's range")
            << QByteArray(R"({"":1e-400,"":1})") << R"({"":1})" << false;
        QTest::newRow("repeated key among a few, not the last member")
            << QByteArray(R"({"a":1e-400,"a":1,"c":2})") << R"({"a":1,"c":2})" << false;
        QTest::newRow("repeated key, once written as an escape")
            << QByteArray(R"({"\u0061":1e-400,"b":0,"a":1})") << R"({"a":1,"b":0})" << false;
        QTest::newRow("repeated key, the last number below a double's range")
            << QByteArray(R"({"a":1,"a":1e-400})") << "" << true;
        QTest::newRow("repeated key, integer past a double's range")
            << "{\"a\":1,\"a\":1" + QByteArray(400, '0') + "}"
            << "" << true;
        // Qt's reader keeps the first of a repeated key once an object is large.
        QTest::newRow("repeated key in a large object")
            << largeObjectRepeating(20) << largeObjectRead(20) << false;
        QTest::newRow("repeated key in an object of 1,000 keys")
            << largeObjectRepeating(1000) << largeObjectRead(1000) << false;
        // Qt drops a leading byte order mark from a string, from a key after
        // sorting the keys; it is a character like any other.
        QTest::newRow("byte order mark in strings")
            << QByteArray("{\"\xEF\xBB\xBFk\":\"\xEF\xBB\xBFv\",\"j\":1}")
            << QString::fromUtf8("{\"j\":1,\"\xEF\xBB\xBFk\":\"\xEF\xBB\xBFv\"}") << false;
        QTest::newRow("byte order marks in a row")
            << QByteArray("{\"\xEF\xBB\xBF\xEF\xBB\xBFk\":[\"\xEF\xBB\xBF\xEF\xBB\xBFv\","
                          "\"\\n\xEF\xBB\xBF\xEF\xBB\xBF\"]}")
            << QString::fromUtf8("{\"\xEF\xBB\xBF\xEF\xBB\xBFk\":[\"\xEF\xBB\xBF\xEF\xBB\xBFv\","
                                 "\"\\n\xEF\xBB\xBF\xEF\xBB\xBF\"]}")
            << false;
    }
    void reads()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, read);
        QFETCH(bool, asQt);
        QString error;
        const QJsonDocument doc = kelm::outsidejson::read(text, &error);
        if (asQt)
            QCOMPARE(doc, QJsonDocument::fromJson(text));
        if (read.isEmpty()) {
            QVERIFY(doc.isNull());
            QVERIFY(!error.isEmpty());
            bool ok = true;
            QVERIFY(kelm::outsidejson::readObject(text, &ok).isEmpty());
            QVERIFY(!ok);
            return;
        }
        QCOMPARE(compact(doc), read);
        QVERIFY(error.isEmpty());
        QString unfound;
        QVERIFY2(everyKeyFound(top(doc), &unfound), qPrintable(unfound));
        bool ok = !doc.isObject();
        QCOMPARE(kelm::outsidejson::readObject(text, &ok), doc.object());
        QCOMPARE(ok, doc.isObject());
    }

    // One level past the bound is refused in Qt's words wherever it is found:
    // by Qt's reader, by our check before it, or inside an earlier value of a
    // repeated key, which Qt's reader never sees.
    void tooDeepInQtsWords_data()
    {
        QTest::addColumn<QByteArray>("text");
        const int levels = kelm::outsidejson::kMaxDepth + 1;
        QTest::newRow("arrays at the root") << nested(levels);
        QTest::newRow("arrays around 1 at the root") << nestedAround(levels, "[", "]", "1");
        // The first check stops at the surrogate; the level is found by the second.
        QTest::newRow("arrays after a lone surrogate") << "[\"\\ud800\"," + nested(levels) + "]";
        for (const EarlierValueNesting& n : nestedInAnEarlierValue(levels))
            QTest::newRow(n.shape) << n.text;
    }
    void tooDeepInQtsWords()
    {
        QFETCH(QByteArray, text);
        QJsonParseError qtError{};
        QVERIFY(QJsonDocument::fromJson(text, &qtError).isNull());
        QCOMPARE(qtError.error, QJsonParseError::DeepNesting);
        QString error;
        QVERIFY(kelm::outsidejson::read(text, &error).isNull());
        QCOMPARE(error, qtError.errorString());
    }

    // Where Qt's reader would misread a text (a repeated key, keys it puts
    // out of order), the reader builds the values itself. They are those Qt's
    // reader makes of the same members without the repeat or in its order,
    // refused where it refuses them, and each key is found.
    void builtAsQtReads_data()
    {
        QTest::addColumn<QByteArray>("members");
        // Written out as plain literals: moc misreads raw strings holding
        // some of these escapes.
        QTest::newRow("escapes") << QByteArray("\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20AC"
                                               "\\ud83d\\ude00\\u0000.\",\"n\":\"\\n\",\"r\":\"\\r\"");
        QTest::newRow("escapes in keys")
            << QByteArray("\"\\\"\":1,\"\\\\\":2,\"\\/\":3,\"\\b\":4,\"\\f\":5,\"\\n\":6,\"\\r\":7,\"\\t\":8,"
                          "\"\\u0041\":9,\"\\u00e9\":10,\"\\u20AC\":11,\"\\ud83d\\ude00\":12,\"\\u0000\":13");
        QTest::newRow("escaped quotes before brackets")
            << QByteArray("\"s\":\"\\\"}\",\"t\":[\"\\\"]\",{\"u\":\"\\\\\",\"v\":\"{\\\"[\"}],"
                          "\"k\\\"{\":[1],\"w\":\"\\\\\\\"\"");
        QTest::newRow("escaped backslash before u")
            << QByteArray("\"s\":\"\\\\ud800\",\"t\":\"\\\\\\\\u0041\"");
        QTest::newRow("lone surrogates") << QByteArray(R"("s":["\ud800","\udc00x","\ud83d\ude00\udbff"])");
        QTest::newRow("UTF-8") << QByteArray("\"s\":\"M\xc3\xa1y \xe2\x82\xac \xf0\x9f\x98\x80\"");
        QTest::newRow("numbers") << QByteArray(
            R"("n":[0,-0,1,-1,1.5,-2.25e3,1E-2,1e+2,0.1,123456789,9007199254740993,-9223372036854775809,)"
            R"(100000000000000000000,1.7976931348623157e308,4.9e-324])");
        QTest::newRow("a number Qt refuses, then one it reads") << QByteArray(R"("a":1e-400,"b":1)");
        QTest::newRow("an integer past a double's range, then a number")
            << "\"a\":[1" + QByteArray(400, '0') + ",2],\"b\":3";
        QTest::newRow("literals") << QByteArray(R"("t":true,"f":false,"z":null,"l":[true,false,null])");
        QTest::newRow("nesting") << QByteArray(
            R"("o":{"a":[{"b":{"c":[[],{},[[1]]]}}],"d":{}},"e":[[{"f":[{}]}]])");
        QTest::newRow("space") << QByteArray(" \"a\" : [ 1 , { \"b\" : \"c\" } ] ,\n\t\"d\"\r:{ } ");
        QTest::newRow("keys in order, escaped or not")
            << QByteArray("\"b\":1,\"\\u0041\":4,\"\":5,\"a\\u0000\":6,\"\xc3\xa9\":7,\"\\u00e8\":8");
    }
    void builtAsQtReads()
    {
        QFETCH(QByteArray, members);
        const QByteArray plain = '{' + members + ",\"~\":1}";
        const QByteArray repeated = "{\"~\":{\"x\":0}," + members + ",\"~\":1}";
        const QByteArray misordered = '{' + members + ",\"~\":1,\"\xee\x80\x80\":0,\"\xf0\x9f\x98\x80\":0}";
        // Ours, and what Qt's reader reads rightly; each also one level down.
        const QList<QPair<QByteArray, QByteArray>> texts{
            {repeated, plain},
            {'[' + repeated + ']', '[' + plain + ']'},
            {"{\"o\":" + repeated + '}', "{\"o\":" + plain + '}'},
            {misordered, misordered},
            {'[' + misordered + ']', '[' + misordered + ']'},
            {"{\"o\":" + misordered + '}', "{\"o\":" + misordered + '}'}};
        for (const auto& text : texts) {
            const QJsonDocument qt = QJsonDocument::fromJson(text.second);
            const QJsonDocument ours = kelm::outsidejson::read(text.first);
            QCOMPARE(ours.isNull(), qt.isNull());
            QCOMPARE(canonical(top(ours)), canonical(top(qt)));
            QString unfound;
            QVERIFY2(everyKeyFound(top(ours), &unfound), qPrintable(unfound));
        }
    }

    // A number is what Qt's reader makes of the same member text on every
    // path: Qt's own, and each where the text is written again for it.
    void numbersAsQtReads_data()
    {
        QTest::addColumn<QByteArray>("token");
        for (const char* token : {"0",
                                  "-0",
                                  "1",
                                  "-1",
                                  "2.0",
                                  "-0.0",
                                  "1.50",
                                  "0.1",
                                  "1e2",
                                  "1E+2",
                                  "-1e-2",
                                  "1e18",
                                  "123456789012345678",
                                  "9007199254740992",
                                  "9007199254740993",
                                  "-9007199254740993",
                                  "9007199254740993.0",
                                  "9223372036854775807",
                                  "-9223372036854775808",
                                  "9223372036854775808",
                                  "-9223372036854775809",
                                  "18446744073709551615",
                                  "100000000000000000000",
                                  "1.7976931348623157e308",
                                  "4.9e-324",
                                  "-4.9e-324"})
            QTest::newRow(token) << QByteArray(token);
    }
    void numbersAsQtReads()
    {
        QFETCH(QByteArray, token);
        const QJsonValue qt = QJsonDocument::fromJson("{\"n\":" + token + '}').object().value("n");
        QVERIFY(qt.isDouble());
        const QList<QPair<QString, QByteArray>> texts{
            {"as it is", "{\"n\":" + token + '}'},
            {"after a repeat", "{\"n\":{\"x\":0},\"n\":" + token + '}'},
            {"beside a repeat", "[{\"n\":" + token + "},{\"r\":0,\"r\":1}]"},
            {"beside a byte order mark", "{\"n\":" + token + ",\"m\":\"\xEF\xBB\xBF\"}"},
            {"beside a lone surrogate", "{\"n\":" + token + ",\"m\":\"\\ud800\"}"},
            {"beside keys Qt misorders", "{\"n\":" + token + ",\"\xee\x80\x80\":0,\"\xf0\x9f\x98\x80\":0}"},
            {"in an array", '[' + token + ",\"\\udc00\"]"}};
        // The type the number is held as, and its value in that type.
        const auto held = [](const QString& path, const QJsonValue& v) {
            const QVariant number = v.toVariant();
            return path + ": " + number.typeName() + ' ' +
                   (number.userType() == QMetaType::LongLong ? QString::number(number.toLongLong())
                                                             : QString::number(number.toDouble(), 'g', 17));
        };
        for (const auto& text : texts) {
            const QJsonDocument doc = kelm::outsidejson::read(text.second);
            const QJsonValue top = doc.isArray() ? doc.array().at(0) : QJsonValue(doc.object());
            const QJsonValue ours = top.isObject() ? top.toObject().value("n") : top;
            QCOMPARE(held(text.first, ours), held(text.first, qt));
            QCOMPARE(ours.toDouble(), qt.toDouble());
            QVERIFY2(ours == qt, qPrintable(text.first));
        }
    }

    // A repeated key is found however many members the object has and
    // wherever the two stand: the last value is read, and the earlier one,
    // a number Qt's reader refuses, never is.
    void repeatedKeyFound_data()
    {
        QTest::addColumn<int>("members");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("empty key, 2 members") << 2 << 0 << 1 << QByteArray();
        QTest::newRow("3 members, not the last") << 3 << 0 << 1 << QByteArray("a");
        QTest::newRow("empty key, 3 members, not the first") << 3 << 1 << 2 << QByteArray();
        QTest::newRow("8 members, first and last") << 8 << 0 << 7 << QByteArray("dup");
        QTest::newRow("8 members, side by side") << 8 << 3 << 4 << QByteArray("dup");
        QTest::newRow("9 members, first and last") << 9 << 0 << 8 << QByteArray("dup");
        QTest::newRow("9 members, empty key, side by side") << 9 << 4 << 5 << QByteArray();
        QTest::newRow("512 members") << 512 << 1 << 510 << QByteArray("dup");
        QTest::newRow("513 members") << 513 << 0 << 512 << QByteArray("dup");
        QTest::newRow("513 members, side by side") << 513 << 200 << 201 << QByteArray("dup");
        QTest::newRow("1,000 members, empty key") << 1000 << 10 << 999 << QByteArray();
    }
    void repeatedKeyFound()
    {
        QFETCH(int, members);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QByteArray, key);
        QString error;
        const QJsonDocument doc = kelm::outsidejson::read(repeatingAt(members, first, second, key), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonObject o = doc.object();
        QCOMPARE(o.size(), members - 1);
        QCOMPARE(o.value(QString::fromLatin1(key)).toVariant(), QVariant(qlonglong(1)));
        QString unfound;
        QVERIFY2(everyKeyFound(o, &unfound), qPrintable(unfound));
    }

    // An earlier value of a repeated key is never built, so it is held to
    // JSON's grammar alone, whatever the size of its numbers; the same
    // number kept is what Qt's reader makes of it, refused where it refuses.
    void earlierNumbersHeldToGrammar_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("grammatical");
        const QByteArray zeros(400, '0');
        QTest::newRow("below a double's range") << QByteArray("1e-400") << true;
        QTest::newRow("past a double's range") << QByteArray("1e309") << true;
        QTest::newRow("past a double's range, negative") << QByteArray("-1e309") << true;
        QTest::newRow("past a double's range, capital E") << QByteArray("1E+309") << true;
        QTest::newRow("integer of 401 digits") << '1' + zeros << true;
        QTest::newRow("integer of 401 digits, negative") << "-1" + zeros << true;
        QTest::newRow("decimal of 401 digits") << '1' + zeros + ".0" << true;
        QTest::newRow("integer past 64 bits") << QByteArray("100000000000000000000") << true;
        QTest::newRow("in a double's range") << QByteArray("-1.5e308") << true;
        QTest::newRow("fraction without digits") << QByteArray("1.") << false;
        QTest::newRow("fraction without a whole part") << QByteArray(".5") << false;
        QTest::newRow("leading zero") << QByteArray("01") << false;
        QTest::newRow("leading plus") << QByteArray("+1") << false;
        QTest::newRow("minus alone") << QByteArray("-") << false;
        QTest::newRow("exponent without digits") << QByteArray("1e+") << false;
        QTest::newRow("fraction without digits before an exponent") << QByteArray("1.e5") << false;
        QTest::newRow("integer of 401 digits, fraction without digits") << '1' + zeros + '.' << false;
        QTest::newRow("integer of 401 digits, leading zero") << "01" + zeros << false;
    }
    void earlierNumbersHeldToGrammar()
    {
        QFETCH(QByteArray, token);
        QFETCH(bool, grammatical);
        // Each text, and what is read as canonical() writes it: the integer
        // kept stays whole.
        const QList<QPair<QByteArray, QString>> earlier{
            {"{\"\":" + token + ",\"\":1}", R"({"":i1})"},
            {"{\"a\":[0," + token + "],\"b\":2,\"a\":1}", R"({"a":i1,"b":i2})"},
            {"[{\"a\":{\"x\":" + token + "},\"a\":1}]", R"([{"a":i1}])"},
            {"{\"a\":" + token + ",\"s\":\"\\ud800\",\"a\":1}", R"({"a":i1,"s":"\ud800"})"}};
        for (const auto& text : earlier) {
            QString error;
            const QJsonDocument doc = kelm::outsidejson::read(text.first, &error);
            if (!grammatical) {
                QVERIFY2(doc.isNull(), text.first.constData());
                QVERIFY(!error.isEmpty());
                continue;
            }
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(canonical(top(doc)), text.second);
        }
        const QJsonDocument qt = QJsonDocument::fromJson("{\"a\":" + token + '}');
        for (const QByteArray& kept : {"{\"a\":" + token + '}', "{\"a\":1,\"a\":" + token + '}',
                                       "{\"a\":{},\"s\":\"\\ud800\",\"a\":" + token + '}'}) {
            const QJsonDocument doc = kelm::outsidejson::read(kept);
            QVERIFY2(doc.isNull() == (!grammatical || qt.isNull()), kept.constData());
            if (!doc.isNull())
                QCOMPARE(doc.object().value("a"), qt.object().value("a"));
        }
    }

    // A key holding an escaped lone surrogate and a key written as U+FFFD
    // are two keys, each found, in an object of any size.
    void loneSurrogateKeyBesideReplacementCharacter_data()
    {
        QTest::addColumn<int>("others");
        QTest::newRow("alone") << 0;
        QTest::newRow("beside 10 keys") << 10;
        QTest::newRow("beside 600 keys") << 600;
    }
    void loneSurrogateKeyBesideReplacementCharacter()
    {
        QFETCH(int, others);
        QByteArray text = "{\"\xEF\xBF\xBD\":-2";
        for (int i = 0; i < others; ++i)
            text += ",\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
        text += ",\"\\ud800\":-1}";
        const QJsonObject o = kelm::outsidejson::readObject(text);
        QCOMPARE(o.size(), others + 2);
        QCOMPARE(o.value(QString(QChar(0xD800))).toInt(), -1);
        QCOMPARE(o.value(QString(QChar(0xFFFD))).toInt(), -2);
        QString unfound;
        QVERIFY2(everyKeyFound(o, &unfound), qPrintable(unfound));
    }

    // Every key of an object is found by Qt's lookup, whatever its
    // characters: Qt finds keys by halving, so the order must be the one its
    // lookups assume (UTF-16 units, where characters past U+FFFF sort before
    // U+E000 and above).
    void keysAreFound_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray keys = "{\"\xef\xbf\xbd\":1,\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":3,\"z\":4,"
                                "\"\xc3\xa9\":5,\"\\ud83d\\ude01\":6,\"\xf0\x9f\x98\x80x\":8";
        QTest::newRow("past U+FFFF and from U+E000") << keys + "}";
        QTest::newRow("and a byte order mark") << keys + ",\"\xEF\xBB\xBFk\":7}";
        QTest::newRow("and a lone surrogate") << keys + ",\"\\ud800\":7}";
    }
    void keysAreFound()
    {
        QFETCH(QByteArray, text);
        const QJsonObject o = kelm::outsidejson::readObject(text);
        const int count = text.count(':');
        QCOMPARE(o.size(), count);
        QStringList keys = o.keys();
        for (int i = 1; i < keys.size(); ++i)
            QVERIFY2(keys[i - 1] < keys[i], qPrintable(keys[i - 1] + " " + keys[i]));
        QSet<int> values;
        for (const QString& k : keys) {
            QVERIFY2(o.contains(k), qPrintable(k));
            values << o.value(k).toInt();
        }
        QCOMPARE(values.size(), count);
        if (text.contains("\xEF\xBB\xBFk"))
            QCOMPARE(o.value(QChar(0xFEFF) + QStringLiteral("k")).toInt(), 7);
        // Changes to what was read find their places among those keys too.
        QJsonObject changed = o;
        changed.insert(QString::fromUtf8("\xef\xbf\xbe"), 9);
        changed.remove(QStringLiteral("z"));
        QCOMPARE(changed.size(), count);
        QCOMPARE(changed.value(QString::fromUtf8("\xef\xbf\xbe")).toInt(), 9);
        QCOMPARE(changed.value(QString::fromUtf8("\xf0\x9f\x98\x80")).toInt(), 2);
        QCOMPARE(o.value(QStringLiteral("z")).toInt(), 4);
    }

    // Space before the root is skipped on every path, also where the text is
    // written again for Qt's reader: the text reads as it does without it.
    void readSameAfterSpace_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("read");
        QTest::newRow("repeated key") << QByteArray(R"({"a":1,"a":2})") << R"({"a":2})";
        QTest::newRow("byte order mark in a string")
            << QByteArray("{\"a\":\"\xEF\xBB\xBFv\"}") << QString::fromUtf8("{\"a\":\"\xEF\xBB\xBFv\"}");
        QTest::newRow("keys Qt misorders")
            << QByteArray("{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}")
            << QString::fromUtf8("{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
        QTest::newRow("lone surrogate") << QByteArray(R"(["\ud800"])") << R"(["\ud800"])";
        QTest::newRow("no rewrite") << QByteArray(R"({"a":1})") << R"({"a":1})";
    }
    void readSameAfterSpace()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, read);
        const QJsonDocument unspaced = kelm::outsidejson::read(text);
        QCOMPARE(compact(unspaced), read);
        for (const QByteArray& before :
             {QByteArray(" "), QByteArray("\n\t"), QByteArray(" \r\n\t "), QByteArray("\xEF\xBB\xBF\n\t")}) {
            QString error;
            const QJsonDocument doc = kelm::outsidejson::read(before + text + "\n", &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(doc, unspaced);
            QCOMPARE(canonical(top(doc)), canonical(top(unspaced)));
        }
    }

    // In an object whose keys are not all ASCII, each key is written again
    // as escapes for Qt's reader; a key holding a character at the edge of
    // ASCII, or past it, keeps its exact UTF-16 units and is found by them.
    void keyUnitsKept_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("key");
        const QList<QPair<uint, QByteArray>> characters{
            {0x7F, "\x7f"},           {0x80, "\xc2\x80"},           {0xFF, "\xc3\xbf"},
            {0x100, "\xc4\x80"},      {0x7FF, "\xdf\xbf"},          {0x800, "\xe0\xa0\x80"},
            {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}};
        for (const auto& c : characters) {
            const QString key = QString::fromUcs4(&c.first, 1);
            QString escaped;
            for (const QChar unit : key)
                escaped += QStringLiteral("\\u%1").arg(unit.unicode(), 4, 16, QChar('0'));
            QTest::addRow("U+%04X as UTF-8", c.first) << c.second << key;
            QTest::addRow("U+%04X as an escape", c.first) << escaped.toLatin1() << key;
            QTest::addRow("U+%04X between letters", c.first) << 'x' + c.second + 'y' << 'x' + key + 'y';
        }
    }
    void keyUnitsKept()
    {
        QFETCH(QByteArray, written);
        QFETCH(QString, key);
        const QByteArray member = '"' + written + "\":1";
        // Written again for a repeated key, and for keys Qt misorders.
        for (const QByteArray& text : {"{\"r\":0,\"\xc3\xa9\":2," + member + ",\"r\":3}",
                                       "{" + member + ",\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":3}"}) {
            QString error;
            const QJsonObject o = kelm::outsidejson::read(text, &error).object();
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(o.size(), 3);
            const QStringList keys = o.keys();
            QVERIFY2(keys.contains(key), qPrintable(keys.join(' ')));
            QCOMPARE(o.value(key).toInt(), 1);
            QString unfound;
            QVERIFY2(everyKeyFound(o, &unfound), qPrintable(unfound));
        }
    }

    // What was read lives on its own: parts taken out and changed outlive the
    // document and leave it as it was.
    void partsOutliveTheDocument()
    {
        QJsonArray list;
        QJsonObject inner;
        {
            const QJsonObject o = kelm::outsidejson::readObject(
                R"({"list":[{"s":"M\u00e1y","n":[1,2]},"t\u00e9xt"],"inner":{"a":{"b":"c"}}})");
            list = o.value("list").toArray();
            inner = o.value("inner").toObject();
            QJsonObject first = list.at(0).toObject();
            first.insert("s", "other");
            QCOMPARE(o.value("list").toArray().at(0).toObject().value("s").toString(),
                     QString::fromUtf8("M\xc3\xa1y"));
        }
        list.append(inner);
        inner.insert("a", 1);
        QCOMPARE(
            compact(QJsonDocument(list)),
            QString::fromUtf8("[{\"n\":[1,2],\"s\":\"M\xc3\xa1y\"},\"t\xc3\xa9xt\",{\"a\":{\"b\":\"c\"}}]"));
        QCOMPARE(inner.value("a").toInt(), 1);
    }

    // Reading the same text again and again leaves the heap where it was:
    // what a document holds goes with it, and the first value of a repeated
    // key, an object holding a large text, is never kept.
    void readingKeepsNothing_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("read");
        const QByteArray large = QByteArray(1 << 20, 'x');
        const auto manyKeys = [](int keys) {
            QByteArray members;
            for (int i = 0; i < keys; ++i)
                members += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ',';
            return members;
        };
        QTest::newRow("repeated key") << "{\"a\":{\"b\":\"" + large + "\"},\"a\":1}"
                                      << R"({"a":1})";
        QTest::newRow("repeated key, integer past 64 bits")
            << "{\"a\":{\"b\":\"" + large + "\"},\"a\":100000000000000000000}"
            << R"({"a":1e+20})";
        QTest::newRow("repeated key, lone surrogate") << "{\"a\":{\"b\":\"" + large + "\"},\"a\":\"\\ud800\"}"
                                                      << R"({"a":"\ud800"})";
        QTest::newRow("repeated key far apart in a large object")
            << "{\"a\":{\"b\":\"" + large + "\"}," + manyKeys(20) + "\"a\":1}" << QString();
        QTest::newRow("repeated key far apart in an object of 1,000 keys")
            << "{\"a\":{\"b\":\"" + large + "\"}," + manyKeys(1000) + "\"a\":1}" << QString();
        QTest::newRow("repeated key in an array") << "[{\"a\":{\"b\":\"" + large + "\"},\"a\":1}]"
                                                  << R"([{"a":1}])";
        QTest::newRow("repeated key in an object") << "{\"o\":{\"a\":{\"b\":\"" + large + "\"},\"a\":1}}"
                                                   << R"({"o":{"a":1}})";
        QTest::newRow("nested") << "{\"a\":[{\"b\":[\"" + large + "\"]}]}" << QString();
        QTest::newRow("not ASCII") << "[{\"\xc3\xa9\":\"\xEF\xBB\xBF" + large + "\"}]" << QString();
    }
    void readingKeepsNothing()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, read);
        if (!read.isEmpty())
            QCOMPARE(compact(kelm::outsidejson::read(text)), read);
        QVERIFY(!kelm::outsidejson::read(text).isEmpty());
        const qint64 before = kelmtest::heapInUse();
        for (int i = 0; i < 32; ++i)
            QVERIFY(!kelm::outsidejson::read(text).isEmpty());
        const qint64 grown = kelmtest::heapInUse() - before;
        QVERIFY2(grown < qint64(4 << 20), qPrintable(QString::number(grown)));
    }

    // A string kept from a large document holds only its own characters.
    void ownedCopyHoldsOnlyItself()
    {
        const QByteArray text = "{\"keep\":\"small\",\"x\":\"" + QByteArray(1 << 20, 'x') + "\"}";
        QList<QJsonValue> kept;
        const qint64 before = kelmtest::heapInUse();
        for (int i = 0; i < 16; ++i)
            kept << kelm::outsidejson::ownedCopy(kelm::outsidejson::readObject(text).value("keep"));
        const qint64 grown = kelmtest::heapInUse() - before;
        QVERIFY2(grown < qint64(1 << 20), qPrintable(QString::number(grown)));
        QCOMPARE(kept.last().toString(), QStringLiteral("small"));
        const QJsonObject o{{"a", QJsonArray{1, QJsonObject{{"s", "t"}}}}};
        QCOMPARE(kelm::outsidejson::ownedCopy(o).toObject(), o);
    }
};

QTEST_GUILESS_MAIN(TestOutsideJson)
#include "test_outsidejson.moc"
