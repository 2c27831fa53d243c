/*
 * Checks the Flash settings-file codec and the storage-permission helpers built on it, by writing
 * and reading real files under a temporary APPDATA. Expected bytes come from a separate set of
 * small encoders (be16, be32, name0, inline3, sol), so the codec's output is compared hex for hex
 * with an independent build of the same file. Each test starts from an empty directory because
 * init() wipes it and repoints APPDATA at it. settingsPath() and hostPath() give where the code
 * under test is expected to put the global and per-host files. Failure cases check both the return
 * value and that files on disk stay as they were.
 */
#include "../support/testutil.h"
#include "game/flashlso.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using namespace kelm::flashlso;

namespace {

// A small encoder of its own, so that the codec's bytes are checked against
// an independent reading of the format.
QByteArray be16(int v)
{
    // v is cast to quint16, so only its low 16 bits are written, most significant byte first.
    QByteArray b(2, 0);
    qToBigEndian(quint16(v), b.data());
    return b;
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    qToBigEndian(v, b.data());
    return b;
}

QByteArray name0(const QByteArray& s)
{
    // An AMF0 member name is a two-byte big-endian byte count followed by the bytes, so
    // name0("gain") is 00 04 and then the four letters.
    return be16(s.size()) + s;
}
QByteArray inline3(const QByteArray& s)
{
    // The header is the byte length shifted left with the low bit set, marking the string as
    // inline rather than a reference: "gain" (4 bytes) gets 4*2+1 = 9. A single header byte only
    // covers lengths up to 63.
    return QByteArray(1, char(s.size() * 2 + 1)) + s;
}

// An eight-byte big-endian double payload, placed after a number marker in every klimit member the
// code is expected to write.
const QByteArray MinusTwo = QByteArray::fromHex("c000000000000000");

QByteArray sol(const QByteArray& name, quint32 version, const QByteArray& members)
{
    // The length field counts everything after itself: the 4 tag bytes, the 6 fixed bytes and the
    // body, hence body.size() + 10. A 20-byte body gives a field of 30 and a 36-byte file.
    const QByteArray body = name0(name) + be32(version) + members;
    return QByteArray::fromHex("00bf") + be32(quint32(body.size() + 10)) + "TCSO" +
           QByteArray::fromHex("000400000000") + body;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so a missing file compares equal to an empty
    // expectation.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent directories are created first so a test can plant a file at the nested settings path.
    // A failing QVERIFY here only returns from this helper, not from the calling test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray defaultsAmf0()
{
    // defaultklimit uses number marker 0 and defaultalways uses boolean marker 1 with value 1;
    // each is followed by the zero byte that ends every top-level member.
    return name0("defaultklimit") + '\0' + MinusTwo + '\0' + name0("defaultalways") +
           QByteArray::fromHex("010100");
}

// A settings file in AMF3 with other members: an integer of -1, a nested
// object, an array holding a string reference and an object whose traits are
// a reference, a double, null and undefined.
QByteArray amf3Members(const QByteArray& klimit)
{
    // klimit is spliced in raw so each test supplies its own marker. The list array holds two
    // dense items (header 05 = 2*2+1): a reference to string entry 0, the name "gain", and an
    // object whose traits refer to those of the domains object.
    return inline3("gain") + QByteArray::fromHex("04ffffffff00") + // gain = -1
           inline3("defaultklimit") + klimit + '\0' +              //
           inline3("domains") + QByteArray::fromHex("0a0b01") + inline3("a.vn") + "\x03\x01" + '\0' +   //
           inline3("list") + QByteArray::fromHex("0905010600") + QByteArray::fromHex("0a0101") + '\0' + //
           inline3("pi") + QByteArray::fromHex("05400921fb54442d18") + '\0' +                           //
           inline3("nothing") + QByteArray::fromHex("0100") + inline3("undef") + QByteArray::fromHex("0000");
}

// Objects nested depth deep under one top-level member.
QByteArray nestedAmf0(int depth)
{
    // This opens depth objects named "k" and closes each with an empty name plus end marker 09.
    // Depth 2 gives k, 03, k, 03, 000009, 000009 and then the member's padding byte.
    QByteArray b = name0("k");
    for (int i = 1; i < depth; ++i)
        b += '\x03' + name0("k");
    b += '\x03';
    for (int i = 0; i < depth; ++i)
        b += QByteArray::fromHex("000009");
    return sol("n", 0, b + '\0');
}

QByteArray nestedAmf3(int depth)
{
    // The first object carries its traits, the others refer to them; every
    // inner member name refers to the top-level name "k".
    QByteArray b = inline3("k") + QByteArray::fromHex("0a0b01");
    for (int i = 1; i < depth; ++i)
        b += QByteArray::fromHex("000a01");
    // Each 01 is the empty name that ends one object's dynamic members, so depth of them close
    // every nested object before the top-level padding byte.
    return sol("n", 3, b + QByteArray(depth, '\x01') + '\0');
}

} // namespace

class TestFlashLso : public QObject
{
    Q_OBJECT

private:
    // The temporary directory lives as long as the test object and is shared by every slot; init()
    // empties it between tests.
    QTemporaryDir m_dir;
    QString settingsPath() const
    {
        return m_dir.path() + "/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys/settings.sol";
    }
    QString hostPath(const QString& host) const
    {
        return m_dir.path() + "/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys/#" + host +
               "/settings.sol";
    }

private slots:
    void init()
    {
        // Wiping and recreating the directory and pointing APPDATA at it gives each test a clean
        // start with no settings file.
        QVERIFY(QDir(m_dir.path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_dir.path()));
        qputenv("APPDATA", m_dir.path().toUtf8());
    }

