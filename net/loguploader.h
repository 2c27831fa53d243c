#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {

// Sends the program's evidence of trouble to the backend's log-report
// endpoint: error-code reports, session reports, leftover logs of crashed runs
// and crash artefacts. One report at a time; what fails to go out waits in the
// pending folder for a later pass.
class LogUploader : public QObject
{
    Q_OBJECT
public:
    struct Context
    {
        QString deviceId;
        QString mac;
        QString deviceName;
        QString session;
        QString userId;
        QString role = QStringLiteral("app");
    };

    // Intervals and limits; tests shorten them.
    struct Timing
    {
        int collectMs = 1500;
        qint64 reportGapMs = 60000;
        int postTimeoutMs = 20000;
        int dohTimeoutMs = 8000;
        int nextEntryMs = 5000;
        int brokenEntryMs = 200;
        qint64 staleClaimMs = 600000;
    };

    explicit LogUploader(QObject* parent = nullptr);

    Context context;
    bool sessionReportEnabled = false;

    void setTiming(const Timing& timing);
    // Hands a reported code to queueCode on this object's thread, from any thread.
    std::function<void(const QString&)> codeSink();
    // Starts the periodic passes over the pending folder (main instance only).
    void startFlushTimer(int ms) { m_flushTimer.start(ms); }
    void startPayloadJob(const QString& reason, const QStringList& codes, const QString& sourcePath,
                         const QString& pendingPath);
    void writeSessionReport();
    bool isBusy() const { return m_busy; }
    // Entries of the current pass over the pending folder still to be sent.
    int passEntriesLeft() const { return m_sendQueue.size(); }

    // Report bodies; pure functions of their arguments and the log cipher.
    static QJsonObject buildBaseReport(const Context& ctx, qint64 upMs, const QString& reason);
    static QByteArray buildLogReport(const Context& ctx, qint64 upMs, const QString& reason,
                                     const QStringList& codes, const QString& text);
    static QByteArray buildLeftoverReport(const Context& ctx, qint64 upMs, const QByteArray& fileBytes);
    static QByteArray buildCrashReport(const Context& ctx, qint64 upMs, const QString& crashName,
                                       const QByteArray& dump, const QString& text);
    static QByteArray buildCrashArtifactReport(const Context& ctx, qint64 upMs, const QString& path);

    // Delivery and the pending queue.
    void queuePending(const QByteArray& body, int attempt, qint64 origTsMs);
    void prunePending();
    QStringList claimCrashArtifacts();
    void archiveSent(const QString& claimedPath);

    static QString reportUrl();
    static QString crashDir();
    static QString claimPrefix();
    static QString unclaimedName(const QString& fileName);
    static int attemptOf(const QString& path);
    static qint64 origTsOf(const QString& path);
    static bool isCrashArtifact(const QString& path);

public slots:
    void deliver(const QByteArray& body, const QString& pendingPath);

private slots:
    void collectTimeout();
    void queueCode(const QString& code);
    void flushPendingNow();

private:
    void post(const QByteArray& body, const QString& pendingPath);
    void onPostFinished(QNetworkReply* reply, const QByteArray& body, const QString& pendingPath);
    void onPostFailed(const QByteArray& body, const QString& pendingPath, int httpStatus);
    void resolveViaDoh(const QByteArray& body, const QString& pendingPath);
    void onDohFinished(QNetworkReply* reply, const QByteArray& body, const QString& pendingPath,
                       const QString& host);
    void dispose(const QString& pendingPath);
    void finishOne();

    QNetworkAccessManager* m_nam;
    QString m_fallbackIp;
    bool m_dohTried = false;
    QElapsedTimer m_uptime;
    QTimer m_collectTimer;
    QTimer m_flushTimer;
    QStringList m_queuedCodes;
    QSet<QString> m_seenCodes;
    int m_reportsThisRun = 0;
    int m_webReportsThisRun = 0;
    qint64 m_lastReportMs = 0;
    bool m_busy = false;
    QStringList m_sendQueue;
    Timing m_timing;
};

} // namespace kelm
