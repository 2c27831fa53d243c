#pragma once

#include "updater/updatecache.h"
#include "updater/updatemanifest.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class QCryptographicHash;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {
namespace platform {
class NamedMutex;
class ProcessHandle;
} // namespace platform

// One background pass of prefetch mode: the signed manifest, then the files
// of the next version into the prefetch cache, throttled and verified, while
// the main program runs.
class UpdatePrefetcher : public QObject
{
    Q_OBJECT

public:
    enum State { Idle = 0, ManifestRequest = 1, SignatureRequest = 2, Downloading = 3, Verifying = 4 };

    explicit UpdatePrefetcher(QObject* parent = nullptr);
    ~UpdatePrefetcher() override;

    // Whether a pass began.
    bool start();
    void checkAppProcess();
    void stop();
    void finish(const QString& reason);

    // The main program's process, watched every intervalMs by a timer the
    // prefetcher owns.
    void watchAppProcess(std::unique_ptr<platform::ProcessHandle> process, int intervalMs = 1000);

    State state() const { return m_state; }
    // Tunables; the defaults are the ones a real pass uses.
    void setStallMs(int ms) { m_stallMs = ms; }
    void setRetryDelayMs(int ms) { m_retryDelayMs = ms; }
    void setLimits(qint64 capBytes, qint64 freeFloorBytes);

signals:
    void finished();

private:
    bool readConfig();
    bool acquireInstanceMutex();
    void sendManifestRequest(const QString& url, qint64 maxBytes);
    void requestSignature();
    void onManifestReply();
    void beginDownloads();
    void onStalled();
    void startNextFile();
    void onFileReadyRead();
    void onFileReplyFinished();
    void beginVerify();
    void verifyStep();
    void fileDone(bool ok);
    void onTick();
    void checkpoint(bool force);
    void dropTransfer();
    void scheduleNextFile(int delayMs);
    const UpdateManifestEntry& currentEntry() const { return m_fetchList.at(m_index); }
    QString currentPart() const;

    QNetworkAccessManager* m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer m_stallTimer;
    QTimer m_tickTimer;
    QTimer* m_processTimer = nullptr;
    std::unique_ptr<platform::ProcessHandle> m_process;
    std::unique_ptr<platform::NamedMutex> m_instanceMutex;

    QString m_manifestUrl;
    QString m_baseUrl;
    QByteArray m_rawManifest;
    UpdateManifest m_manifest;
    QList<UpdateManifestEntry> m_fetchList;
    int m_index = -1;

    std::unique_ptr<QFile> m_part;
    bool m_partOpen = false;
    qint64 m_received = 0;
    qint64 m_sinceCheckpoint = 0;
    qint64 m_budget = 0;
    int m_attempts = 0;
    int m_attemptIndex = -2;
    std::unique_ptr<QFile> m_verifyFile;
    std::unique_ptr<QCryptographicHash> m_verifyHash;

    UpdateCacheState m_stateRecord;
    State m_state = Idle;
    bool m_stopped = false;
    int m_doneCount = 0;
    int m_leftCount = 0;

    int m_stallMs = 20000;
    int m_retryDelayMs = 1000;
    qint64 m_capBytes = 500LL * 1048576;
    qint64 m_freeFloorBytes = 1073741824LL;
};

// Apply mode waits (at most 15 s) for a running prefetch pass to let go of the cache.
void waitForRunningPrefetch(int timeoutMs = 15000);

inline constexpr const char* kPrefetchMutexName = "KelmTool_UpdatePrefetch_KelmVollo";
inline constexpr const char* kApplyMutexName = "KelmTool_Updater";

} // namespace kelm
