#include "../support/heapuse.h"
#include "core/outsidejson.h"

#include <QtTest>

namespace {

QByteArray nested(int depth)
{
    return QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
}

QString compact(const QJsonDocument& doc)
{
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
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
        QTest::newRow("a lone value") << QByteArray("\"x\"") << "" << true;
        QTest::newRow("empty") << QByteArray() << "" << true;
        QTest::newRow("garbage after") << QByteArray("{} x") << "" << true;
        QTest::newRow("trailing comma") << QByteArray("[1,]") << "" << true;
        QTest::newRow("unclosed") << QByteArray(R"({"a":[1)") << "" << true;
        QTest::newRow("bad UTF-8") << QByteArray("[\"\xff\"]") << "" << true;
        QTest::newRow("number out of range") << QByteArray("[1e400]") << "" << true;
        // Qt drops a leading byte order mark from a string, from a key after
        // sorting the keys; it is a character like any other.
        QTest::newRow("byte order mark in strings")
            << QByteArray("{\"\xEF\xBB\xBFk\":\"\xEF\xBB\xBFv\",\"j\":1}")
            << QString::fromUtf8("{\"j\":1,\"\xEF\xBB\xBFk\":\"\xEF\xBB\xBFv\"}") << false;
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
    }

    // Every key of an object is found by Qt's lookup, whatever its
    // characters: Qt finds keys by halving, so the order must be the one its
    // lookups assume (UTF-16 units, where characters past U+FFFF sort before
    // U+E000 and above).
    void keysAreFound()
    {
        const QByteArray text =
            "{\"\xef\xbf\xbd\":1,\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":3,\"z\":4,"
            "\"\xc3\xa9\":5,\"\\ud83d\\ude01\":6,\"\xEF\xBB\xBFk\":7,\"\xf0\x9f\x98\x80x\":8}";
        const QJsonObject o = kelm::outsidejson::readObject(text);
        QCOMPARE(o.size(), 8);
        QStringList keys = o.keys();
        for (int i = 1; i < keys.size(); ++i)
            QVERIFY2(keys[i - 1] < keys[i], qPrintable(keys[i - 1] + " " + keys[i]));
        QSet<int> values;
        for (const QString& k : keys) {
            QVERIFY2(o.contains(k), qPrintable(k));
            values << o.value(k).toInt();
        }
        QCOMPARE(values.size(), 8);
        QCOMPARE(o.value(QChar(0xFEFF) + QStringLiteral("k")).toInt(), 7);
        // Changes to what was read find their places among those keys too.
        QJsonObject changed = o;
        changed.insert(QString::fromUtf8("\xef\xbf\xbe"), 9);
        changed.remove(QStringLiteral("z"));
        QCOMPARE(changed.size(), 8);
        QCOMPARE(changed.value(QString::fromUtf8("\xef\xbf\xbe")).toInt(), 9);
        QCOMPARE(changed.value(QString::fromUtf8("\xf0\x9f\x98\x80")).toInt(), 2);
        QCOMPARE(o.value(QStringLiteral("z")).toInt(), 4);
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
        QTest::newRow("repeated key") << "{\"a\":{\"b\":\"" + large + "\"},\"a\":1}"
                                      << R"({"a":1})";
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
