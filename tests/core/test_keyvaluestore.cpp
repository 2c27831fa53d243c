/*
 * Checks KeyValueStore, which keeps one JSON object of named sections, each mapping keys to
 * values, and saves it to Store.zv in the app data folder as base64 of AES-CBC ciphertext. A save
 * goes straight to disk when no DiskWriter is set and is queued on the writer's thread when one
 * is; the file is checked through the external helper's read-store command or by decrypting it
 * directly. init resets the deployment settings and deletes the file before each slot. The slots
 * cover name rules, persistence, damaged and foreign files, read-only use, queued saves, memory
 * bounds, file permissions, leftover temporary files and saving after the writer shuts down.
 */
#include "../support/heapuse.h"
#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"
#include "core/crypto.h"
#include "core/diskwriter.h"
#include "core/keyvaluestore.h"
#include "core/outsidejson.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QStandardPaths>
#include <QtTest>

using kelm::KeyValueStore;

// Store.zv is read back by an independent implementation
// (tests/support/kelmcrypto.py) with the built-in default key and IV.
class TestKeyValueStore : public QObject
{
    Q_OBJECT

    static QString path() { return KeyValueStore::filePath(); }
    // Decrypts the file with the helper and parses what it prints; on failure it logs the helper's
    // error output and still returns a parse result, so the comparison that follows fails.
    static QJsonObject fileJson()
    {
        const auto r = kelmtest::runKelmCrypto({"read-store", path()});
        if (!r.ok)
            qWarning() << r.err;
        return kelmtest::parseObject(r.out);
    }

private slots:
    void init()
    {
        // Default deployment settings mean the built-in key and IV; one slot replaces them.
        kelm::setDeployment(kelm::DeploymentSettings());
        QFile::remove(path());
        // Also removes a folder with the file's name, which failedWritesLoseNothing creates.
        QDir(path()).removeRecursively();
    }

    void fileLivesInTheDataFolder()
    {
        // The folder name comes from the application name that main sets.
        QCOMPARE(path(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/Store.zv");
        QVERIFY(path().contains("KelmVollo"));
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // 60 letters plus four allowed characters make 64, the longest name accepted; 65 is
        // rejected.
        QTest::newRow("64 allowed") << QString(60, 'a') + "._-9" << true;
        QTest::newRow("65") << QString(65, 'a') << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("accented") << QStringLiteral("tiếng") << false;
        // Rejected even though the only bad character is at the end.
        QTest::newRow("newline at end") << "abc\n" << false;
        QTest::newRow("mixed case") << "AbC.d_e-1" << true;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(KeyValueStore::isValidName(name), valid);
        KeyValueStore s;
        s.load();
        // Both section and key names are checked; an invalid one makes setValue and remove return
        // false and stores nothing.
        QCOMPARE(s.setValue(name, "k", 1), valid);
        QCOMPARE(s.setValue("sec", name, 1), valid);
        QCOMPARE(s.remove(name, "k"), valid);
        if (!valid) {
            QVERIFY(s.value(name, "k").isNull());
            QVERIFY(s.value("sec", name).isNull());
        }
    }

    void missingIsUndefined()
    {
        KeyValueStore s;
        QVERIFY(!s.isLoaded());
        s.load();
        QVERIFY(s.isLoaded());
        // A missing key reads as undefined, not null, both before and after its section exists.
        QVERIFY(s.value("ui", "lang").isUndefined());
        QVERIFY(s.setValue("ui", "x", 1));
        QVERIFY(s.value("ui", "lang").isUndefined());
    }

    void valuesSurviveARestart()
    {
        {
            kelm::DiskWriter w;
            KeyValueStore s;
            // With a writer set, saves are queued on its thread.
            s.setWriter(&w);
            s.load();
            QVERIFY(s.setValue("ui", "lang", "en"));
            QCOMPARE(s.value("ui", "lang").toString(), QStringLiteral("en"));
            QVERIFY(s.setValue("game", "sizePercent", 125));
            w.shutdown(); // as the application does before the store goes
        }
        KeyValueStore again;
        again.load();
        QCOMPARE(again.value("ui", "lang").toString(), QStringLiteral("en"));
        QCOMPARE(again.value("game", "sizePercent").toInt(), 125);
        // The raw file holds only base64 characters.
        const QByteArray raw = kelmtest::readAll(path());
        QVERIFY(!raw.isEmpty());
        QVERIFY(QRegularExpression("^[A-Za-z0-9+/=]+$").match(QString::fromLatin1(raw)).hasMatch());
        QCOMPARE(fileJson(), (QJsonObject{{"game", QJsonObject{{"sizePercent", 125}}},
                                          {"ui", QJsonObject{{"lang", "en"}}}}));
    }

    void readsAFileWrittenElsewhere()
    {
        const QByteArray json =
            R"({"swf":{"k":[1,"hai",{"ba":null}]},"update":{"snoozeUntilMs":1700000000000}})";
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, json).ok);
        KeyValueStore s;
        s.load();
        QCOMPARE(s.value("update", "snoozeUntilMs").toDouble(), 1700000000000.0);
        QCOMPARE(s.value("swf", "k").toArray().at(1).toString(), QStringLiteral("hai"));
    }

