/*
 * Tests AccountStore, which keeps one file per account in configsDirectory. Each file is named by
 * the hex of the UTF-8 bytes of the trimmed, lowercased name, followed by ".zv", and is read with
 * the deployment's account key. A Python helper script reads and writes the same format, which
 * checks both directions of that compatibility. Saves can go through a DiskWriter thread;
 * BlockedWriter stalls that thread so the tests can see loads and listings answered from pending
 * writes. Other tests cover files spelt differently from the store's own spelling, changes made by
 * other programs, and destroying a store while writes are still queued.
 */
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "features/accountstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QtTest>

using kelm::AccountRecord;
using kelm::AccountStore;
using kelm::BossConfig;

namespace {

// Path to the interpreter that runs the crypto helper script.
const QString kPython = QStringLiteral("/usr/bin/python3");

// KELM_SUPPORT_DIR is a string macro supplied by the build and joined here to the script name.
QString cryptoScript()
{
    return QStringLiteral(KELM_SUPPORT_DIR "/kelmcrypto.py");
}

AccountRecord record(const QString& name, const QStringList& cookies)
{
    AccountRecord r;
    r.username = name;
    r.cookies = cookies;
    return r;
}

// Holds the disk thread until released, so queued writes stay pending.
struct BlockedWriter
{
    // The writer's thread runs submitted jobs in order, one at a time.
    kelm::DiskWriter writer;
    QSemaphore gate;
    // The gate starts with no permits, so this first job waits on the disk thread and every job
    // submitted after it stays queued in order.
    BlockedWriter()
    {
        writer.submit([this]() { gate.acquire(); });
    }
    // Lets the first job through, then flush waits until every queued job has run.
    void release()
    {
        gate.release();
        writer.flush();
    }
    // If the gate has no permits, it is released so a job still waiting on it cannot block
    // shutdown.
    ~BlockedWriter()
    {
        if (gate.available() == 0)
            gate.release();
        writer.shutdown();
    }
};

void wipe()
{
    QDir(AccountStore::configsDirectory()).removeRecursively();
}

} // namespace

class TestAccountStore : public QObject
{
    Q_OBJECT
private slots:
    // The default deployment uses the default account key; weReadWhatPythonWrites switches the
    // key, so each test resets it here.
    void init()
    {
        kelm::setDeployment(kelm::DeploymentSettings());
        wipe();
    }

