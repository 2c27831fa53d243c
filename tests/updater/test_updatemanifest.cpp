#include "updater/updatecache.h"
#include "updater/updatelimits.h"
#include "updater/updatemanifest.h"
#include "updater/updaterfolder.h"
#include "updatertestutil.h"

#include <QTemporaryDir>
#include <QtTest>

using kelm::UpdateCache;
using kelm::UpdateManifest;
using kelm::UpdateManifestEntry;
using kelmtest::SigForm;

class TestUpdateManifest : public QObject
{
    Q_OBJECT

    static QByteArray sample()
    {
        return kelmtest::manifestFor({{"a.dll", "alpha"}, {"sub/b.dat", "beta"}}, "1.2.3", 153);
    }

private slots:
    void signature_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<bool>("valid");
        const QByteArray m = sample();
        const QByteArray good = kelmtest::signManifest(m);
        QByteArray changed = m;
        changed[changed.size() - 1] = changed.at(changed.size() - 1) == '\n' ? ' ' : '\n';
        QTest::newRow("good") << m << good << true;
        QTest::newRow("trailing line break") << m << good + "\n" << true;
        QTest::newRow("blanks and CRLF around") << m << "  \r\n" + good + "\r\n\t " << true;
        QTest::newRow("line-wrapped base64") << m << good.left(20) + "\r\n" + good.mid(20) << true;
        QTest::newRow("one changed byte") << changed << good << false;
        QTest::newRow("foreign key") << m << kelmtest::signManifest(m, SigForm::ForeignKey) << false;
        QTest::newRow("raw r||s") << m << kelmtest::signManifest(m, SigForm::RawRS) << false;
        QTest::newRow("rsa") << m << kelmtest::signManifest(m, SigForm::Rsa) << false;
        QTest::newRow("empty") << m << QByteArray() << false;
        QTest::newRow("blanks only") << m << QByteArray(" \r\n ") << false;
        QTest::newRow("not base64") << m << QByteArray("%%%%") << false;
    }
    void signature()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(bool, valid);
        QCOMPARE(UpdateManifest::verifySignature(manifest, signature), valid);
    }

    void safePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "a.dll"
                               << "a.dll";
        QTest::newRow("backslash") << "a\\b.dll"
                                   << "a/b.dll";
        QTest::newRow("double slash") << "a//b.dll"
                                      << "a/b.dll";
        QTest::newRow("mixed") << "dir\\sub//a.dll"
                               << "dir/sub/a.dll";
        QTest::newRow("trailing slash") << "dir/a.dll/"
                                        << "dir/a.dll";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("absolute") << "/a.dll"
                                  << "";
        QTest::newRow("network") << "\\\\host\\share\\a.dll"
                                 << "";
        QTest::newRow("drive") << "C:a.dll"
                               << "";
        QTest::newRow("drive root") << "C:\\a.dll"
                                    << "";
        QTest::newRow("stream") << "a:b"
                                << "";
        QTest::newRow("dotdot") << "a/../b.dll"
                                << "";
        QTest::newRow("dotdot backslash") << "..\\b.dll"
                                          << "";
        QTest::newRow("dot") << "./a.dll"
                             << "";
        QTest::newRow("slashes only") << "//"
                                      << "";
        QTest::newRow("backup name") << "sub/a.dll.bak"
                                     << "";
        QTest::newRow("backup name upper") << "A.BAK"
                                           << "";
        QTest::newRow("dotted name") << "..a/b.dll"
                                     << "..a/b.dll";
    }
    void safePath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(UpdateManifest::safeRelativePath(path), expected);
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<QStringList>("paths");
        const QByteArray h = "\"fullVersion\":\"1.0\",\"files\":[";
        const QByteArray ok = "{\"path\":\"a.dll\",\"size\":5,\"sha256\":\"AB\"}";
        QTest::newRow("build as string") << QByteArray("{\"buildNumber\":\"153\"," + h + ok + "]}") << true
                                         << qint64(-1) << QStringList{"a.dll"};
        QTest::newRow("build fraction") << QByteArray("{\"buildNumber\":153.9," + h + ok + "]}") << true
                                        << qint64(153) << QStringList{"a.dll"};
        QTest::newRow("build huge") << QByteArray("{\"buildNumber\":1e300," + h + ok + "]}") << true
                                    << std::numeric_limits<qint64>::max() << QStringList{"a.dll"};
        QTest::newRow("entry without sha skipped")
            << QByteArray("{" + h + "{\"path\":\"x.dll\"}," + ok + "]}") << true << qint64(-1)
            << QStringList{"a.dll"};
        QTest::newRow("non-object element skipped")
            << QByteArray("{" + h + "3,\"x\"," + ok + "]}") << true << qint64(-1) << QStringList{"a.dll"};
        QTest::newRow("path listed twice keeps the later")
            << QByteArray("{" + h + ok +
                          ",{\"path\":\"b\",\"size\":1,\"sha256\":\"cc\"},{\"path\":\"a.dll\",\"size\":6,"
                          "\"sha256\":\"dd\"}]}")
            << true << qint64(-1) << QStringList{"b", "a.dll"};
        QTest::newRow("only skipped entries")
            << QByteArray("{" + h + "{\"path\":\"x.dll\"}]}") << false << qint64(0) << QStringList();
        QTest::newRow("no version") << QByteArray("{\"files\":[" + ok + "]}") << false << qint64(0)
                                    << QStringList();
        QTest::newRow("unsafe path fails all")
            << QByteArray("{" + h + ok + ",{\"path\":\"../x\",\"sha256\":\"aa\"}]}") << false << qint64(0)
            << QStringList();
        QTest::newRow("backup path fails all")
            << QByteArray("{" + h + ok + ",{\"path\":\"x.bak\",\"sha256\":\"aa\"}]}") << false << qint64(0)
            << QStringList();
        QTest::newRow("the manifest itself fails all")
            << QByteArray("{" + h + ok + ",{\"path\":\"manifest.json\",\"sha256\":\"aa\"}]}") << false
            << qint64(0) << QStringList();
        QTest::newRow("the manifest itself in other case fails all")
            << QByteArray("{" + h + ok + ",{\"path\":\"Manifest.JSON\",\"sha256\":\"aa\"}]}") << false
            << qint64(0) << QStringList();
        QTest::newRow("the manifest itself with a trailing slash fails all")
            << QByteArray("{" + h + ok + ",{\"path\":\"manifest.json/\",\"sha256\":\"aa\"}]}") << false
            << qint64(0) << QStringList();
        QTest::newRow("a manifest in a subfolder is a file")
            << QByteArray("{" + h + ok + ",{\"path\":\"sub/manifest.json\",\"sha256\":\"aa\"}]}") << true
            << qint64(-1) << QStringList{"a.dll", "sub/manifest.json"};
        QTest::newRow("array top level") << QByteArray("[1]") << false << qint64(0) << QStringList();
        QTest::newRow("garbage") << QByteArray("{\"fullVersion\":") << false << qint64(0) << QStringList();
        QTest::newRow("deep nesting") << QByteArray(QByteArray(5000, '[') + QByteArray(5000, ']')) << false
                                      << qint64(0) << QStringList();
        QTest::newRow("over the size bound")
            << QByteArray("{" + h + ok + "]," + "\"pad\":\"" + QByteArray(17 * 1024 * 1024, 'x') + "\"}")
            << false << qint64(0) << QStringList();
    }
    void parse()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(qint64, build);
        QFETCH(QStringList, paths);
        UpdateManifest m;
        m.fullVersion = QStringLiteral("untouched");
        QCOMPARE(UpdateManifest::parse(json, &m), valid);
        QVERIFY(!UpdateManifest::parse(json, nullptr));
        if (!valid) {
            QCOMPARE(m.fullVersion, QStringLiteral("untouched"));
            return;
        }
        QCOMPARE(m.buildNumber, build);
        QStringList got;
        for (const UpdateManifestEntry& e : m.files)
            got << e.path;
        QCOMPARE(got, paths);
        QVERIFY(m.files.last().sha256 == m.files.last().sha256.toLower());
    }

    void target_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("arch");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ok") << "KelmTool"
                            << "x64"
                            << "";
        QTest::newRow("case and missing arch") << "kelmtool"
                                               << ""
                                               << "";
        QTest::newRow("empty both") << ""
                                    << ""
                                    << "";
        QTest::newRow("other product") << "Other"
                                       << "x64"
                                       << "product=Other (can KelmTool)";
        QTest::newRow("x86") << "KelmTool"
                             << "x86"
                             << "arch=x86 (can x64)";
    }
    void target()
    {
        QFETCH(QString, product);
        QFETCH(QString, arch);
        QFETCH(QString, reason);
        UpdateManifest m;
        m.product = product;
        m.arch = arch;
        QString got;
        QCOMPARE(UpdateManifest::checkTarget(m, &got), reason.isEmpty());
        QCOMPARE(got, reason);
    }

    void config_data()
    {
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QString>("base");
        QTest::newRow("manifest only")
            << QByteArray("{\"manifestUrl\":\"https://h/u/manifest.json\"}") << true << "https://h/u/";
        QTest::newRow("base without slash")
            << QByteArray("{\"manifestUrl\":\"https://h/m.json\",\"baseUrl\":\"https://cdn/x\"}") << true
            << "https://cdn/x/";
        QTest::newRow("no slash after first")
            << QByteArray("{\"manifestUrl\":\"m.json\"}") << true << "m.json";
        QTest::newRow("empty url") << QByteArray("{\"manifestUrl\":\"\"}") << false << "";
        QTest::newRow("not an object") << QByteArray("[]") << false << "";
        QTest::newRow("missing") << QByteArray() << false << "";
    }
    void config()
    {
        QFETCH(QByteArray, conf);
        QFETCH(bool, configured);
        QFETCH(QString, base);
        QTemporaryDir dir;
        if (!conf.isEmpty())
            QVERIFY(kelmtest::writeFile(dir.filePath("updater.conf"), conf));
        QString manifestUrl, baseUrl;
        QCOMPARE(UpdateManifest::readConfig(dir.path(), &manifestUrl, &baseUrl), configured);
        if (configured)
            QCOMPARE(baseUrl, base);
    }

    // The installed manifest and updater.conf are read up to the same bound
    // as a downloaded manifest: a file of exactly that size is taken.
    void filesAtTheBound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("over"); // bytes past the bound
        for (const char* name : {"manifest.json", "updater.conf"}) {
            QTest::addRow("%s at the bound", name) << name << 0;
            QTest::addRow("%s one byte over", name) << name << 1;
        }
    }
    void filesAtTheBound()
    {
        QFETCH(QString, name);
        QFETCH(int, over);
        const bool isManifest = name == "manifest.json";
        QByteArray json =
            isManifest ? sample() : QByteArray("{\"manifestUrl\":\"https://h/u/manifest.json\"}");
        json.append(int(kelm::kMaxManifestBytes + over - json.size()), ' ');
        QCOMPARE(qint64(json.size()), kelm::kMaxManifestBytes + over);
        QTemporaryDir dir;
        QVERIFY(kelmtest::writeFile(dir.filePath(name), json));
        if (isManifest) {
            UpdateManifest m;
            QCOMPARE(UpdateManifest::readInstalled(dir.path(), &m), over == 0);
            QCOMPARE(m.fullVersion, over == 0 ? QStringLiteral("1.2.3") : QString());
            if (over == 0)
                QVERIFY(UpdateManifest::parse(json, &m)); // as the download takes it
        } else {
            QString manifestUrl;
            QCOMPARE(UpdateManifest::readConfig(dir.path(), &manifestUrl, nullptr), over == 0);
            QCOMPARE(manifestUrl, over == 0 ? QStringLiteral("https://h/u/manifest.json") : QString());
        }
    }

    void changedFiles()
    {
        QTemporaryDir dir;
        const kelmtest::FileSet files{{"a.dll", "alpha"}, {"sub/b.dat", "beta"}, {"new.txt", "n"}};
        QVERIFY(kelmtest::writeFileSet(dir.path(), {{"a.dll", "alpha"}, {"sub/b.dat", "BETA"}}));
        UpdateManifest m;
        QByteArray json = kelmtest::manifestFor(files, "2.0");
        json.replace(kelmtest::sha256Hex("alpha").toLatin1(),
                     kelmtest::sha256Hex("alpha").toUpper().toLatin1());
        QVERIFY(UpdateManifest::parse(json, &m));
        QStringList onDisk;
        for (const auto& e : UpdateManifest::changedOnDisk(m, dir.path()))
            onDisk << e.path;
        QCOMPARE(onDisk, (QStringList{"new.txt", "sub/b.dat"}));

        UpdateManifest installed;
        QVERIFY(UpdateManifest::parse(
            kelmtest::manifestFor({{"a.dll", "alpha"}, {"sub/b.dat", "old"}}, "1.0"), &installed));
        QStringList since;
        for (const auto& e : UpdateManifest::changedSince(m, installed))
            since << e.path;
        QCOMPARE(since, (QStringList{"new.txt", "sub/b.dat"}));

        QVERIFY(UpdateManifest::readInstalled(dir.path(), &installed) == false);
        QVERIFY(kelmtest::writeFile(dir.filePath("manifest.json"), "{\"fullVersion\":\"1\",\"files\":[]}"));
        QVERIFY(!UpdateManifest::readInstalled(dir.path(), &installed));
        QVERIFY(kelmtest::writeFile(dir.filePath("manifest.json"), json));
        QVERIFY(UpdateManifest::readInstalled(dir.path(), &installed));
        QCOMPARE(installed.fullVersion, QStringLiteral("2.0"));
    }

    void cacheLayout_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("folder");
        QTest::newRow("blanks and slash") << "1.2.3 beta/2"
                                          << "1.2.3_beta_2";
        QTest::newRow("kept") << "v1.0+rc-1"
                              << "v1.0+rc-1";
        QTest::newRow("dot dot") << ".."
                                 << "__";
        QTest::newRow("empty") << ""
                               << "";
    }
    void cacheLayout()
    {
        QFETCH(QString, version);
        QFETCH(QString, folder);
        QTemporaryDir dir;
        kelm::setUpdaterFolder(dir.path());
        const QString v = UpdateCache::versionDir(version);
        QCOMPARE(v, folder.isEmpty() ? QString() : dir.path() + "/.update-cache/" + folder);
        kelm::setUpdaterFolder(QString());
    }

    void cacheCompletion()
    {
        QTemporaryDir dir;
        kelm::setUpdaterFolder(dir.path());
        UpdateManifestEntry e{"sub/a.dll", 5, kelmtest::sha256Hex("alpha")};
        const QString cached = UpdateCache::cachedFilePath("1.0", e);
        QCOMPARE(cached, dir.path() + "/.update-cache/1.0/files/sub/a.dll");
        QCOMPARE(UpdateCache::partFilePath("1.0", e), cached + ".part");
        QVERIFY(UpdateCache::completedFile("1.0", e).isEmpty());
        QVERIFY(kelmtest::writeFile(cached, "alphx"));
        QVERIFY(UpdateCache::completedFile("1.0", e).isEmpty());
        QVERIFY(kelmtest::writeFile(cached, "alpha"));
        QCOMPARE(UpdateCache::completedFile("1.0", e), cached);
        e.size = 0; // size unknown: the hash alone decides
        QCOMPARE(UpdateCache::completedFile("1.0", e), cached);
        e.size = 6;
        QVERIFY(UpdateCache::completedFile("1.0", e).isEmpty());

        QVERIFY(kelmtest::writeFile(UpdateCache::versionDir("0.9") + "/files/x", "x"));
        QVERIFY(kelmtest::writeFile(UpdateCache::rootDir() + "/loose", "x"));
        UpdateCache::pruneOtherVersions("1.0");
        QVERIFY(!QFileInfo::exists(UpdateCache::versionDir("0.9")));
        QVERIFY(QFileInfo::exists(cached));
        UpdateCache::pruneOtherVersions(QString());
        QVERIFY(!QFileInfo::exists(cached));
        QVERIFY(QFileInfo::exists(UpdateCache::rootDir() + "/loose"));

        kelm::UpdateCacheState st;
        st.fullVersion = "1.0";
        st.files.append({"a", 3, "ff", 1, false});
        QVERIFY(UpdateCache::writeState(st));
        const QJsonObject o =
            QJsonDocument::fromJson(kelmtest::readFile(UpdateCache::versionDir("1.0") + "/state.json"))
                .object();
        QCOMPARE(o.value("buildNumber").toInt(), -1);
        QCOMPARE(o.value("files").toArray().at(0).toObject().value("got").toInt(), 1);
        QVERIFY(!QFileInfo::exists(UpdateCache::versionDir("1.0") + "/state.json.tmp"));
        UpdateCache::clear();
        QVERIFY(!QFileInfo::exists(UpdateCache::rootDir()));
        kelm::setUpdaterFolder(QString());
    }
};

QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "test_updatemanifest.moc"
