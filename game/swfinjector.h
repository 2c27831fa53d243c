#pragma once

#include "net/requestinterceptor.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

class QUrl;

namespace kelm {

class ResourceManager;

// Answers the first request of a load round for the game's loader movie with
// the program's proxy loader, decrypted from the resources folder. The second
// request of the round is the proxy fetching the real loader and goes out.
class SwfInjector : public QObject, public RequestInterceptor
{
    Q_OBJECT
public:
    // Larger files are no loader movie; they are refused unread.
    static constexpr qint64 kMaxProxyFileBytes = 32 * 1024 * 1024;

    SwfInjector(ResourceManager* resources, bool cloneWorker, QObject* parent = nullptr);
    ~SwfInjector() override;

    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                             QIODevice* outgoingData, QNetworkAccessManager* manager) override;

    // Any thread: Flash's network threads ask it too.
    QByteArray loadProxy(QString* sourceName = nullptr);
    static bool isLoadingSwf(const QUrl& url);
    // GUI thread: the start of a load round.
    void clearRound();

signals:
    void injected(const QString& url, int bytes);
    void injectionSkipped(const QString& url, const QString& reason);

private:
    QString proxyFileName() const;
    QByteArray readProxyFile();

    ResourceManager* m_resources;
    bool m_cloneWorker;
    QSet<QString> m_round;
    QMutex m_cacheLock;
    QString m_cacheKey;
    QByteArray m_cachedProxy;
};

// Answers every cross-domain policy request with a policy that allows all:
// the proxy loader and the game load from hosts of their own choosing.
class CrossDomainInterceptor : public RequestInterceptor
{
public:
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                             QIODevice* outgoingData, QNetworkAccessManager* manager) override;

    static bool isCrossDomainXml(const QUrl& url);
    static QByteArray policyXml();
};

} // namespace kelm
