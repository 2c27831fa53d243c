/*
 * Tests SwfInjector and CrossDomainInterceptor. It covers which URLs count as the game's
 * Loading.swf or a crossdomain.xml, the exact policy served from memory, and how the encrypted
 * proxy movie on disk replaces the first loader request of each page load. The backend serves a
 * play page embedding /game/Loading.swf and the original movie. View installs a recording plug-in
 * on a GameHost so tests see which bytes each embed received. writeProxy puts AES-CBC sealed
 * proxies in the resource folder, and init deletes both proxy files so every test starts with
 * none.
 */
#include "../support/flashpluginstandin.h"
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/swfinjector.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThread>
#include <QWebFrame>
#include <QtTest>

#include <thread>
#include <vector>

using kelm::CrossDomainInterceptor;
using kelm::GameHost;
using kelm::SwfInjector;

namespace {

// Must match what the injector uses when the settings name no proxy key, since tests that seal
// with these expect the proxy to load.
const QByteArray kKey = "Kq7#Rt2&Wm9*Zp4!Hx6%Lb3^Nd8+Fs5$";
const QByteArray kIv = "Vb8TnYw2QeLr0Ko5";

// aesCbcEncrypt returns Base64, so decoding it gives the raw ciphertext that the proxy file holds.
QByteArray encrypt(const QByteArray& plain)
{
    return QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(plain, kKey, kIv));
}