    void defaultsFromNothing()
    {
        QVERIFY(applyStorageDefaults());
        const QByteArray bytes = readFile(settingsPath());
        QCOMPARE(bytes.toHex(), sol("settings", 0, defaultsAmf0()).toHex());
        // The header length must equal the file size minus the two magic bytes and the four-byte
        // field itself.
        QCOMPARE(qFromBigEndian<quint32>(bytes.constData() + 2), quint32(bytes.size() - 6));
    }

    void allowHostFromNothing()
    {
        kelmtest::MessageCapture log;
        // Surrounding spaces and capitals are dropped, so the host appears as vollo.zing.vn in the
        // domains object, in the per-host directory name and in the per-host file's name.
        QVERIFY(allowUnlimitedStorage("  Vollo.Zing.VN "));
        // The domains object is placed before the default members and holds one boolean member per
        // allowed host.
        const QByteArray domains =
            name0("domains") + '\x03' + name0("vollo.zing.vn") + "\x01\x01" + QByteArray::fromHex("00000900");
        QCOMPARE(readFile(settingsPath()).toHex(), sol("settings", 0, domains + defaultsAmf0()).toHex());
        const QByteArray host = name0("allow") + QByteArray::fromHex("010000") + name0("always") +
                                QByteArray::fromHex("010000") + name0("klimit") + '\0' + MinusTwo + '\0';
        QCOMPARE(readFile(hostPath("vollo.zing.vn")).toHex(), sol("vollo.zing.vn/settings", 0, host).toHex());
        QVERIFY(log.count("[flashlso] cho phep local storage khong gioi han cho vollo.zing.vn") == 1);

        // Already allowed: nothing is written, not even the per-host file.
        QVERIFY(QFile::remove(hostPath("vollo.zing.vn")));
        const QByteArray before = readFile(settingsPath());
        QVERIFY(allowUnlimitedStorage("vollo.zing.vn"));
        QVERIFY(!QFile::exists(hostPath("vollo.zing.vn")));
        QCOMPARE(readFile(settingsPath()), before);

        // A second host joins the same domains object.
        QVERIFY(allowUnlimitedStorage("b.vn"));
        // verified means the file parsed and re-serialized to the same bytes. After two writes it
        // must still verify, with b.vn listed after vollo.zing.vn.
        const SolFile again = loadSettings(settingsPath(), "x");
        QVERIFY(again.verified);
        const auto d = findProperty(again.properties, "domains");
        QVERIFY(d && d->properties.size() == 2 && d->properties.at(1).name == "b.vn");
    }

    void refusedHosts_data()
    {
        // Empty or blank hosts, and hosts containing a path separator, must be refused before
        // anything is written.
        QTest::addColumn<QString>("host");
        QTest::newRow("empty") << "";
        QTest::newRow("blank") << "   ";
        QTest::newRow("slash") << "a.vn/x";
        QTest::newRow("backslash") << "a.vn\\..";
    }
    void refusedHosts()
    {
        QFETCH(QString, host);
        QVERIFY(!allowUnlimitedStorage(host));
        QVERIFY(!QFile::exists(settingsPath()));
    }

