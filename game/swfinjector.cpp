/*
 * Serves two kinds of request from memory instead of the network. SwfInjector takes GET requests
 * whose last path segment is the loader movie name. It reads the encrypted proxy file from the
 * resources folder, decrypts it with the deployment key and IV, checks the Flash signature and
 * returns it as an in-memory reply. A per-round set of lowered URLs lets each loader URL be
 * swapped once until clearRound, and decrypted bytes are cached under a size-plus-MD5 key behind a
 * mutex. CrossDomainInterceptor answers every GET for crossdomain.xml with a fixed allow-all
 * policy.
 */
#include "game/swfinjector.h"

#include "core/crypto.h"
#include "core/deployment.h"
#include "net/memorynetworkreply.h"
#include "net/resourcemanager.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QUrl>

namespace kelm {
namespace {

const QString kLoaderName = QStringLiteral("Loading.swf");

// Takes the decoded path and returns the text after its last slash, or the whole path when there
// is no slash; the query is not part of the path, so "/a/Loading.swf?v=2" gives "Loading.swf".
QString lastPathSegment(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyDecoded);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// Only the three-byte signature is compared; anything shorter than 8 bytes is rejected first,
// since it cannot hold the signature, version and length of a movie header.
bool isFlashMovie(const QByteArray& bytes)
{
    if (bytes.size() < 8)
        return false;
    const QByteArray sig = bytes.left(3);
    return sig == "CWS" || sig == "FWS" || sig == "ZWS";
}

} // namespace

SwfInjector::SwfInjector(ResourceManager* resources, bool cloneWorker, QObject* parent)
    : QObject(parent), m_resources(resources), m_cloneWorker(cloneWorker)
{
}

SwfInjector::~SwfInjector() = default;

bool SwfInjector::isLoadingSwf(const QUrl& url)
{
    // Case-insensitive, so "LOADING.SWF" and "loading.swf" both match.
    return lastPathSegment(url).compare(kLoaderName, Qt::CaseInsensitive) == 0;
}

void SwfInjector::clearRound()
{
    m_round.clear();
}

QString SwfInjector::proxyFileName() const
{
    return m_cloneWorker ? QStringLiteral("proxyvc.bin") : QStringLiteral("proxyv3.bin");
}

QNetworkReply* SwfInjector::intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                                      QIODevice*, QNetworkAccessManager* manager)
{
    // Any other operation or file gets null, meaning this interceptor does not answer the request.
    if (op != QNetworkAccessManager::GetOperation || !isLoadingSwf(request.url()))
        return nullptr;
    // The game's own loader never comes from, nor goes into, the disk cache.
    // The request object is the manager's copy, which goes on to the network.
    auto& req = const_cast<QNetworkRequest&>(request);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    const QString url = request.url().toString();
    // Lowercased so the same URL written in different case counts as one entry of the round.
    const QString key = url.toLower();
    // A second request for the same URL in this round is the proxy fetching the real loader, so it
    // must not get the proxy again.
    if (m_round.contains(key)) {
        emit injectionSkipped(url, QStringLiteral("đã tráo trong lượt này — trả loader gốc cho proxy"));
        return nullptr;
    }
    const QByteArray proxy = loadProxy();
    // An empty result covers every failure in loadProxy: no resource manager, a missing or
    // oversized file, a decryption error or output that is not a movie.
    if (proxy.isEmpty()) {
        emit injectionSkipped(url, QStringLiteral("resource proxy chưa sẵn sàng"));
        return nullptr;
    }
    // The URL is recorded only once the proxy is actually served, so a failed attempt leaves the
    // next request free to try again.
    m_round.insert(key);
    emit injected(url, proxy.size());
    return new MemoryNetworkReply(op, request, QByteArrayLiteral("application/x-shockwave-flash"), proxy,
                                  manager);
}

QByteArray SwfInjector::readProxyFile()
{
    QFile file(ResourceManager::resourcePath(proxyFileName()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The size is checked before reading, so an oversized file is never loaded; a missing file and
    // a refused one both give an empty array.
    if (file.size() > kMaxProxyFileBytes) {
        qWarning().noquote() << "[swf] file proxy qua lon, bo qua:" << file.fileName() << file.size()
                             << "bytes";
        return {};
    }
    return file.readAll();
}

QByteArray SwfInjector::loadProxy(QString* sourceName)
{
    if (!m_resources)
        return {};
    const QByteArray file = readProxyFile();
    if (file.isEmpty())
        return {};
    // The key is the byte count and MD5 of the encrypted file, e.g. "1024:" followed by 32 hex
    // digits, so replacing the file on disk is noticed on the next call without any watcher.
    const QString key = QString::number(file.size()) + QLatin1Char(':') +
                        QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Md5).toHex());
    {
        // The lock covers only the cache read and write, not the decryption, so two threads
        // missing at the same time both decrypt and both store.
        QMutexLocker lock(&m_cacheLock);
        if (key == m_cacheKey && !m_cachedProxy.isEmpty()) {
            if (sourceName)
                *sourceName = proxyFileName();
            return m_cachedProxy;
        }
    }
    const DeploymentSettings& settings = deployment();
    QByteArray plain;
    try {
        // Decryption errors arrive as CryptoError and become an empty result, so intercept skips
        // the injection instead of failing.
        plain = crypto::aesCbcDecrypt(file,
                                      settings
                                          .string(QLatin1String(DeploymentSettings::ProxyKey),
                                                  QLatin1String(DeploymentSettings::ProxyKeyDefault))
                                          .toLatin1(),
                                      settings
                                          .string(QLatin1String(DeploymentSettings::ProxyIv),
                                                  QLatin1String(DeploymentSettings::ProxyIvDefault))
                                          .toLatin1());
    } catch (const crypto::CryptoError& e) {
        qWarning().noquote() << "[swf] khong giai ma duoc" << proxyFileName() << "-" << e.what();
        return {};
    }
    // A wrong key or a wrong file can decrypt to bytes that are not a movie; those are refused and
    // never cached.
    if (!isFlashMovie(plain)) {
        qWarning().noquote() << "[swf]" << proxyFileName() << "giai ma ra khong phai SWF -> bo qua";
        return {};
    }
    {
        QMutexLocker lock(&m_cacheLock);
        m_cacheKey = key;
        m_cachedProxy = plain;
    }
    // sourceName is written only on success, here and on a cache hit; on failure it is left
    // untouched.
    if (sourceName)
        *sourceName = proxyFileName();
    return plain;
}

bool CrossDomainInterceptor::isCrossDomainXml(const QUrl& url)
{
    return lastPathSegment(url).compare(QLatin1String("crossdomain.xml"), Qt::CaseInsensitive) == 0;
}

QByteArray CrossDomainInterceptor::policyXml()
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<cross-domain-policy>\n"
                             "\t<allow-http-request-headers-from domain=\"*\" headers=\"*\" />\n"
                             "\t<allow-access-from domain=\"*\" />\n"
                             "</cross-domain-policy>");
}

QNetworkReply* CrossDomainInterceptor::intercept(QNetworkAccessManager::Operation op,
                                                 const QNetworkRequest& request, QIODevice*,
                                                 QNetworkAccessManager* manager)
{
    // No request reaches the host: the policy is answered locally for every host that asks.
    if (op != QNetworkAccessManager::GetOperation || !isCrossDomainXml(request.url()))
        return nullptr;
    return new MemoryNetworkReply(op, request, QByteArrayLiteral("text/xml"), policyXml(), manager);
}

} // namespace kelm