// Truncates, so a shorter proxy fully replaces a longer one; returns false when the file cannot be
// opened or fewer bytes were written.
bool writeProxy(const QByteArray& bytes, const QString& name = QStringLiteral("proxyv3.bin"))
{
    QFile f(kelm::ResourceManager::resourcePath(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// The FWS signature, version byte and 60 filler bytes make a 64-byte header that the injector
// accepts; the tag keeps each movie's bytes distinct.
QByteArray movie(const QByteArray& tag)
{
    return "FWS\x0a" + QByteArray(60, 'p') + tag;
}

} // namespace

class TestSwfInjector : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;
    // Loopback HTTP origin of the backend, from which the play page and its loader are requested.
    QString m_portal;
    QNetworkAccessManager m_plainNam;
    // Parented to the test object and shared by every View and injector in the tests.
    kelm::ResourceManager* m_resources = nullptr;

    // A game view with the plug-in stand-in, showing the play page.
    struct View
    {
        GameHost host;
        // Parented to the host's view; records each movie load and can issue fetches through the
        // host's network manager.
        kelmtest::FlashPluginStandIn* plugin;
        View(kelm::ResourceManager* r) : host(r, false)
        {
            plugin = new kelmtest::FlashPluginStandIn(host.networkManager(), host.view());
            host.view()->page()->setPluginFactory(plugin);
        }
    };

    // True only if gameLoaded fired within 10 s and its argument was true.
    bool showPlayPage(View& v)
    {
        QSignalSpy loaded(&v.host, &GameHost::gameLoaded);
        v.host.navigate(m_portal + "/play");
        return loaded.wait(10000) && loaded.first().first().toBool();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        m_resources = new kelm::ResourceManager(&m_plainNam, this);
        QVERIFY(m_backend.page("/play", "<html><body><embed src='/game/Loading.swf?v=3' "
                                        "type='application/x-shockwave-flash' width='200' height='100'>"
                                        "</body></html>"));
        QVERIFY(m_backend.routeBytes("*", "/game/Loading.swf", movie("original"), 200,
                                     {{"Content-Type", "application/x-shockwave-flash"}}));
    }

    void init()
    {
        m_backend.clearLog();
        QFile::remove(kelm::ResourceManager::resourcePath("proxyv3.bin"));
        QFile::remove(kelm::ResourceManager::resourcePath("proxyvc.bin"));
    }

    void loaderUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("loader");
        // Only the last path segment counts, matched without case and after percent-decoding; a
        // name in the query, a longer name or a folder called Loading.swf do not.
        QTest::newRow("plain") << "http://g.test/a/Loading.swf" << true;
        QTest::newRow("query") << "http://g.test/a/Loading.swf?v=3" << true;
        QTest::newRow("case") << "http://g.test/a/loading.SWF" << true;
        QTest::newRow("encoded") << "http://g.test/a/Loading%2Eswf" << true;
        QTest::newRow("query only") << "http://g.test/a/x.swf?f=Loading.swf" << false;
        QTest::newRow("longer") << "http://g.test/a/MyLoading.swf" << false;
        QTest::newRow("folder") << "http://g.test/Loading.swf/x" << false;
    }
    void loaderUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, loader);
        QCOMPARE(SwfInjector::isLoadingSwf(QUrl(url)), loader);
    }

    void policyUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("policy");
        // Any path depth or case counts and the query is ignored, but the last segment must be
        // exactly crossdomain.xml.
        QTest::newRow("root") << "http://g.test/crossdomain.xml" << true;
        QTest::newRow("case, deep") << "http://g.test/a/b/CrossDomain.XML" << true;
        QTest::newRow("query") << "http://g.test/crossdomain.xml?x=1" << true;
        QTest::newRow("backup") << "http://g.test/crossdomain.xml.bak" << false;
        QTest::newRow("prefix") << "http://g.test/mycrossdomain.xml" << false;
    }
    void policyUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, policy);
        QCOMPARE(CrossDomainInterceptor::isCrossDomainXml(QUrl(url)), policy);
    }

    void policyIsByteForByte()
    {
        // The policy byte for byte: both wildcard rules, tab indents and no trailing newline, 177
        // bytes in all.
        const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cross-domain-policy>\n"
                                    "\t<allow-http-request-headers-from domain=\"*\" headers=\"*\" />\n"
                                    "\t<allow-access-from domain=\"*\" />\n</cross-domain-policy>";
        QCOMPARE(CrossDomainInterceptor::policyXml(), expected);
        QCOMPARE(CrossDomainInterceptor::policyXml().size(), 177);

        // Served from memory for every host, the backend's own included.
        GameHost host(nullptr, false);
        // Both origins are answered from memory, which the empty request log afterwards confirms.
        for (const QString& base : {m_portal, m_backend.baseUrl()}) {
            QNetworkReply* reply =
                host.networkManager()->get(QNetworkRequest(QUrl(base + "/x/crossdomain.xml")));
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait(5000));
            QCOMPARE(reply->readAll(), expected);
            QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                     QStringLiteral("text/xml"));
            // Replies from get belong to the caller, so each one is deleted here.
            delete reply;
        }
        QVERIFY(m_backend.httpRequests().isEmpty());
    }

    void firstLoaderOfARoundIsTheProxy()
    {
        const QByteArray proxy = movie("proxy");
        QVERIFY(writeProxy(encrypt(proxy)));
        View v(m_resources);
        QSignalSpy injected(v.host.swfInjector(), &SwfInjector::injected);
        QSignalSpy skipped(v.host.swfInjector(), &SwfInjector::injectionSkipped);
        // The embed's request for Loading.swf?v=3 is the first loader of this round, so the
        // plug-in gets the decrypted proxy and the server sees no request.
        QVERIFY(showPlayPage(v));
        QTRY_COMPARE(v.plugin->loads().size(), 1);
        QCOMPARE(v.plugin->loads().at(0).bytes, proxy);
        QCOMPARE(v.plugin->loads().at(0).contentType, QByteArray("application/x-shockwave-flash"));
        QCOMPARE(injected.count(), 1);
        QCOMPARE(injected.first().at(0).toString(), m_portal + "/game/Loading.swf?v=3");
        // injected carries the requested URL and the proxy's size in bytes.
        QCOMPARE(injected.first().at(1).toInt(), proxy.size());
        QVERIFY(m_backend.httpRequests("/game/Loading.swf").isEmpty());

        // The proxy fetches the game's loader: this one reaches the server.
        v.plugin->fetch(v.plugin->movieUrl(0));
        // Within one round only the first loader request is swapped, so the proxy's own fetch of
        // the same URL reaches the server and is reported through injectionSkipped.
        QTRY_COMPARE(v.plugin->loads().size(), 2);
        QCOMPARE(v.plugin->loads().at(1).bytes, movie("original"));
        QCOMPARE(skipped.count(), 1);
        QCOMPARE(skipped.first().at(1).toString(),
                 QStringLiteral("đã tráo trong lượt này — trả loader gốc cho proxy"));
        QCOMPARE(m_backend.httpRequests("/game/Loading.swf").size(), 1);

        // A new load of the view starts a new round.
        v.plugin->clear();
        // A new load of the page starts a new round, so the first loader request is swapped again.
        QVERIFY(showPlayPage(v));
        QTRY_COMPARE(v.plugin->loads().size(), 1);
        QCOMPARE(v.plugin->loads().at(0).bytes, proxy);
        QCOMPARE(injected.count(), 2);
    }

    void unusableProxyLetsTheGameLoadItsOwn_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint64>("sparseSize");
        // Each row leaves the proxy unusable: no file, a wrong signature, a movie shorter than the
        // minimum, bytes that are not ciphertext, or a file larger than kMaxProxyFileBytes.
        QTest::newRow("missing") << QByteArray() << qint64(0);
        QTest::newRow("not a movie") << encrypt("CWX" + QByteArray(40, 'x')) << qint64(0);
        QTest::newRow("too short") << encrypt("FWS1234") << qint64(0);
        QTest::newRow("not encrypted") << QByteArray(100, 'g') << qint64(0);
        QTest::newRow("oversized") << QByteArray("FWS") << qint64(SwfInjector::kMaxProxyFileBytes + 16);
    }
    void unusableProxyLetsTheGameLoadItsOwn()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint64, sparseSize);
        if (!file.isEmpty()) {
            QVERIFY(writeProxy(file));
            // resize stretches a three-byte file past the limit without building the bytes in
            // memory, so only its length matters.
            if (sparseSize)
                QVERIFY(QFile::resize(kelm::ResourceManager::resourcePath("proxyv3.bin"), sparseSize));
        }
        kelmtest::MessageCapture log;
        View v(m_resources);
        QSignalSpy skipped(v.host.swfInjector(), &SwfInjector::injectionSkipped);
        QVERIFY(showPlayPage(v));
        QTRY_COMPARE(v.plugin->loads().size(), 1);
        // In every row the game's own loader reaches the plug-in, and injectionSkipped fires once
        // with the same reason.
        QCOMPARE(v.plugin->loads().at(0).bytes, movie("original"));
        QCOMPARE(skipped.count(), 1);
        QCOMPARE(skipped.first().at(1).toString(), QStringLiteral("resource proxy chưa sẵn sàng"));
        // With a file present, the refusal is also logged under the [swf] tag.
        if (!file.isEmpty())
            QVERIFY(log.count("[swf]"));
    }

    void onlyGetIsSwapped_data()
    {
        QTest::addColumn<int>("op");
        // Only GET is swapped; other operations get a null reply and neither signal fires.
        QTest::newRow("POST") << int(QNetworkAccessManager::PostOperation);
        QTest::newRow("HEAD") << int(QNetworkAccessManager::HeadOperation);
    }
    void onlyGetIsSwapped()
    {
        QFETCH(int, op);
        QVERIFY(writeProxy(encrypt(movie("proxy"))));
        SwfInjector injector(m_resources, false);
        QSignalSpy injected(&injector, &SwfInjector::injected);
        QSignalSpy skipped(&injector, &SwfInjector::injectionSkipped);
        QNetworkRequest req(QUrl(m_portal + "/game/Loading.swf"));
        QVERIFY(!injector.intercept(QNetworkAccessManager::Operation(op), req, nullptr, &m_plainNam));
        QCOMPARE(injected.count() + skipped.count(), 0);
        // A GET is swapped, and its request never touches the disk cache.
        QNetworkReply* reply =
            injector.intercept(QNetworkAccessManager::GetOperation, req, nullptr, &m_plainNam);
        QVERIFY(reply);
        // intercept sets the cache attributes on the request object it is given, which is why req
        // itself is checked.
        QCOMPARE(req.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(),
                 int(QNetworkRequest::AlwaysNetwork));
        QCOMPARE(req.attribute(QNetworkRequest::CacheSaveControlAttribute).toBool(), false);
        delete reply;
    }

    void proxyFollowsTheFileOnDisk()
    {
        SwfInjector injector(m_resources, false);
        // loadProxy reads the file on every call. A rewrite between calls is picked up, and a
        // removed file gives an empty result and leaves source empty.
        QVERIFY(writeProxy(encrypt(movie("one"))));
        QString source;
        QCOMPARE(injector.loadProxy(&source), movie("one"));
        QCOMPARE(source, QStringLiteral("proxyv3.bin"));
        QVERIFY(writeProxy(encrypt(movie("two!"))));
        QCOMPARE(injector.loadProxy(), movie("two!"));
        QFile::remove(kelm::ResourceManager::resourcePath("proxyv3.bin"));
        source.clear();
        QVERIFY(injector.loadProxy(&source).isEmpty());
        QVERIFY(source.isEmpty());

        // A clone worker reads its own file; no downloader, no proxy.
        QVERIFY(writeProxy(encrypt(movie("clone")), "proxyvc.bin"));
        // True selects the clone file proxyvc.bin instead of proxyv3.bin.
        SwfInjector clone(m_resources, true);
        QCOMPARE(clone.loadProxy(&source), movie("clone"));
        QCOMPARE(source, QStringLiteral("proxyvc.bin"));
        // Without a ResourceManager nothing can be loaded, so the result is empty.
        SwfInjector none(nullptr, false);
        QVERIFY(none.loadProxy().isEmpty());
    }

    void proxyKeyComesFromTheSettings()
    {
        const QByteArray key(32, 'k'), iv(16, 'i');
        // Latin-1 keeps each byte of the key and IV as one character in the JSON.
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"proxyKey", QString::fromLatin1(key)}, {"proxyIv", QString::fromLatin1(iv)}}));
        QVERIFY(writeProxy(QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(movie("own"), key, iv))));
        SwfInjector injector(m_resources, false);
        QCOMPARE(injector.loadProxy(), movie("own"));
        // Back to settings without a proxy key: the file sealed with the settings' key no longer
        // decrypts, and later tests get their usual settings.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        SwfInjector withDefaults(m_resources, false);
        QVERIFY(withDefaults.loadProxy().isEmpty());
    }

    void concurrentLoadsGiveIdenticalBytes()
    {
        // A 200000-byte tag makes reads long enough to overlap. Sixteen threads load four times
        // each, and every result must equal the sealed movie.
        const QByteArray proxy = movie(QByteArray(200000, 'z'));
        QVERIFY(writeProxy(encrypt(proxy)));
        SwfInjector injector(m_resources, false);
        std::vector<QByteArray> got(16);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&injector, &got, i] {
                for (int k = 0; k < 4; ++k)
                    got[i] = injector.loadProxy();
            });
        for (auto& t : threads)
            t.join();
        for (const QByteArray& b : got)
            QCOMPARE(b, proxy);
    }
};

QTEST_MAIN(TestSwfInjector)
#include "test_swfinjector.moc"
