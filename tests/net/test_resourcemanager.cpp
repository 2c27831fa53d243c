/*
 * Tests ResourceManager. It takes a JSON list of name, url and hash entries, keeps each download
 * under its bare file name in an app-data "resources" folder once its MD5 matches, retries a
 * failed entry twice, and signals per entry and for the whole list. Downloads come either from
 * file URLs written into a temporary folder by serve, or from the local HTTPS backend with
 * injected faults. init removes the resources folder before every test, so nothing from an earlier
 * test counts as present. main sets the application name first, because the folder path is built
 * from it.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "net/resourcemanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using kelm::ResourceManager;

class TestResourceManager : public QObject
{
    Q_OBJECT

    QTemporaryDir m_served;           // stands for the download location
    kelmtest::LocalBackend m_backend; // one per process: each start makes a new test CA
    // Shared by most tests; overHttps builds its own manager for each row.
    QNetworkAccessManager m_nam;

    // Lower-case hex; presentFileWithUpperCaseHashIsReadyAtOnce passes the upper-case form to show
    // that case is ignored.
    static QString md5(const QByteArray& d)
    {
        return QString::fromLatin1(QCryptographicHash::hash(d, QCryptographicHash::Md5).toHex());
    }
    QString serve(const QString& name, const QByteArray& data)
    {
        QFile f(m_served.path() + "/" + name);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(data);
        return QUrl::fromLocalFile(f.fileName()).toString();
    }
    static QJsonObject entry(const QString& name, const QString& url, const QString& hash)
    {
        return QJsonObject{{"name", name}, {"url", url}, {"hash", hash}};
    }
    // A missing file reads as empty, so comparing with QByteArray() also checks that nothing was
    // written.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
    }
    void init()
    {
        // AppDataLocation includes the application name set in main.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/resources")
            .removeRecursively();
    }

    void foldersAndPaths()
    {
        const QString dir = ResourceManager::resourcesDir();
        QVERIFY(dir.endsWith("/KelmVollo/resources"));
        QVERIFY(QFileInfo(dir).isDir());
        // Folder parts of a name are dropped, and only the file name is kept.
        QCOMPARE(ResourceManager::resourcePath("a/b/proxyv3.bin"), dir + "/proxyv3.bin");
        QCOMPARE(ResourceManager::existingResourcePath("missing.bin"), QString());
        // Names cannot climb out of the folder.
        QCOMPARE(ResourceManager::existingResourcePath(".."), QString());
        // Backslashes also count as separators, so ".." cannot climb out of the folder.
        QCOMPARE(ResourceManager::resourcePath("x\\..\\y.bin"), dir + "/y.bin");
    }

    void presentFileWithUpperCaseHashIsReadyAtOnce()
    {
        const QByteArray data("proxy bytes");
        QFile f(ResourceManager::resourcesDir() + "/proxyv3.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        ResourceManager rm(&m_nam);
        QSignalSpy ready(&rm, &ResourceManager::resourceReady);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        // The URL is never fetched, because a present file with a matching hash is accepted during
        // setResources itself.
        rm.setResources({entry("x/proxyv3.bin", "http://127.0.0.1:9/never", md5(data).toUpper())});
        // Counted without waiting: both signals were emitted before setResources returned.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.at(0).at(0).toString(), QString("proxyv3.bin"));
        QCOMPARE(all.count(), 1);
        QVERIFY(rm.allReady());
    }

    void goodDownloadIsKeptUnderItsFileName()
    {
        const QByteArray data("loader v3");
        ResourceManager rm(&m_nam);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        rm.setResources({entry("deep/folder/proxyv3.bin", serve("p3", data), md5(data))});
        // Not ready until the download has finished and its hash has been checked.
        QVERIFY(!rm.allReady());
        QVERIFY(all.wait(5000));
        QCOMPARE(read(ResourceManager::resourcesDir() + "/proxyv3.bin"), data);
        QCOMPARE(ResourceManager::existingResourcePath("proxyv3.bin"),
                 ResourceManager::resourcesDir() + "/proxyv3.bin");
        QVERIFY(rm.allReady());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong body") << "hash"
                                    << "hash mismatch";
        QTest::newRow("cannot write") << "write"
                                      << "write failed";
        QTest::newRow("over the size bound") << "large"
                                             << "Response too large";
    }
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QByteArray data("the right bytes");
        // An older file stays in place when every attempt fails.
        QFile old(ResourceManager::resourcesDir() + "/r.bin");
        if (kind == "write")
            QVERIFY(QDir().mkpath(old.fileName() + "/blocked"));
        else {
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old");
            old.close();
        }
        const QString url = serve("r", kind == "hash" ? QByteArray("tampered") : data);
        kelmtest::MessageCapture cap;
        ResourceManager rm(&m_nam);
        if (kind == "large")
            rm.setMaxBytes(data.size() - 1);
        QSignalSpy failed(&rm, &ResourceManager::resourceFailed);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        rm.setResources({entry("r.bin", url, md5(data))});
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(), QString("r.bin"));
        QCOMPARE(failed.at(0).at(1).toString(), reason);
        // Two retries and then one final failure: three attempts in all, each failing for the same
        // reason.
        QCOMPARE(cap.count("[ResourceManager] r.bin loi: " + reason + " -> retry 1 / 2"), 1);
        QCOMPARE(cap.count("[ResourceManager] r.bin loi: " + reason + " -> retry 2 / 2"), 1);
        QCOMPARE(cap.count("[ResourceManager] failed: r.bin " + reason), 1);
        QCOMPARE(cap.count("-> retry"), 2);
        QTest::qWait(50);
        QCOMPARE(all.count(), 0);
        QVERIFY(!rm.allReady());
        // In the write case the path is the blocking folder, so there is no old content to
        // compare.
        if (kind != "write")
            QCOMPARE(read(old.fileName()), QByteArray("old"));
    }

    // One entry failed for good, another finishes later: the list as a whole
    // is never ready.
    void oneFailureKeepsTheListFromBeingReady()
    {
        const QByteArray data("late but fine");
        QVERIFY(m_backend.routeBytes("GET", "/late.bin", data));
        // Delays late.bin by a second, so bad.bin fails before late.bin succeeds.
        QVERIFY(m_backend.fault("slow", {{"count", 1}, {"path", "/late.bin"}, {"delayMs", 1000}}));
        ResourceManager rm(&m_nam);
        QSignalSpy failed(&rm, &ResourceManager::resourceFailed);
        QSignalSpy ready(&rm, &ResourceManager::resourceReady);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        rm.setResources({entry("bad.bin", serve("bad", "tampered"), md5("x")),
                         entry("late.bin", m_backend.url("/late.bin").toString(), md5(data))});
        QVERIFY(failed.wait(5000));
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(10000));
        QTest::qWait(20);
        // The later success does not make the list ready, because one entry has already failed for
        // good.
        QCOMPARE(all.count(), 0);
        QVERIFY(!rm.allReady());
    }

    void networkErrorIsRetriedThenFails()
    {
        ResourceManager rm(&m_nam);
        QSignalSpy failed(&rm, &ResourceManager::resourceFailed);
        kelmtest::MessageCapture cap;
        rm.setResources(
            {entry("gone.bin", QUrl::fromLocalFile(m_served.path() + "/nothing").toString(), md5("x"))});
        QVERIFY(failed.wait(5000));
        QCOMPARE(cap.count("-> retry"), 2);
        // Nothing is left on disk after the final failure.
        QVERIFY(!QFile::exists(ResourceManager::resourcesDir() + "/gone.bin"));
    }

    void badEntriesAreSkipped()
    {
        kelmtest::MessageCapture cap;
        ResourceManager rm(&m_nam);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        // Two entries are not objects; the other three have an empty url, an empty name, or the
        // name "..".
        rm.setResources({QJsonValue(3), entry("a.bin", "", "00"), entry("", "http://x", "00"),
                         entry("..", "http://x", "00"), QJsonValue("s")});
        QCOMPARE(cap.count("[ResourceManager] bo qua entry khong phai object"), 2);
        QCOMPARE(cap.count("[ResourceManager] bo qua entry thieu field (name/url/hash)"), 3);
        // Nothing valid: an empty list, complete at once.
        QCOMPARE(all.count(), 1);
        QVERIFY(rm.allReady());
    }

    void overHttps_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("ready");
        QTest::newRow("plain") << "" << 0 << true;
        QTest::newRow("redirect") << "redirect" << 0 << true;
        // A redirect from HTTPS to plain HTTP is refused on both retries, so nothing is stored.
        QTest::newRow("redirect to http is refused") << "redirect-http" << 2 << false;
        QTest::newRow("500 once") << "500" << 1 << true;
        QTest::newRow("cut body once") << "cut" << 1 << true;
        // The other error rows each succeed on their single retry.
        QTest::newRow("stalled once") << "stall" << 1 << true;
    }
    void overHttps()
    {
        QFETCH(QString, setup);
        QFETCH(int, retries);
        QFETCH(bool, ready);
        kelmtest::LocalBackend& backend = m_backend;
        backend.clearFaults();
        backend.clearLog();
        const QByteArray data(4096, 'p');
        QVERIFY(backend.routeBytes("GET", "/res/proxyv3.bin", data));
        QString path = "/res/proxyv3.bin";
        if (setup == "redirect" || setup == "redirect-http") {
            // baseUrl is the HTTPS address and httpBaseUrl the plain one, so the redirect target
            // decides the row.
            const QString base = setup == "redirect" ? backend.baseUrl() : backend.httpBaseUrl();
            QVERIFY(backend.routeBytes("GET", "/moved", "", 302, {{"Location", base + "/res/proxyv3.bin"}}));
            path = "/moved";
        } else if (setup == "500") {
            // Path "/res/" covers the requested file, and count 1 spoils only the first attempt.
            QVERIFY(backend.fault("status", {{"status", 500}, {"count", 1}, {"path", "/res/"}}));
        } else if (setup == "cut") {
            QVERIFY(backend.fault("cut", {{"count", 1}, {"path", "/res/"}}));
        } else if (setup == "stall") {
            QVERIFY(backend.fault("stall", {{"delayMs", 300000}, {"count", 1}, {"path", "/res/"}}));
        }
        kelmtest::MessageCapture cap;
        QNetworkAccessManager nam;
        ResourceManager rm(&nam);
        // The limit covers the retry's whole download too.
        rm.setDownloadTimeout(setup == "stall" ? 5000 : 10000);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        QSignalSpy failed(&rm, &ResourceManager::resourceFailed);
        rm.setResources({entry("proxyv3.bin", backend.baseUrl() + path, md5(data))});
        // Each row ends with exactly one outcome, either the list being ready or the entry
        // failing.
        QTRY_VERIFY_WITH_TIMEOUT(all.count() + failed.count() == 1, 60000);
        QVERIFY2(all.count() == (ready ? 1 : 0), qPrintable(cap.lines().join('\n')));
        QCOMPARE(cap.count("-> retry"), retries);
        QCOMPARE(read(ResourceManager::resourcesDir() + "/proxyv3.bin"), ready ? data : QByteArray());
        // Every request carried the program's User-Agent.
        for (const QJsonObject& r : backend.httpRequests())
            QCOMPARE(r.value("headers").toObject().value("User-Agent").toString(),
                     QString("Mozilla/5.0 (Windows NT 10.0; WOW64) KelmTool/1.0"));
    }

    void newListReplacesTheOldOne()
    {
        const QByteArray a("first"), b("second");
        ResourceManager rm(&m_nam);
        QSignalSpy ready(&rm, &ResourceManager::resourceReady);
        QSignalSpy all(&rm, &ResourceManager::allResourcesReady);
        rm.setResources({entry("a.bin", serve("a", a), md5(a))});
        // Replaces the list before a.bin has been fetched, so a.bin is dropped and never signalled
        // or written.
        rm.setResources({entry("b.bin", serve("b", b), md5(b))});
        QVERIFY(all.wait(5000));
        QTest::qWait(100);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.at(0).at(0).toString(), QString("b.bin"));
        QCOMPARE(all.count(), 1);
        QVERIFY(!QFile::exists(ResourceManager::resourcesDir() + "/a.bin"));
    }
};

// A custom main so the application name is set before any test runs.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // resourcesDir and the cleanup in init both use AppDataLocation, which includes this name;
    // foldersAndPaths checks for it in the path.
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestResourceManager t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_resourcemanager.moc"