    // Worked names: " A " becomes "a", byte 0x61, so "61.zv"; "é" is the UTF-8 pair C3 A9; "Bob_9"
    // becomes "bob_9", whose bytes are 62 6F 62 5F 39.
    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << " A "
                               << "61.zv";
        QTest::newRow("utf8") << QString::fromUtf8("é") << "C3A9.zv";
        QTest::newRow("mixed") << "Bob_9"
                               << "626F625F39.zv";
    }
    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QCOMPARE(QFileInfo(AccountStore::filePath(name)).fileName(), file);
        // chopped(3) removes ".zv"; decoding the base gives back the normalized name, not the
        // original spelling.
        QCOMPARE(AccountStore::nameFromFileName(file.chopped(3)), name.trimmed().toLower());
    }

    // These bases must decode to no name: a non-hex digit, an odd number of digits, an empty base,
    // invalid UTF-8, and "20", which is a space and trims to empty. "2F2E2E" does decode, and is
    // handled on its own below.
    void badBaseNames_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("not hex") << "6G";
        QTest::newRow("odd") << "ABC";
        QTest::newRow("empty") << "";
        QTest::newRow("separator") << "2F2E2E";
        QTest::newRow("not UTF-8") << "FF";
        QTest::newRow("blank") << "20";
    }
    void badBaseNames()
    {
        QFETCH(QString, base);
        const QString n = AccountStore::nameFromFileName(base);
        // "/.." decodes, but stays a name: it never reaches a path of its own.
        if (base == "2F2E2E") {
            QCOMPARE(n, QStringLiteral("/.."));
            QCOMPARE(QFileInfo(AccountStore::filePath(n)).dir().path(), AccountStore::configsDirectory());
            return;
        }
        QVERIFY(n.isEmpty());
        // A file whose base does not decode is placed in the folder; list must skip it rather than
        // show an empty name.
        QFile f(AccountStore::configsDirectory() + "/" + base + ".zv");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        AccountStore store;
        QVERIFY(store.list().isEmpty());
    }

    void pythonReadsWhatWeWrite()
    {
        AccountStore store;
        // "vngauth=x=y" checks that a value containing '=' survives the round trip, and " Alice "
        // is stored as "alice".
        QVERIFY(store.setCookies(record(" Alice ", {"acn=alice", "vngauth=x=y", "c3=3"})));
        const QString path = AccountStore::filePath("alice");
        const auto r = kelmtest::runProcess(kPython, {cryptoScript(), "read-account", path});
        QCOMPARE(r.exitCode, 0);
        const QJsonObject obj = QJsonDocument::fromJson(r.out).object();
        QCOMPARE(obj.value("username").toString(), QStringLiteral("alice"));
        QCOMPARE(obj.value("cookies").toArray(), QJsonArray({"acn=alice", "vngauth=x=y", "c3=3"}));
        // 0x0077 covers the group and other permission bits of QFileDevice::Permissions, so the
        // file must have owner-only access.
        QCOMPARE(QFile::permissions(path) & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFile(path).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadUser | QFileDevice::WriteUser);
        const QFileDevice::Permissions dirPerms = QFile::permissions(AccountStore::configsDirectory());
        // The folder must not be readable by group or others, nor executable by others.
        QVERIFY(!(dirPerms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther)));
    }

    void weReadWhatPythonWrites()
    {
        QProcess p;
        p.start(kPython, {cryptoScript(), "write-account", AccountStore::configsDirectory(), "Bob"});
        QVERIFY(p.waitForStarted());
        // The list mixes an empty string and the number 7 with real cookies; load keeps only the
        // non-empty strings. bossConfigMode 1.5 is not an integer, and "extra" is a member the
        // store does not know.
        p.write(
            R"({"username":"bob","cookies":["a=1","",7,"b=2","c=3"],"bossConfigId":"k","bossGoodsAmount":5,)"
            R"("bossConfigMode":1.5,"extra":{"kept":true}})");
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 0);
        AccountStore store;
        // " BOB" normalizes to "bob", the name the script wrote the file for.
        const AccountRecord r = store.load(" BOB");
        QCOMPARE(r.username, QStringLiteral("bob"));
        QCOMPARE(r.cookies, QStringList({"a=1", "b=2", "c=3"}));
        QVERIFY(r.isReady());
        QCOMPARE(r.bossConfig.bossConfigId, QStringLiteral("k"));
        QCOMPARE(r.bossConfig.bossGoodsAmount, 5);
        QCOMPARE(r.bossConfig.bossConfigMode, 0); // not an integer: the default
        QVERIFY(r.lastModified > 0);
        QCOMPARE(store.list(), QStringList{"bob"});
        // Unknown members survive a rewrite.
        QVERIFY(store.setCookies(record("bob", {"x=1"})));
        QCOMPARE(
            AccountStore::readFile(AccountStore::filePath("bob")).value("extra").toObject().value("kept"),
            QJsonValue(true));

        // Another key reads the same file as empty.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"accountKey", "0123456789abcdef"}}));
        // Under a different key the contents are unreadable, so cookies come back empty, while the
        // username still comes from the requested name.
        QVERIFY(store.load("bob").cookies.isEmpty());
        QCOMPARE(store.load("bob").username, QStringLiteral("bob"));
    }

    // Random bytes, a short base64 fragment, an empty file and a 5 MiB file must all read as an
    // empty record instead of failing.
    void unreadableFilesReadEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("garbage") << QByteArray("\x01\x02not base64 at all\xff", 21);
        QTest::newRow("truncated") << QByteArray("q83v");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("oversized") << QByteArray(5 * 1024 * 1024, 'A');
    }
    void unreadableFilesReadEmpty()
    {
        QFETCH(QByteArray, content);
        QFile f(AccountStore::filePath("eve"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        AccountStore store;
        const AccountRecord r = store.load("eve");
        QCOMPARE(r.username, QStringLiteral("eve"));
        QVERIFY(r.cookies.isEmpty());
        // 9999 is the boss goods default seen on every record that could not be read.
        QCOMPARE(r.bossConfig.bossGoodsAmount, 9999);
        // The next save starts afresh.
        QVERIFY(store.setBossConfig("eve", BossConfig()));
        QCOMPARE(AccountStore::readFile(f.fileName()).value("username").toString(), QStringLiteral("eve"));
    }

    // A missing account loads with empty fields, lastModified 0 and the default goods amount.
    // Blank names are refused by every setter and by remove, while removing an account that does
    // not exist reports true.
    void unknownAccount()
    {
        AccountStore store;
        const AccountRecord r = store.load("nobody");
        QVERIFY(r.username.isEmpty());
        QVERIFY(r.cookies.isEmpty());
        QCOMPARE(r.bossConfig.bossGoodsAmount, 9999);
        QCOMPARE(r.lastModified, 0);
        QVERIFY(store.load("  ").username.isEmpty());
        QVERIFY(!store.setCookies(record(" ", {"a=1"})));
        QVERIFY(!store.setBossConfig("", BossConfig()));
        QVERIFY(!store.remove(""));
        QVERIFY(store.remove("nobody"));
    }

    void pendingWritesAnswerReads()
    {
        // Written before any writer is set, so this save lands on disk at once.
        AccountStore old;
        QVERIFY(old.setCookies(record("old", {"o=1"})));
        BlockedWriter blocked;
        AccountStore store;
        store.setWriter(&blocked.writer);
        QVERIFY(store.setCookies(record("New", {"a=1", "b=2", "c=3"})));
        // What the disk holds between the two queued writes.
        QJsonObject between;
        // The read job is queued between the two saves, so it shows what the first save put on
        // disk before the second one ran.
        blocked.writer.submit(
            [&between] { between = AccountStore::readFile(AccountStore::filePath("new")); });
        QVERIFY(store.setCookies(record("new", {"a=2", "b=2", "c=3"})));
        // Both saves are still queued behind the gate, yet load and list already see the newest
        // one; the two saves for one name count as a single pending entry.
        QVERIFY(!QFile::exists(AccountStore::filePath("new")));
        QCOMPARE(store.load("new").cookies, QStringList({"a=2", "b=2", "c=3"}));
        QCOMPARE(store.list(), QStringList({"new", "old"}));
        QCOMPARE(store.pendingCount(), 1);
        blocked.release();
        QCOMPARE(store.pendingCount(), 0);
        // Both writes ran, the older one too; the newest is on disk.
        QCOMPARE(between.value("cookies").toArray().first(), QJsonValue("a=1"));
        QCOMPARE(AccountStore::readFile(AccountStore::filePath("new")).value("cookies").toArray().first(),
                 QJsonValue("a=2"));
        QCOMPARE(store.list(), QStringList({"new", "old"}));
    }

    void bossConfigKeepsLoginTime()
    {
        AccountStore store;
        QVERIFY(store.setCookies(record("carol", {"a=1", "b=2", "c=3"})));
        const QString path = AccountStore::filePath("carol");
        const QDateTime past = QDateTime::currentDateTime().addDays(-3);
        // The file time is pushed three days back; setBossConfig must keep it, and lastModified is
        // compared only to the second.
        AccountStore::setFileTime(path, past);
        BossConfig c;
        c.bossConfigId = "b1";
        c.bossConfigAutoJoin = true;
        c.bossGoodsAmount = 12;
        QVERIFY(store.setBossConfig("Carol", c));
        const AccountRecord r = store.load("carol");
        QCOMPARE(r.cookies.size(), 3);
        QCOMPARE(r.bossConfig.bossConfigId, QStringLiteral("b1"));
        QVERIFY(r.bossConfig.bossConfigAutoJoin);
        QCOMPARE(r.bossConfig.bossGoodsAmount, 12);
        QCOMPARE(r.lastModified / 1000, past.toMSecsSinceEpoch() / 1000);
        // A cookie save moves the account to the top again.
        QVERIFY(store.setCookies(record("dave", {"d=1"})));
        // Dave's time is moved before carol's, so carol lists first until a cookie save makes dave
        // the newest again.
        AccountStore::setFileTime(AccountStore::filePath("dave"), past.addDays(-1));
        QCOMPARE(store.list(), QStringList({"carol", "dave"}));
        QVERIFY(store.setCookies(record("dave", {"d=2"})));
        QCOMPARE(store.list(), QStringList({"dave", "carol"}));
        // On an unknown account the boss save makes the file.
        QVERIFY(store.setBossConfig("frank", c));
        QCOMPARE(AccountStore::readFile(AccountStore::filePath("frank")).value("username").toString(),
                 QStringLiteral("frank"));
    }

    void removal()
    {
        kelm::DiskWriter writer;
        AccountStore store;
        store.setWriter(&writer);
        QVERIFY(store.setCookies(record("gina", {"a=1"})));
        store.setCurrentAccount(" GINA ");
        QCOMPARE(store.currentAccount(), QStringLiteral("gina"));
        // Right after remove, the current account is cleared, the file is gone and load is empty,
        // even though saves go through a writer.
        QVERIFY(store.remove("gina"));
        QVERIFY(store.currentAccount().isEmpty());
        QVERIFY(!QFile::exists(AccountStore::filePath("gina")));
        QVERIFY(store.load("gina").username.isEmpty());
        // Shutting the writer down before the store is destroyed avoids the warning that
        // destroyedWithPendingWrites checks for.
        writer.shutdown();
    }

    // Files spelt other than we write them still stand for one account each:
    // it lists once, and load and remove reach the files that were listed.
    void otherSpellings_data()
    {
        // Cases: lower-case hex digits; the same name with ".zv" and ".ZV"; "41", a capital letter
        // that lowercases to "a"; and three files for "é", where "C389.zv" differs only in the
        // letter case of the name it encodes.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("name");
        QTest::newRow("lower-case digits") << QStringList{"c3a9.zv"} << QString::fromUtf8("é");
        QTest::newRow("two extensions") << QStringList{"61.zv", "61.ZV"} << "a";
        QTest::newRow("capital in the name") << QStringList{"41.zv"} << "a";
        QTest::newRow("three spellings")
            << QStringList{"C3A9.zv", "c3A9.Zv", "C389.zv"} << QString::fromUtf8("é");
    }
    void otherSpellings()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, name);
        const QDir dir(AccountStore::configsDirectory());
        // writeFile puts the bytes under exactly the given file name, bypassing the store's own
        // spelling.
        for (const QString& file : files)
            QVERIFY(AccountStore::writeFile(dir.filePath(file),
                                            QJsonObject{{"cookies", QJsonArray{"a=1", "b=2", "c=3"}}}));
        kelm::DiskWriter writer;
        AccountStore store;
        store.setWriter(&writer);
        QCOMPARE(store.list(), QStringList{name});
        QCOMPARE(store.load(name).cookies.size(), 3);
        // Every spelling that was listed is deleted, so the folder is left empty.
        QVERIFY(store.remove(name));
        // Gone for load too, before any listing has looked at the folder again.
        QVERIFY(store.load(name).username.isEmpty());
        QVERIFY(store.list().isEmpty());
        QVERIFY(dir.entryList(QDir::Files).isEmpty());
        writer.shutdown();
    }

    // Another program changes the files of an account after a listing: the
    // next listing sees the folder as it is now, and load follows it.
    void listingSeesOtherProgramsChanges_data()
    {
        QTest::addColumn<QString>("renamedTo"); // empty: the file is deleted
        QTest::addColumn<QStringList>("cookies");
        QTest::newRow("file deleted") << QString() << QStringList();
        // "41.Zv" is another spelling of account "a", so after the rename the next listing still
        // shows "a" and load reads the moved file.
        QTest::newRow("file renamed") << "41.Zv" << QStringList{"a=1", "b=2", "c=3"};
    }
    void listingSeesOtherProgramsChanges()
    {
        QFETCH(QString, renamedTo);
        QFETCH(QStringList, cookies);
        QDir dir(AccountStore::configsDirectory());
        QVERIFY(AccountStore::writeFile(dir.filePath("61.ZV"),
                                        QJsonObject{{"cookies", QJsonArray{"a=1", "b=2", "c=3"}}}));
        AccountStore store;
        QCOMPARE(store.list(), QStringList{"a"});
        if (renamedTo.isEmpty())
            QVERIFY(dir.remove("61.ZV"));
        else
            QVERIFY(dir.rename("61.ZV", renamedTo));
        QCOMPARE(store.list(), renamedTo.isEmpty() ? QStringList() : QStringList{"a"});
        const AccountRecord r = store.load("a");
        QCOMPARE(r.username, renamedTo.isEmpty() ? QString() : QStringLiteral("a"));
        QCOMPARE(r.cookies, cookies);
    }

    // Without a file in our spelling, load reads the newest of the others,
    // whichever the folder gives first.
    void newestOtherSpellingIsRead_data()
    {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");
        QTest::newRow("newer in lower case") << "c3A9.Zv"
                                             << "c3a9.zv";
        QTest::newRow("newer in mixed case") << "c3a9.zv"
                                             << "c3A9.Zv";
    }
    void newestOtherSpellingIsRead()
    {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        const QDir dir(AccountStore::configsDirectory());
        const QDateTime now = QDateTime::currentDateTime();
        QVERIFY(AccountStore::writeFile(dir.filePath(older),
                                        QJsonObject{{"cookies", QJsonArray{"old=1", "b=2", "c=3"}}}));
        // The two files get different times; load must choose the one with the later time,
        // whatever order the folder lists them in.
        AccountStore::setFileTime(dir.filePath(older), now.addDays(-2));
        QVERIFY(AccountStore::writeFile(dir.filePath(newer),
                                        QJsonObject{{"cookies", QJsonArray{"new=1", "b=2", "c=3"}}}));
        AccountStore::setFileTime(dir.filePath(newer), now.addDays(-1));
        // The store's own spelling "C3A9.zv" is absent, so load has to fall back to the other
        // spellings.
        QVERIFY(!QFile::exists(AccountStore::filePath(QString::fromUtf8("é"))));
        AccountStore store;
        const AccountRecord r = store.load(QString::fromUtf8("é"));
        QCOMPARE(r.cookies.value(0), QStringLiteral("new=1"));
        QCOMPARE(r.lastModified / 1000, now.addDays(-1).toMSecsSinceEpoch() / 1000);
    }

    // Only files stand for accounts.
    void folderIsNoAccount()
    {
        // A folder with an account-style name is neither listed nor loaded.
        QVERIFY(QDir(AccountStore::configsDirectory()).mkdir("61.zv"));
        AccountStore store;
        QVERIFY(store.list().isEmpty());
        QVERIFY(store.load("a").username.isEmpty());
    }

    void destroyedWithPendingWrites()
    {
        // When the store's scope ends, its two saves are still held by the gate; at the end of the
        // test the BlockedWriter destructor releases the gate and shuts down, so those jobs run
        // after the store is gone.
        BlockedWriter blocked;
        kelmtest::MessageCapture cap;
        {
            AccountStore store;
            store.setWriter(&blocked.writer);
            store.setCookies(record("h1", {"a"}));
            store.setCookies(record("h2", {"a"}));
            // The store goes before its jobs ran: they must not touch it.
            blocked.writer.submit([]() {});
        }
        // The warning names the two unwritten saves and must appear exactly once.
        QCOMPARE(
            cap.count(
                "[account] huy AccountStore khi con 2 ban chua ghi xong - DiskWriter phai shutdown() truoc"),
            1);
    }
};

QTEST_MAIN(TestAccountStore)
#include "test_accountstore.moc"
