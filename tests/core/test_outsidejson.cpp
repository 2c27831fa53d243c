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

    // The first value of a repeated key, an object holding a large text, is
    // given back with the document: reading the same text again and again
    // leaves the heap where it was.
    void repeatedKeysKeepNothing()
    {
        const QByteArray text = "{\"a\":{\"b\":\"" + QByteArray(1 << 20, 'x') + "\"},\"a\":1}";
        QCOMPARE(compact(kelm::outsidejson::read(text)), QStringLiteral(R"({"a":1})"));
        const qint64 before = kelmtest::heapInUse();
        for (int i = 0; i < 32; ++i)
            QVERIFY(!kelm::outsidejson::readObject(text).isEmpty());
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
