#pragma once

#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {

// Keeps the files of the resource list in the "resources" folder of the data
// folder: a present file with the right MD5 is used as it is, any other is
// downloaded, checked and written, with up to 3 attempts.
class ResourceManager : public QObject
{
    Q_OBJECT
public:
    struct ResourceEntry
    {
        QString name;
        QString url;
        QString hash;
        int attempts = 0;
    };

    ResourceManager(QNetworkAccessManager* nam, QObject* parent = nullptr);

    void setResources(const QJsonArray& list);
    bool allReady() const;

    static QString resourcesDir();
    static QString resourcePath(const QString& name);
    static QString existingResourcePath(const QString& name);

    // The limit on one whole download; tests shorten it.
    void setDownloadTimeout(int ms) { m_timeoutMs = ms; }
    // The largest body taken; a download is cut as soon as it passes it.
    static constexpr qint64 kDefaultMaxBytes = 64 * 1024 * 1024;
    void setMaxBytes(qint64 bytes) { m_maxBytes = bytes; }

signals:
    void resourceReady(const QString& name);
    void resourceFailed(const QString& name, const QString& reason);
    void allResourcesReady();

private:
    void download(ResourceEntry entry, int gen);
    void onDownloadFinished(QNetworkReply* reply, ResourceEntry entry, int gen);
    void retryOrFail(const ResourceEntry& entry, int gen, const QString& reason);
    void markReady(const QString& name);
    void checkAllReady();

    QNetworkAccessManager* m_nam;
    QSet<QString> m_listed;
    QSet<QString> m_ready;
    QSet<QString> m_failed;
    int m_pending = 0;
    int m_generation = 0;
    int m_timeoutMs = 30000;
    qint64 m_maxBytes = kDefaultMaxBytes;
};

} // namespace kelm