    void noAppData()
    {
        // With APPDATA empty no path can be formed: every entry point fails and the temporary
        // directory stays empty.
        qputenv("APPDATA", "");
        QVERIFY(sysDir().isEmpty());
        QVERIFY(settingsSolPath().isEmpty());
        QVERIFY(!applyStorageDefaults());
        QVERIFY(!allowUnlimitedStorage("a.vn"));
        QVERIFY(QDir(m_dir.path()).isEmpty());
    }

    // Other members keep their order and bytes; an AMF3 integer limit becomes
    // a double in place and the missing default is appended.
    void amf3DefaultsKeepOtherMembers()
    {
        // klimit starts as an AMF3 integer (marker 04) in a file named Custom.
        const QByteArray original = sol("Custom", 3, amf3Members(QByteArray::fromHex("0464")));
        writeFile(settingsPath(), original);
        const SolFile loaded = loadSettings(settingsPath(), "settings");
        QVERIFY(loaded.existed && loaded.verified);
        QCOMPARE(loaded.name, QString("Custom"));
        QCOMPARE(loaded.amfVersion, 3u);
        // Seven members in file order: gain, defaultklimit, domains, list, pi, nothing and undef.
        QCOMPARE(loaded.properties.size(), 7);
        // AMF3 integers come back as numbers flagged isInteger; ffffffff is -1 in 29-bit two's
        // complement.
        QCOMPARE(loaded.properties.at(0).value.number, -1.0);
        QVERIFY(loaded.properties.at(0).value.isInteger);
        const AmfValue list = loaded.properties.at(3).value;
        QCOMPARE(list.type, AmfType::Array);
        QCOMPARE(list.items.size(), 2);
        QCOMPARE(list.items.at(0).string, QString("gain"));
        QCOMPARE(list.items.at(1).type, AmfType::Object);

        QVERIFY(applyStorageDefaults());
        // The result is the input with klimit rewritten as double marker 05 in its original slot
        // and defaultalways appended last as AMF3 true (03). The name Custom and version 3 are
        // kept.
        const QByteArray expected =
            sol("Custom", 3, amf3Members("\x05" + MinusTwo) + inline3("defaultalways") + "\x03" + '\0');
        QCOMPARE(readFile(settingsPath()).toHex(), expected.toHex());
    }

    void amf0RoundTrip()
    {
        // A nested object with a number and a boolean, plus a non-ASCII string whose name0 prefix
        // counts UTF-8 bytes rather than characters.
        const QByteArray members = name0("s") + '\x02' + name0("héllo") + '\0' + name0("o") + '\x03' +
                                   name0("n") + '\0' + QByteArray::fromHex("3ff0000000000000") + name0("t") +
                                   QByteArray::fromHex("0101000009") + '\0' + defaultsAmf0();
        const QByteArray original = sol("settings", 0, members);
        QString name;
        QList<AmfProperty> props;
        // Seeded with 99 so the check below proves parseSol sets the version.
        quint32 version = 99;
        QVERIFY(parseSol(original, &name, &props, &version));
        QCOMPARE(version, 0u);
        QCOMPARE(props.at(0).value.string, QString("héllo"));
        // props[1] is the object o; its second member t holds the boolean.
        QCOMPARE(props.at(1).value.properties.at(1).value.boolean, true);
        QCOMPARE(serializeSol(name, props, version).toHex(), original.toHex());
    }