    void keyAndIvComeFromTheDeployment()
    {
        // A 32-character key and a 16-character IV, the AES-256 key size and the AES block size,
        // replace the built-in ones.
        QJsonObject d{{kelm::DeploymentSettings::StoreKey, QString(32, 'K')},
                      {kelm::DeploymentSettings::StoreIv, QString(16, 'V')}};
        kelm::setDeployment(kelm::DeploymentSettings(d));
        KeyValueStore s;
        // setValue works without an explicit load and writes the file with the new key.
        QVERIFY(s.setValue("a", "b", true));
        QVERIFY(!kelmtest::runKelmCrypto({"read-store", path()}).ok); // not the default key any more
        const QString dep = QDir::temp().filePath("dep.json");
        QVERIFY(kelmtest::writeAll(dep, QJsonDocument(d).toJson()));
        const auto r = kelmtest::runKelmCrypto({"read-store", path(), "--deployment", dep});
        // Given the same deployment file, the helper prints exactly the compact JSON.
        QCOMPARE(r.out, QByteArray(R"({"a":{"b":true}})"));
    }

    void removingTheLastKeyRemovesTheSection()
    {
        KeyValueStore s;
        s.load();
        QVERIFY(s.setValue("net", "apiStep", 1));
        QVERIFY(s.setValue("ui", "lang", "vi"));
        // Removing apiStep leaves net empty, so net is gone from the file.
        QVERIFY(s.remove("net", "apiStep"));
        QCOMPARE(fileJson(), (QJsonObject{{"ui", QJsonObject{{"lang", "vi"}}}}));
    }

    void removingAMissingKeyWritesNothing()
    {
        KeyValueStore s;
        s.load();
        // remove returns true for a key that was never there, and no file is created.
        QVERIFY(s.remove("ui", "lang"));
        QVERIFY(!QFile::exists(path()));
    }

