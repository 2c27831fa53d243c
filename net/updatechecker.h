#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kelm {

struct UpdateCheckResult
{
    enum Status { Failed = 0, NotConfigured = 1, UpToDate = 2, UpdateAvailable = 3 };

    int status = Failed;
    QString localVersion;
    QString remoteVersion;
    QString errorCode;
};

// One check of the remote update manifest against the installed
// "manifest.json"; both files and "updater.conf" belong to the updater.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent = nullptr);

    // Ignored (nothing emitted) while a request is in flight.
    void check(bool passive);
    bool isChecking() const { return m_reply != nullptr; }
    // The limit on the manifest request; tests shorten it.
    void setTimeout(int ms);
    // The largest manifest taken; the download is cut as soon as it passes it.
    void setMaxManifestBytes(qint64 bytes) { m_maxBytes = bytes; }

    static QString manifestUrl();
    static QString localFullVersion();
    static qint64 localBuildNumber();
    static qint64 buildNumberOf(const QJsonObject& manifest);

signals:
    void finished(const kelm::UpdateCheckResult& result);

private:
    void onReplyFinished();
    void finish(int status, const QString& remoteVersion, const QString& errorCode);
    // A check that ends on a code of its own: the reason goes to the log first.
    void fail(int status, const QString& errorCode, const QString& reason);

    QNetworkAccessManager* m_networkManager;
    QNetworkReply* m_reply = nullptr;
    QTimer* m_timer;
    QString m_localVersion;
    qint64 m_localBuild = -1;
    bool m_passive = false;
    qint64 m_maxBytes;
};

} // namespace kelm

Q_DECLARE_METATYPE(kelm::UpdateCheckResult)
