/*
 * Checks kelm's ExternalInterface XML helpers. parseInvokeXml reads an invoke request into a
 * method name and a flat list of the string arguments found anywhere under it. buildInvokeXml
 * writes a request from plain strings or from typed JSON values, and writeXmlValue writes one JSON
 * value as typed XML. Table-driven rows fix which inputs parsing accepts or refuses, including the
 * nesting and size limits, and the exact text each writer produces. The round trip at the end ties
 * the two sides together: what the writer emits, the reader gives back as the same strings in
 * document order.
 */
#include "core/externalinterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamWriter>
#include <QtTest>

using kelm::ExternalInterfaceCall;

namespace {

// Writes just the element for one value. No start-document call is made, so the result has no XML
// declaration and compares directly with the fragments in values_data.
QString valueXml(const QJsonValue& v)
{
    QString out;
    QXmlStreamWriter w(&out);
    kelm::writeXmlValue(w, v);
    return out;
}

// The string element sits at element depth depth + 3 (invoke, arguments, the arrays, then string).
// So nested(kMaxInvokeXmlDepth - 3) lands exactly on the limit, and nested(kMaxInvokeXmlDepth - 2)
// is one level past it.
QString nested(int depth)
{
    return QStringLiteral("<invoke name=\"f\"><arguments>") + QStringLiteral("<array>").repeated(depth) +
           QStringLiteral("<string>deep</string>") + QStringLiteral("</array>").repeated(depth) +
           QStringLiteral("</arguments></invoke>");
}

} // namespace

class TestExternalInterface : public QObject
{
    Q_OBJECT
private slots:
    // Rows give the input, the expected return value, and the name and arguments. parse() compares
    // name and arguments only for rows expected to succeed, so the values listed on failing rows
    // are not checked.
    void parse_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("args");

        // Three string arguments in order: the shape routeFlashCalls in the channel tests reads as
        // id, method and argument text.
        QTest::newRow("invoke with three strings")
            << R"(<invoke name="_zv_invoke" returntype="xml"><arguments><string>1</string><string>store.get</string><string>{}</string></arguments></invoke>)"
            << true << "_zv_invoke" << QStringList{"1", "store.get", "{}"};
        // Typed values other than strings are skipped rather than converted, so the number 5 adds
        // nothing to the list.
        QTest::newRow("only strings collected")
            << R"(<invoke name="f" returntype="xml"><arguments><number>5</number><string>a</string></arguments></invoke>)"
            << true << "f" << QStringList{"a"};
        // Predefined entities and the character reference &#65; are decoded before the text is
        // stored.
        QTest::newRow("entities restored")
            << R"(<invoke name="f"><arguments><string>&lt;b&gt; &amp; &quot;q&quot; &#65;</string></arguments></invoke>)"
            << true << "f" << QStringList{R"(<b> & "q" A)"};
        // Strings are collected at any depth and in document order, so the one inside the object's
        // array comes before the later top-level one.
        QTest::newRow("string inside object, any depth")
            << R"(<invoke name="f"><arguments><object><property id="k"><array><property id="0"><string>in</string></property></array></property></object><string>out</string></arguments></invoke>)"
            << true << "f" << QStringList{"in", "out"};
        // Everything inside an outer string element, nested elements included, becomes one
        // argument. "a", "b", "c" and "d" join into "abcd", and the inner string adds no entry of
        // its own.
        QTest::newRow("nested elements inside a string join its text")
            << R"(<invoke name="f"><arguments><string>a<b>b<string>c</string></b>d</string></arguments></invoke>)"
            << true << "f" << QStringList{"abcd"};
        // An empty element and a self-closed one both give an empty argument. CDATA content is
        // taken as text, markup characters included.
        QTest::newRow("empty and cdata strings")
            << R"(<invoke name="f"><arguments><string></string><string/><string><![CDATA[<x>]]></string></arguments></invoke>)"
            << true << "f" << QStringList{"", "", "<x>"};
        QTest::newRow("no arguments")
            << R"(<invoke name="g" returntype="xml"><arguments/></invoke>)" << true << "g" << QStringList{};
        // The invoke element need not be the root. Each one met sets the name, so the last one's
        // name wins, while the first adds no arguments here.
        QTest::newRow("later invoke overwrites name")
            << R"(<r><invoke name="a"/><invoke name="b"><arguments><string>x</string></arguments></invoke></r>)"
            << true << "b" << QStringList{"x"};
        QTest::newRow("xml declaration")
            << R"(<?xml version="1.0"?><invoke name="f"/>)" << true << "f" << QStringList{};
        QTest::newRow("non-ascii")
            << QString::fromUtf8(
                   R"(<invoke name="f"><arguments><string>Tiếng Việt ☃</string></arguments></invoke>)")
            << true << "f" << QStringList{QString::fromUtf8("Tiếng Việt ☃")};