    void aSectionThatIsNotAnObjectIsReplaced()
    {
        // A section stored as a string reads as missing, and the first setValue replaces it with
        // an object.
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, R"({"ui":"oops"})").ok);
        KeyValueStore s;
        s.load();
        QVERIFY(s.value("ui", "lang").isUndefined());
        QVERIFY(s.setValue("ui", "lang", "en"));
        QCOMPARE(fileJson(), (QJsonObject{{"ui", QJsonObject{{"lang", "en"}}}}));
    }

    // A member of the file that is not an object gives way to a section of
    // the same name for good: removing that section's last key leaves
    // neither.
    void aReplacedMemberDoesNotComeBack_data()
    {
        QTest::addColumn<bool>("withWriter");
        QTest::newRow("saved at once") << false;
        QTest::newRow("saved on the disk thread") << true;
    }
    void aReplacedMemberDoesNotComeBack()
    {
        QFETCH(bool, withWriter);
        // Setting s.k turns the number member s into a section; removing k then drops s entirely
        // instead of restoring 5, while t keeps its value.
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, R"({"s":5,"t":1})").ok);
        kelm::DiskWriter w;
        KeyValueStore s;
        if (withWriter)
            s.setWriter(&w);
        s.load();
        QVERIFY(s.setValue("s", "k", 1));
        QVERIFY(s.remove("s", "k"));
        // Without a writer set nothing is queued; with one, this waits for the queued saves.
        QVERIFY(w.flush());
        QVERIFY(s.value("s", "k").isUndefined());
        QCOMPARE(fileJson(), (QJsonObject{{"t", 1}}));
    }

    void onlyTheLastOfManySavesIsWritten()
    {
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        QSemaphore gate;
        // The gated job holds all ten saves behind it.
        w.submit([&] { gate.acquire(); }); // keep the disk thread busy
        for (int i = 0; i < 10; ++i)
            QVERIFY(s.setValue("clone", "n", i));
        QVERIFY(!QFile::exists(path())); // nothing written on the caller's thread
        gate.release();
        QVERIFY(w.flush());
        // After the queued saves run, the file holds the final value, 9.
        QCOMPARE(fileJson(), (QJsonObject{{"clone", QJsonObject{{"n", 9}}}}));
    }

    // Memory follows the store's size, not the number of writes: twenty
    // thousand overwrites of one 2 KB value, all in one burst for the disk
    // thread, leave the heap about where one write leaves it.
    void overwritesDoNotGrowMemory()
    {
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        // 2048 characters, 4 KB as UTF-16.
        const QString text(2048, QLatin1Char('v'));
        QVERIFY(s.setValue("swf", "big", text));
        QVERIFY(w.flush());
        const qint64 before = kelmtest::heapInUse();
        // Four rounds of 5000 overwrites, each round queued behind a blocked job: 20000 saves in
        // all.
        for (int round = 0; round < 4; ++round) {
            QSemaphore gate;
            w.submit([&] { gate.acquire(); });
            for (int i = 0; i < 5000; ++i)
                QVERIFY(s.setValue("swf", "big", text + QString::number(i)));
            gate.release();
            QVERIFY(w.flush());
        }
        const qint64 grown = kelmtest::heapInUse() - before;
        // The limit is 4 MB; 5000 copies of a 4 KB value would come to about 20 MB.
        QVERIFY2(grown < 4 * 1024 * 1024, qPrintable(QString::number(grown)));
        // The last value of the last round ends in 4999.
        QCOMPARE(fileJson(), (QJsonObject{{"swf", QJsonObject{{"big", text + "4999"}}}}));
    }

    // A value taken from a large parsed document holds only itself once set:
    // a string Qt takes out of a document shares the document's storage.
    void valuesFromALargeDocumentHoldOnlyThemselves()
    {
        // A short keep member followed by 1 << 20, that is 1048576, bytes of x.
        const QByteArray text = "{\"keep\":\"small\",\"x\":\"" + QByteArray(1 << 20, 'x') + "\"}";
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        // Setting one value before the measurement puts the section and the first save in the
        // baseline.
        QVERIFY(s.setValue("page", "k0", kelm::outsidejson::readObject(text).value("keep")));
        QVERIFY(w.flush());
        const qint64 before = kelmtest::heapInUse();
        for (int i = 1; i <= 16; ++i)
            QVERIFY(s.setValue("page", "k" + QString::number(i),
                               kelm::outsidejson::readObject(text).value("keep")));
        QVERIFY(w.flush());
        const qint64 grown = kelmtest::heapInUse() - before;
        QVERIFY2(grown < 1024 * 1024, qPrintable(QString::number(grown)));
        QCOMPARE(s.value("page", "k16").toString(), QStringLiteral("small"));
        // k0 to k16 make 17 keys.
        QCOMPARE(fileJson().value("page").toObject().size(), 17);
    }

    // The file holds exactly the compact JSON text of the whole data object:
    // members of a loaded file that are not sections included, after a burst
    // of changes queued while the disk thread was busy. The expected text is
    // made by changing one JSON object the plain way.
    void fileIsTheWholeObjectByteForByte()
    {
        // The starting file mixes members that are not sections, an empty section, text needing
        // escapes, and a number past 2^53, where doubles no longer hold every integer.
        QJsonObject expected{
            {"a", 5},
            {"list", QJsonArray{1, "x"}},
            {"empty", QJsonObject()},
            {"ui", QJsonObject{{"lang", "vi"}, {"x", QJsonObject{{"deep", true}}}}},
            {"swf", QJsonObject{{"big", 9007199254740993.0}, {"text", "Tiếng Việt \"q\"\n"}}}};
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, QJsonDocument(expected).toJson()).ok);
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        QSemaphore gate;
        // Every change below is made while the disk thread is blocked, so it sees them only after
        // the whole burst.
        w.submit([&] { gate.acquire(); });
        // Each change goes to the store and is applied the same way to expected, which then holds
        // the object the file must contain.
        auto set = [&](const QString& section, const QString& key, const QJsonValue& value) {
            QVERIFY(s.setValue(section, key, value));
            QJsonObject o = expected.value(section).toObject();
            o.insert(key, value);
            expected.insert(section, o);
        };
        // Mirrors the removal, dropping the section from expected when its last key goes.
        auto remove = [&](const QString& section, const QString& key) {
            QVERIFY(s.remove(section, key));
            QJsonObject o = expected.value(section).toObject();
            o.remove(key);
            if (o.isEmpty())
                expected.remove(section);
            else
                expected.insert(section, o);
        };
        set("ui", "lang", "en");
        set("a", "now", "an object");
        set("swf", "n", 1.5);
        set("new", "list", QJsonArray{QJsonObject{{"k", QJsonValue::Null}}});
        set("ui", "x", QJsonValue(QJsonValue::Undefined));
        // No value for a new section leaves it empty; removing a section's last key drops it.
        set("blank", "k", QJsonValue(QJsonValue::Undefined));
        // Removing text, big and n empties swf, so it leaves both the file and expected.
        remove("swf", "text");
        remove("swf", "big");
        remove("swf", "n");
        set("empty", "k", -7);
        gate.release();
        QVERIFY(w.flush());
        // Decrypting here with the built-in key and IV, instead of through the helper, lets the
        // bytes themselves be compared, including member order and number formatting.
        const QByteArray plain = kelm::crypto::aesCbcDecrypt(
            QByteArray::fromBase64(kelmtest::readAll(path())), kelm::DeploymentSettings::StoreKeyDefault,
            kelm::DeploymentSettings::StoreIvDefault);
        // Compact output of a QJsonObject lists keys in sorted order, so equal objects give equal
        // bytes.
        QCOMPARE(plain, QJsonDocument(expected).toJson(QJsonDocument::Compact));
        // Setting x to undefined removed it, so reading it gives undefined.
        QCOMPARE(s.value("ui", "x").type(), QJsonValue::Undefined);
        // a, a plain number in the loaded file, is now a section.
        QCOMPARE(s.value("a", "now").toString(), QStringLiteral("an object"));
    }

    // What the disk thread writes follows what never went through it: a
    // reload, saves made without a writer, changes made read-only.
    void queuedSavesCarryEverything()
    {
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        // Saved before the helper rewrites the file, so the reload below drops it.
        QVERIFY(s.setValue("s", "beforeLoad", 1));
        QVERIFY(w.flush());
        // The helper replaces the file while the store is open; the next load reads ext and loses
        // beforeLoad.
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, R"({"ext":{"k":1}})").ok);
        s.load();
        QVERIFY(s.setValue("s", "afterLoad", 2));
        QVERIFY(w.flush());
        QCOMPARE(fileJson(),
                 (QJsonObject{{"ext", QJsonObject{{"k", 1}}}, {"s", QJsonObject{{"afterLoad", 2}}}}));
        // Without a writer this save happens at once on the test thread.
        s.setWriter(nullptr);
        QVERIFY(s.setValue("s", "withoutWriter", 3));
        s.setWriter(&w);
        // Changes made read-only stay in memory, and the next queued save writes them along with
        // everything else.
        s.setReadOnly(true);
        QVERIFY(s.setValue("s", "readOnly", 4));
        s.setReadOnly(false);
        QVERIFY(s.setValue("s", "queued", 5));
        // withoutWriter and readOnly never went through the writer, yet the queued save writes
        // them too.
        QVERIFY(w.flush());
        QCOMPARE(
            fileJson(),
            (QJsonObject{
                {"ext", QJsonObject{{"k", 1}}},
                {"s", QJsonObject{{"afterLoad", 2}, {"withoutWriter", 3}, {"readOnly", 4}, {"queued", 5}}}}));
    }

    void damagedFilesLoadEmptyAndAreReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hello, world\n");
        QTest::newRow("JSON in clear") << QByteArray(R"({"ui":{"lang":"en"}})");
        // Rows starting with @ are turned into content below: a payload encrypted with another
        // key, a JSON array written by the helper, and one byte over 16 MB of A.
        QTest::newRow("foreign key") << QByteArray("@foreign");
        QTest::newRow("not an object") << QByteArray("@array");
        QTest::newRow("too large") << QByteArray("@huge");
    }
    void damagedFilesLoadEmptyAndAreReplaced()
    {
        QFETCH(QByteArray, content);
        if (content == "@foreign")
            content = kelm::crypto::aesCbcEncrypt(R"({"ui":{"lang":"en"}})", QByteArray(32, 'x'),
                                                  QByteArray(16, 'y'));
        else if (content == "@huge")
            content = QByteArray(16 * 1024 * 1024 + 1, 'A');
        else if (content == "@array")
            QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, "[1,2]").ok);
        // Rows other than @array write their content here; @array is already on disk from the
        // helper.
        if (!content.startsWith('@') && content != "@array")
            QVERIFY(kelmtest::writeAll(path(), content));
        kelmtest::MessageCapture cap;
        KeyValueStore s;
        s.load();
        QVERIFY(s.isLoaded());
        QVERIFY(s.value("ui", "lang").isUndefined());
        // A damaged file loads as empty, with no log line.
        QVERIFY(cap.lines().isEmpty());
        QVERIFY(s.setValue("game", "flashMode", "npapi"));
        // The first save replaces the damaged file with a good one.
        QCOMPARE(fileJson(), (QJsonObject{{"game", QJsonObject{{"flashMode", "npapi"}}}}));
    }

    void readOnlyNeverWrites()
    {
        QVERIFY(kelmtest::runKelmCrypto({"write-store", path()}, R"({"ui":{"lang":"vi"}})").ok);
        const QByteArray before = kelmtest::readAll(path());
        kelm::DiskWriter w;
        KeyValueStore s;
        // Read-only is set before load, so nothing is written, with or without the writer.
        s.setReadOnly(true);
        s.setWriter(&w);
        s.load();
        QCOMPARE(s.value("ui", "lang").toString(), QStringLiteral("vi"));
        QVERIFY(s.setValue("ui", "lang", "en"));
        QCOMPARE(s.value("ui", "lang").toString(), QStringLiteral("en"));
        QVERIFY(s.remove("ui", "lang"));
        // save reports success while writing nothing.
        QVERIFY(s.save());
        w.shutdown();
        // No job ever reached the writer.
        QCOMPARE(w.completedCount(), 0);
        QCOMPARE(kelmtest::readAll(path()), before);
    }

    // A failed write keeps the change in memory; the next save writes it all.
    void failedWritesLoseNothing()
    {
        // A folder with the file's name makes every write fail until it is removed.
        QVERIFY(QDir().mkpath(path())); // a folder where the file should be
        kelmtest::MessageCapture cap;
        {
            KeyValueStore sync;
            sync.load();
            // Without a writer, setValue returns false when the write fails, yet the value stays
            // in memory.
            QVERIFY(!sync.setValue("a", "one", 1));
            QCOMPARE(sync.value("a", "one").toInt(), 1);
        }
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        QVERIFY(s.setValue("a", "one", 1)); // queued: true at once
        QVERIFY(w.flush());
        // The failed queued write is logged with the path.
        QCOMPARE(cap.count(QStringLiteral("[store] ghi Store.zv that bai \"%1\"").arg(path())), 1);
        QVERIFY(QDir(path()).removeRecursively());
        QVERIFY(s.setValue("a", "two", 2));
        QVERIFY(w.flush());
        // The second save writes one as well as two.
        QCOMPARE(fileJson(), (QJsonObject{{"a", QJsonObject{{"one", 1}, {"two", 2}}}}));
    }

    // Encrypted with a key every installation shares: other local users must
    // not read it, also when an older version left it readable.
    void fileIsReadableByTheOwnerOnly_data()
    {
        QTest::addColumn<bool>("existed");
        QTest::newRow("new file and folder") << false;
        QTest::newRow("readable file in a readable folder") << true;
    }
    void fileIsReadableByTheOwnerOnly()
    {
        QFETCH(bool, existed);
        kelmtest::UsualUmask umask;
        const QString file = path(); // asking for the path makes the folder
        const QString dir = QFileInfo(file).path();
        // Removing the folder lets the new-file row create it from scratch.
        QVERIFY(QDir(dir).removeRecursively());
        if (existed) {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(kelmtest::runKelmCrypto({"write-store", file}, R"({"ui":{"lang":"vi"}})").ok);
            // Before any save, the file is readable by all, 0644, and the folder is 0755.
            QCOMPARE(kelmtest::modeOf(file), 0644);
            QCOMPARE(kelmtest::modeOf(dir), 0755);
        }
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        QVERIFY(s.setValue("ui", "lang", "en"));
        QVERIFY(w.flush());
        QCOMPARE(fileJson(), (QJsonObject{{"ui", QJsonObject{{"lang", "en"}}}}));
        // After one save both are owner-only: 0600 for the file and 0700 for the folder.
        QCOMPARE(kelmtest::modeOf(file), 0600);
        QCOMPARE(kelmtest::modeOf(dir), 0700);
    }

    // What a save killed before its commit left behind goes at the next load,
    // except in a clone worker, which never writes.
    void leftoversOfAKilledSaveGo()
    {
        const QString leftover = path() + ".AbC123";
        const QString other = path() + ".bak";
        kelmtest::writeAll(leftover, "half");
        kelmtest::writeAll(other, "kept");
        KeyValueStore clone;
        clone.setReadOnly(true);
        // A read-only store loads without removing anything.
        clone.load();
        QVERIFY(QFile::exists(leftover));
        KeyValueStore s;
        s.load();
        // The leftover is gone while the .bak file stays.
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(QFile::exists(other));
        QFile::remove(other);
    }

    void saveAfterWriterShutdownIsSynchronous()
    {
        kelm::DiskWriter w;
        KeyValueStore s;
        s.setWriter(&w);
        s.load();
        w.shutdown();
        // With the writer shut down, the save happens at once, so the file is checked without a
        // flush.
        QVERIFY(s.setValue("ui", "lang", "en"));
        QCOMPARE(fileJson(), (QJsonObject{{"ui", QJsonObject{{"lang", "en"}}}}));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The store path is built from the application name, so it is set before any slot runs.
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestKeyValueStore t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_keyvaluestore.moc"