    void u29_data()
    {
        // AMF3 integers carry seven bits in each leading byte, with the high bit meaning another
        // byte follows, and a full eight bits in a fourth byte. 128 takes two bytes, 81 then 00,
        // and 0x200000 takes four: 80 c0 80 00. Negatives use 29-bit two's complement, so the
        // minimum -0x10000000 is c0 80 80 00.
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("0") << 0.0 << QByteArray::fromHex("00");
        QTest::newRow("0x7f") << 127.0 << QByteArray::fromHex("7f");
        QTest::newRow("0x80") << 128.0 << QByteArray::fromHex("8100");
        QTest::newRow("0x3fff") << double(0x3FFF) << QByteArray::fromHex("ff7f");
        QTest::newRow("0x4000") << double(0x4000) << QByteArray::fromHex("818000");
        QTest::newRow("0x1fffff") << double(0x1FFFFF) << QByteArray::fromHex("ffff7f");
        QTest::newRow("0x200000") << double(0x200000) << QByteArray::fromHex("80c08000");
        QTest::newRow("max") << double(0x0FFFFFFF) << QByteArray::fromHex("bfffffff");
        QTest::newRow("-1") << -1.0 << QByteArray::fromHex("ffffffff");
        QTest::newRow("min") << double(-0x10000000) << QByteArray::fromHex("c0808000");
    }
    void u29()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, bytes);
        // Each value becomes a one-member AMF3 file. Serializing must give exactly these bytes,
        // and parsing them must return the value still flagged as an integer.
        const QByteArray file = sol("n", 3, inline3("v") + '\x04' + bytes + '\0');
        QCOMPARE(serializeSol("n", {{"v", AmfValue::makeNumber(value, true)}}, 3).toHex(), file.toHex());
        QString name;
        QList<AmfProperty> props;
        quint32 version;
        QVERIFY(parseSol(file, &name, &props, &version));
        QCOMPARE(props.at(0).value.number, value);
        QVERIFY(props.at(0).value.isInteger);
    }

    void amf3Strings()
    {
        // Names share the table with values; empty strings stay out of it,
        // so "x" is entry 0, "e" entry 1 and "y" entry 2.
        const QList<AmfProperty> props{{"x", AmfValue::makeString("")},
                                       {"e", AmfValue::makeString("")},
                                       {"y", AmfValue::makeString("x")},
                                       {"z", AmfValue::makeString("y")}};
        // A reference header is the table index shifted left with the low bit clear: "x" at 0
        // gives 00 and "y" at 2 gives 04. Empty strings are written inline as 01 every time.
        const QByteArray expected =
            sol("n", 3,
                inline3("x") + "\x06\x01" + '\0' + inline3("e") + "\x06\x01" + '\0' + inline3("y") +
                    QByteArray::fromHex("060000") + inline3("z") + "\x06\x04" + '\0');
        QCOMPARE(serializeSol("n", props, 3).toHex(), expected.toHex());
    }

    // A file this codec cannot read, or would not write back the same, is
    // never written: the global file stays, the per-host file still is.
    void unreadableLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("file");
        // warning is the expected log prefix: unreadable when parsing fails, mismatch when parsing
        // succeeds but re-serializing gives different bytes.
        QTest::addColumn<QString>("warning");
        const QString unreadable = "[flashlso] khong doc duoc";
        const QString mismatch = "[flashlso] doc-ghi khong khop cho";
        QTest::newRow("amf3 date") << sol("settings", 3,
                                          inline3("d") + QByteArray::fromHex("0801") + QByteArray(8, 0) +
                                              '\0')
                                   << unreadable;
        QTest::newRow("amf0 strict array")
            << sol("settings", 0, name0("a") + QByteArray::fromHex("0a00000000") + '\0') << unreadable;
        QTest::newRow("amf0 null") << sol("settings", 0, name0("a") + QByteArray::fromHex("0500"))
                                   << unreadable;
        QTest::newRow("object reference") << sol("settings", 3,
                                                 inline3("o") + QByteArray::fromHex("0a0b0101") + '\0' +
                                                     inline3("p") + QByteArray::fromHex("0a00") + '\0')
                                          << unreadable;
        QTest::newRow("array reference")
            << sol("settings", 3, inline3("a") + QByteArray::fromHex("0900") + '\0') << unreadable;
        QTest::newRow("typed object")
            << sol("settings", 3, inline3("o") + QByteArray::fromHex("0a0b") + inline3("Cls") + "\x01" + '\0')
            << unreadable;
        QTest::newRow("sealed members")
            << sol("settings", 3,
                   inline3("o") + QByteArray::fromHex("0a1b01") + inline3("m") + "\x03\x01" + '\0')
            << unreadable;
        QTest::newRow("traits out of range")
            << sol("settings", 3, inline3("o") + QByteArray::fromHex("0a0101") + '\0') << unreadable;
        QTest::newRow("string reference out of range")
            << sol("settings", 3, inline3("s") + QByteArray::fromHex("0602") + '\0') << unreadable;
        // The member lacks the trailing zero byte.
        QTest::newRow("no padding") << sol("settings", 0, name0("a") + QByteArray::fromHex("0101"))
                                    << unreadable;
        QTest::newRow("bad version") << sol("settings", 1, {}) << unreadable;
        QTest::newRow("bad magic") << QByteArray("\x00\xbe", 2) + sol("settings", 0, {}).mid(2) << unreadable;
        QTest::newRow("amf3 string length 0x0fffffff")
            << sol("settings", 3, inline3("s") + QByteArray::fromHex("06ffffffff") + "abc") << unreadable;
        QTest::newRow("amf3 dense count 0x0fffffff")
            << sol("settings", 3, inline3("a") + QByteArray::fromHex("09ffffffff01") + "\x01\x01")
            << unreadable;
        QTest::newRow("amf0 length past end")
            << sol("settings", 0, name0("s") + QByteArray::fromHex("02ffff") + "abc") << unreadable;
        // be16(1) announces a one-byte name that never follows.
        QTest::newRow("last name one byte short")
            << sol("settings", 0, defaultsAmf0() + be16(1)) << unreadable;
        // The stray bytes after the empty name parse but are not reproduced on writing.
        QTest::newRow("bytes after empty name")
            << sol("settings", 0, defaultsAmf0() + be16(0) + "junk") << mismatch;
        // A boolean byte of 2 parses, but the written bytes differ from the input.
        QTest::newRow("boolean 2") << sol("settings", 0, name0("b") + QByteArray::fromHex("010200"))
                                   << mismatch;
        // 80 01 is the value 1 spread over two bytes; the writer uses the one-byte form, so the
        // round trip differs.
        QTest::newRow("long u29") << sol("settings", 3, inline3("i") + QByteArray::fromHex("04800100"))
                                  << mismatch;
        // The header claims length 7, while the serializer writes the real length.
        QTest::newRow("length field")
            << sol("settings", 0, defaultsAmf0()).replace(2, 4, be32(7)) << mismatch;
    }
    void unreadableLeftAlone()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, warning);
        writeFile(settingsPath(), file);
        kelmtest::MessageCapture log;
        // Both operations refuse the file and each logs the warning once, hence the count of 2.
        // The per-host file is still written while the global one is left alone.
        QVERIFY(!applyStorageDefaults());
        QVERIFY(!allowUnlimitedStorage("a.vn"));
        QCOMPARE(readFile(settingsPath()), file);
        QVERIFY(QFile::exists(hostPath("a.vn")));
        QCOMPARE(log.count(warning + " " + settingsPath() + " - KHONG dung toi file nay"), 2);
        const SolFile sol = loadSettings(settingsPath(), "dflt");
        QVERIFY(sol.existed && !sol.verified);
        // A mismatch file did parse, so its own name "settings" is reported; an unreadable one
        // falls back to the given default.
        QCOMPARE(sol.name, warning.contains("khop") ? QString("settings") : QString("dflt"));
    }

    void nesting_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("parses");
        // 64 nested objects are accepted and 65 refused, in both encodings; 100000 levels are
        // refused as well.
        QTest::newRow("amf0 64 deep") << nestedAmf0(64) << true;
        QTest::newRow("amf0 65 deep") << nestedAmf0(65) << false;
        QTest::newRow("amf0 100000 deep") << nestedAmf0(100000) << false;
        QTest::newRow("amf3 64 deep") << nestedAmf3(64) << true;
        QTest::newRow("amf3 65 deep") << nestedAmf3(65) << false;
        QTest::newRow("amf3 100000 deep") << nestedAmf3(100000) << false;
    }
    void nesting()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, parses);
        QString name;
        QList<AmfProperty> props;
        quint32 version;
        QCOMPARE(parseSol(file, &name, &props, &version), parses);
        // Accepted files must also serialize back to the same bytes.
        if (parses)
            QCOMPARE(serializeSol(name, props, version).toHex(), file.toHex());
    }

    void missingFile()
    {
        // A missing file is not an error: it is reported as not existing, with the default name
        // and AMF version 0.
        const SolFile sol = loadSettings(m_dir.path() + "/none.sol", "dflt");
        QVERIFY(!sol.existed && !sol.verified);
        QCOMPARE(sol.name, QString("dflt"));
        QCOMPARE(sol.amfVersion, 0u);
    }

    void writeFailureKeepsNothingHalfWritten()
    {
        // plain is an ordinary file, so plain/sub cannot be created. The write must fail, log the
        // target path followed by " :", and leave plain untouched.
        writeFile(m_dir.path() + "/plain", "x");
        kelmtest::MessageCapture log;
        QVERIFY(!writeSolFile(m_dir.path() + "/plain/sub/settings.sol", "abc"));
        QVERIFY(!log.find("[flashlso] khong mo duoc de ghi " + m_dir.path() + "/plain/sub/settings.sol :")
                     .isEmpty());
        QCOMPARE(readFile(m_dir.path() + "/plain"), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestFlashLso)
#include "test_flashlso.moc"