        // Empty input fails before anything is written to the target, which parse() checks by
        // finding the stale name still there.
        QTest::newRow("empty text") << "" << false << "" << QStringList{};
        // A name attribute that is present but empty is refused just like a missing one.
        QTest::newRow("empty name") << R"(<invoke name=""><arguments/></invoke>)" << false << ""
                                    << QStringList{};
        QTest::newRow("missing name") << R"(<invoke returntype="xml"/>)" << false << "" << QStringList{};
        QTest::newRow("no invoke") << R"(<call name="f"/>)" << false << "" << QStringList{};
        // Element names are matched case-sensitively.
        QTest::newRow("wrong case") << R"(<Invoke name="f"/>)" << false << "" << QStringList{};
        QTest::newRow("not xml") << "invoke name=f" << false << "" << QStringList{};
        // Parsing fails on malformed documents even after a name and some arguments have already
        // been read.
        QTest::newRow("truncated") << R"(<invoke name="f" returntype="xml"><arguments><string>1</string>)"
                                   << false << "f" << QStringList{"1"};
        QTest::newRow("mismatched tags")
            << R"(<invoke name="f"><arguments></invoke></arguments>)" << false << "f" << QStringList{};
        QTest::newRow("two roots") << R"(<invoke name="f"/><invoke name="g"/>)" << false << "f"
                                   << QStringList{};
        QTest::newRow("undeclared entity")
            << R"(<invoke name="f"><arguments><string>&bogus;</string></arguments></invoke>)" << false << "f"
            << QStringList{};
        // A document type declaration makes parsing fail, so the entities it declares are never
        // expanded into an argument.
        QTest::newRow("dtd refused")
            << R"(<!DOCTYPE invoke [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><invoke name="f"><arguments><string>&b;</string></arguments></invoke>)"
            << false << "" << QStringList{};
        QTest::newRow("depth at limit")
            << nested(kelm::kMaxInvokeXmlDepth - 3) << true << "f" << QStringList{"deep"};
        // One level deeper than the limit already fails.
        QTest::newRow("one level past the limit")
            << nested(kelm::kMaxInvokeXmlDepth - 2) << false << "f" << QStringList{};
        QTest::newRow("too deep") << nested(kelm::kMaxInvokeXmlDepth) << false << "f" << QStringList{};
        // A hundred thousand levels are refused with a plain false return, like any other overly
        // deep input.
        QTest::newRow("very deep") << nested(100000) << false << "f" << QStringList{};
    }
    // The target is filled with stale values first so the checks can tell what the parser wrote.
    // On success both fields must be replaced, and the stale argument must not survive alongside
    // the parsed ones.
    void parse()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QString, name);
        QFETCH(QStringList, args);
        ExternalInterfaceCall call;
        call.name = QStringLiteral("stale");
        call.args = QStringList{"stale"};
        QCOMPARE(kelm::parseInvokeXml(xml, &call), ok);
        // Only empty input is checked to leave the target alone. Other failures may have written
        // part of it, and nothing is asserted about that.
        if (xml.isEmpty()) {
            QCOMPARE(call.name, QStringLiteral("stale")); // untouched
            return;
        }
        if (ok) {
            QCOMPARE(call.name, name);
            QCOMPARE(call.args, args);
        }
        // A null target is allowed.
        QCOMPARE(kelm::parseInvokeXml(xml, nullptr), ok);
    }

    void oversizedRequestIsRefused()
    {
        const QString head = QStringLiteral("<invoke name=\"f\"><arguments><string>");
        const QString tail = QStringLiteral("</string></arguments></invoke>");
        // room is the number of 'x' characters that makes the whole text exactly
        // kMaxInvokeXmlChars long. So the limit counts the full XML text, markup included, and one
        // character more is refused.
        const int room = kelm::kMaxInvokeXmlChars - head.size() - tail.size();
        ExternalInterfaceCall call;
        QVERIFY(kelm::parseInvokeXml(head + QString(room, QLatin1Char('x')) + tail, &call));
        QCOMPARE(call.args.first().size(), room);
        // The same call object is reused. On the refusal only the return value is checked.
        QVERIFY(!kelm::parseInvokeXml(head + QString(room + 1, QLatin1Char('x')) + tail, &call));
    }

    void buildStringRequest()
    {
        QCOMPARE(
            kelm::buildInvokeXml("f", QStringList{"x"}),
            QStringLiteral(
                R"(<invoke name="f" returntype="xml"><arguments><string>x</string></arguments></invoke>)"));
        QCOMPARE(kelm::buildInvokeXml("f", QStringList{}),
                 QStringLiteral(R"(<invoke name="f" returntype="xml"><arguments/></invoke>)"));
        // In the name attribute a quote becomes &quot; and a tab becomes &#9;. Inside text the
        // newline stays literal while <, &, > and the quote are escaped, and an empty argument
        // still writes its string element.
        QCOMPARE(
            kelm::buildInvokeXml("a\"b\tc", QStringList{"", "<&>\"\n"}),
            QStringLiteral(R"(<invoke name="a&quot;b&#9;c" returntype="xml"><arguments><string></string>)"
                           "<string>&lt;&amp;&gt;&quot;\n</string></arguments></invoke>"));
    }

    // The JSON overload writes typed elements. An object's keys become property ids in the
    // object's sorted key order (id, ok, result), true becomes <true/>, and numbers become
    // <number>.
    void buildValueRequest()
    {
        const QJsonObject envelope{{"id", "5"}, {"ok", true}, {"result", QJsonObject{{"a", 1}}}};
        QCOMPARE(
            kelm::buildInvokeXml("_zv_resolve", QList<QJsonValue>{envelope}),
            QStringLiteral(
                R"(<invoke name="_zv_resolve" returntype="xml"><arguments><object><property id="id"><string>5</string></property>)"
                R"(<property id="ok"><true/></property><property id="result"><object><property id="a"><number>1</number></property>)"
                R"(</object></property></object></arguments></invoke>)"));
    }

    // Integral doubles print without a fraction, other numbers with enough digits to round-trip
    // (0.1 prints as 0.10000000000000001), and very large or tiny ones in exponent form. Null and
    // undefined both write <null/>.
    void values_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("xml");
        QTest::newRow("null") << QJsonValue() << "<null/>";
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << "<null/>";
        QTest::newRow("true") << QJsonValue(true) << "<true/>";
        QTest::newRow("false") << QJsonValue(false) << "<false/>";
        QTest::newRow("1") << QJsonValue(1) << "<number>1</number>";
        QTest::newRow("3") << QJsonValue(3.0) << "<number>3</number>";
        QTest::newRow("0.5") << QJsonValue(0.5) << "<number>0.5</number>";
        QTest::newRow("-2.25") << QJsonValue(-2.25) << "<number>-2.25</number>";
        QTest::newRow("0.1") << QJsonValue(0.1) << "<number>0.10000000000000001</number>";
        QTest::newRow("1e21") << QJsonValue(1e21) << "<number>1e+21</number>";
        QTest::newRow("1e-7") << QJsonValue(1e-7) << "<number>9.9999999999999995e-08</number>";
        QTest::newRow("empty string") << QJsonValue("") << "<string></string>";
        QTest::newRow("escaped string")
            << QJsonValue("a<b>&\"c\"\t") << "<string>a&lt;b&gt;&amp;&quot;c&quot;\t</string>";
        // The literal is split so the hex escape stops after 01; written as one literal, "\x01b"
        // would be read as the single character 0x1b. The control character is dropped, while the
        // tab in the previous row is kept.
        QTest::newRow("control chars dropped") << QJsonValue(QStringLiteral("a\x01"
                                                                            "b"))
                                               << "<string>ab</string>";
        QTest::newRow("empty array") << QJsonValue(QJsonArray{}) << "<array/>";
        QTest::newRow("empty object") << QJsonValue(QJsonObject{}) << "<object/>";
        // Arrays are written like objects, with each element in a property whose id is its index.
        QTest::newRow("object with array")
            << QJsonValue(QJsonObject{{"b", QJsonArray{1, "x", QJsonValue(), false}}})
            << R"(<object><property id="b"><array><property id="0"><number>1</number></property><property id="1"><string>x</string></property><property id="2"><null/></property><property id="3"><false/></property></array></property></object>)";
        // Keys come out sorted, so the key starting with "a" precedes "z", and the newline in an
        // attribute is written as &#10;.
        QTest::newRow("keys sorted, attribute escaped")
            << QJsonValue(QJsonObject{{"z", 1}, {"a\"\n", 2}})
            << R"(<object><property id="a&quot;&#10;"><number>2</number></property><property id="z"><number>1</number></property></object>)";
    }
    void values()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, xml);
        QCOMPARE(valueXml(value), xml);
    }

    // Every JSON type survives the trip as a typed argument: the strings the
    // reader collects are those of the value, in document order.
    void roundTripStrings()
    {
        // Keys sort as a, b, n, so reading back yields "x" from the array, "y" from its nested
        // object, then "z", followed by the second argument "last". The number 1 and the null
        // contribute nothing.
        const QJsonValue v =
            QJsonObject{{"a", QJsonArray{"x", 1, QJsonObject{{"k", "y"}}}}, {"b", "z"}, {"n", QJsonValue()}};
        ExternalInterfaceCall call;
        QVERIFY(kelm::parseInvokeXml(kelm::buildInvokeXml("f", QList<QJsonValue>{v, "last"}), &call));
        QCOMPARE(call.name, QStringLiteral("f"));
        QCOMPARE(call.args, (QStringList{"x", "y", "z", "last"}));

        // Plain string arguments come back unchanged. These include JSON text with quotes, a
        // backslash, markup characters and an apostrophe, an empty string, and non-ASCII text.
        const QStringList args{"1", "store.set", QStringLiteral("{\"v\":\"<&>\\\"\x27\"}"), "",
                               QString::fromUtf8("Tiếng Việt")};
        // The call object from the first half is reused, so this also checks that the arguments
        // are replaced rather than appended.
        QVERIFY(kelm::parseInvokeXml(kelm::buildInvokeXml("_zv_invoke", args), &call));
        QCOMPARE(call.args, args);
    }
};

// Runs the tests under a QCoreApplication, without widgets.
QTEST_GUILESS_MAIN(TestExternalInterface)
#include "test_externalinterface.moc"
